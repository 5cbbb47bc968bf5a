#pragma once
// A pseudo-terminal standing in for the serial device: the code under test
// opens SlavePath() as its port, the test plays the controller on the master.
//
// The fixture keeps a descriptor of its own on the slave for its whole life
// and never reads from it. On Linux a master whose slave has no open
// descriptor reads EIO and polls as hung up (bytes written to it are kept for
// the next opener); holding the slave open keeps the master quiet and the
// slave's queues and settings in place while the port under test opens and
// closes it again and again.
//
// A pty delivers bytes at once: it does not pace them at the set speed, it
// has no output queue to drain (tcdrain returns at once) and Linux forces its
// character format to CS8, no parity, CREAD whatever tcsetattr asks for.
// Failures of the fixture itself throw std::runtime_error.

#include <QByteArray>
#include <QString>

#include <sys/types.h>
#include <termios.h>
#include <vector>

class Pty {
public:
    // Opens a pair in raw mode (cfmakeraw: no echo, no translation).
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Path of the slave device, for the port under test.
    QString SlavePath() const { return FSlavePath; }
    // The controller's end; -1 after Vanish().
    int MasterFd() const { return FMaster; }

    // Sends bytes as the controller; blocks while the slave's input is full.
    void Write(const QByteArray& bytes);
    // Everything that arrives on the master within ms milliseconds; with 0,
    // what has arrived already.
    QByteArray ReadFor(int ms);
    // Reads until count bytes have arrived or timeoutMs has passed; returns
    // what came, possibly fewer.
    QByteArray ReadExactly(qsizetype count, int timeoutMs);

    // The controller stops reading: fills the line towards it through the
    // fixture's own slave descriptor until the line takes nothing more for a
    // moment, so that a write by the port under test finds no room. Returns
    // the number of filler bytes (0xFF) queued; they arrive first once the
    // controller reads again. Opening the port discards part of them, so
    // stop reading after the port has opened.
    qsizetype StopReading();

    // The slave's line settings; the port under test shares them.
    termios Termios() const;
    void SetTermios(const termios& settings);

    // Descriptors of this process open on the slave, the fixture's own not
    // counted: tells whether the port under test holds the device open.
    std::vector<int> SlaveDescriptors() const;

    // The device goes away as an unplugged adapter does: both of the
    // fixture's ends are closed. On Linux the path then fails to open with
    // ENOENT at once, and a port still holding the slave gets EIO from
    // write, tcdrain and FIONREAD (read returns 0). Reads from the fixture
    // return nothing afterwards.
    void Vanish();

private:
    int FMaster = -1;
    int FSlave = -1;
    dev_t FSlaveDevice = 0;
    QString FSlavePath;
};
