#pragma once
// Serial port over POSIX termios. While closed it only stores the device path
// and line settings; opening applies them. Every write waits until the
// output has drained, but a line that takes no byte for 2 seconds ends it
// with the short-write error; reads never wait.

#include <QByteArray>
#include <QString>

#include <chrono>

enum TBaudRate { br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400, br57600, br115200 };
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopBits { sb1, sb1_5, sb2 };
enum TDataBits { db5, db6, db7, db8 };

class TXComPort {
public:
    TXComPort() = default;
    TXComPort(const TXComPort&) = delete;
    TXComPort& operator=(const TXComPort&) = delete;
    ~TXComPort();  // closes an open port, ignoring errors

    QString DeviceName;
    TBaudRate BaudRate = br9600;
    TParity Parity = paNone;
    TStopBits StopBits = sb1;
    TDataBits DataBits = db8;

    bool Active() const { return FHandle >= 0; }
    // true: opens DeviceName, discards both queues and applies the line
    // settings; a failed opening leaves the port closed. false: closes.
    // Either does nothing when the port is already in that state.
    void SetActive(bool value);

    void WriteByte(unsigned char value);
    void WriteAnsiString(const QByteArray& text);
    // Every byte waiting now, possibly none; never waits.
    QByteArray ReadAnsiString();
    int InputCount();

private:
    void Open();
    void Close();
    void CheckOpen() const;
    void Write(const char* data, qsizetype count);
    // False when the timeout passed without the system reporting room.
    bool WaitForRoom(std::chrono::milliseconds timeout);
    void Drain(qsizetype count);
    void DiscardOutput(int fd);

    int FHandle = -1;
    std::chrono::microseconds FCharacterTime{0};
    bool FUnsent = false;  // the last write failed and may have left bytes queued
};
