// The serial port against a pseudo-terminal that plays the controller, and
// the window's upload on a line that stops taking bytes.
#include "platform/ByteText.h"
#include "platform/ComPort.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "support/Controller.h"
#include "support/Pty.h"
#include "support/Window.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The exact text expected from every operation on a port that is not open; it is compared whole,
// always together with an error code of 0.
const QString kClosedPort = QStringLiteral("Can't perform this operation on a closed port");
// A path that is expected not to exist, so opening it fails with ENOENT; one test also sets it and
// then replaces it to show that naming a device opens nothing.
const QString kMissingDevice = QStringLiteral("/dev/cu.no-such-adapter-here");

// Prints bytes as space-separated hex, so a failed comparison shows each byte readably instead of
// raw control characters.
std::string Hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toStdString();
}

std::string Str(const QString& text)
{
    return text.toStdString();
}

// Takes ints so that values above 0x7F can be written plainly; each one is narrowed to char, which
// keeps only its low eight bits.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append(static_cast<char>(v));
    return bytes;
}

// All 256 values once, from 0x00 to 0xFF in order, so any byte that a line translates, strips or
// swallows shows up in the comparison.
QByteArray EveryByteValue()
{
    QByteArray bytes;
    for (int v = 0; v < 256; ++v)
        bytes.append(static_cast<char>(v));
    return bytes;
}

QByteArray Pattern(qsizetype size)
{
    // Qt::Uninitialized skips zero-filling, since the loop writes every byte anyway.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// Runs the operation and returns the EComError it throws, or nothing when it returns normally; an
// exception of any other type passes on and fails the test.
std::optional<EComError> Raised(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const EComError& error) {
        return error;
    }
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The short-write message expected from the port and from the window; for example, ShortWrite(0,
// 5) gives "Write returned 0 instead of 5 bytes".
QString ShortWrite(qsizetype written, qsizetype count)
{
    return QStringLiteral("Write returned %1 instead of %2 bytes").arg(written).arg(count);
}

// The count of bytes taken that a short-write error names, if it is one.
std::optional<qsizetype> ShortWriteCount(const EComError& error, qsizetype count)
{
    const QString prefix = QStringLiteral("Write returned ");
    const QString tail = QStringLiteral(" instead of %1 bytes").arg(count);
    // Only an error with code 0 and the right prefix and tail qualifies; the tail carries count,
    // so a message about a write of another size is rejected.
    if (error.ErrorCode != 0 || !error.Message.startsWith(prefix) || !error.Message.endsWith(tail))
        return std::nullopt;
    bool isNumber = false;
    // The number lies between prefix and tail. For "Write returned 4095 instead of 65536 bytes"
    // with count 65536, the prefix is 15 characters long, so mid yields the 4 characters "4095".
    const qsizetype taken = error.Message.mid(prefix.size(), error.Message.size() - prefix.size() - tail.size()).toLongLong(&isNumber);
    // Rebuilding the message from the parsed number rejects text that toLongLong accepts but
    // ShortWrite never produces, such as leading zeros, so only the exact form matches.
    if (!isNumber || error.Message != ShortWrite(taken, count))
        return std::nullopt;
    return taken;
}

// Should a write wait for good, the controller reads again after a while
// (and runs `then`), so that the test fails instead of hanging.
class Rescue {
public:
    // The thread waits up to `after` on FWake, and a Cancel in that time ends it at once.
    // Otherwise it sets FCame, runs its own copy of `then` and reads from the pty in 20 ms slices
    // until FStop. This drains the line so that a blocked write can finish. The pty must outlive
    // the Rescue.
    Rescue(Pty& pty, std::chrono::seconds after, std::function<void()> then = {})
        : FThread([this, &pty, after, then] {
              std::unique_lock<std::mutex> lock(FLock);
              // The predicate covers spurious wake-ups and a Cancel that came before the wait
              // began; wait_for returns true only when FCancelled is set.
              if (FWake.wait_for(lock, after, [this] { return FCancelled; }))
                  return;
              // The lock is dropped before the drain loop so that Cancel never waits on it; from
              // here on, only FStop ends the thread.
              lock.unlock();
              FCame = true;
              if (then)
                  then();
              while (!FStop)
                  pty.ReadFor(20);
          })
    {
    }
    ~Rescue() { Cancel(); }
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

    // FCancelled is set under the lock so that the notify cannot slip in between the waiter's
    // predicate check and its sleep. FStop ends the drain loop if the wait had already run out. A
    // second call finds the thread no longer joinable, so Cancel followed by the destructor only
    // sets the flags again.
    void Cancel()
    {
        {
            const std::lock_guard<std::mutex> lock(FLock);
            FCancelled = true;
        }
        FStop = true;
        FWake.notify_all();
        if (FThread.joinable())
            FThread.join();
    }
    // Whether the wait ran out, that is, whether the code under test needed the line to move again
    // before returning. Read it after Cancel, once the thread is joined.
    bool Came() const { return FCame; }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    // Guarded by FLock and read in the wait predicate; FStop and FCame are atomic because they are
    // touched without the lock.
    bool FCancelled = false;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FCame{false};
    std::thread FThread;  // last: starts once the rest is in place
};

int OpenDescriptorCount()
{
    // Counts this process's open descriptors by listing /dev/fd; returns -1 if that directory
    // cannot be opened.
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    // opendir holds a descriptor of its own while listing, so one is taken off: with 0, 1 and 2
    // open plus the listing, the loop counts 4 and 3 is returned.
    return count - 1;  // the listing's own descriptor
}

// Line settings that a port forgetting any part of its set-up would leave in
// force: canonical input with echo and signals, CR/NL translation both ways,
// tab expansion, both kinds of flow control, two stop bits, 9600 baud and
// blocking reads. The character format stays 8N1: Linux ptys refuse others.
termios Hostile(termios t)
{
    // Every flag set here alters or holds back bytes in one direction or the other; the opening
    // tests expect the port to clear the ones they check.
    t.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | INLCR | ISTRIP | IXON | IXOFF | IXANY | BRKINT | INPCK;
    t.c_oflag |= OPOST | ONLCR | OCRNL;
#ifdef OLCUC
    t.c_oflag |= OLCUC;
#endif
#if defined(TABDLY) && defined(TAB3)
    // Replaces whatever tab-delay value was set with TAB3, which expands tabs to spaces on output.
    t.c_oflag = (t.c_oflag & ~TABDLY) | TAB3;
#endif
    // With CLOCAL cleared the line heeds modem control; the raw-line test expects the port to set
    // CLOCAL again.
    t.c_cflag &= ~CLOCAL;
    t.c_cflag |= CSTOPB;
#ifdef CRTSCTS
    t.c_cflag |= CRTSCTS;
#endif
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    // VMIN 1 with VTIME 5 (tenths of a second, so 0.5 s) makes a read wait for at least one byte;
    // the port is expected to leave both at 0.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    return t;
}

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pty turns hostile before every test, so any setting the port leaves alone shows up
        // as a translated, held-back or blocking line.
        pty.SetTermios(Hostile(pty.Termios()));
        // 19200 baud 8N1 is what the raw-line test checks; the tests for single settings change
        // one field on top of it.
        port.DeviceName = pty.SlavePath();
        port.BaudRate = br19200;
        port.Parity = paNone;
        port.StopBits = sb1;
        port.DataBits = db8;
    }

    // What reached the controller: the expected number of bytes and whatever
    // follows close behind (an inserted CR, say).
    QByteArray Line(qsizetype expected)
    {
        // The first read asks for the expected count within 2000 ms. The extra 20 ms read catches
        // bytes that a translating line adds, such as a CR before an LF, so they fail this
        // comparison instead of spilling into the next case.
        QByteArray got = pty.ReadExactly(expected, 2000);
        got += pty.ReadFor(20);
        return got;
    }

    // The pty hands bytes over asynchronously; wait until the port sees them.
    bool WaitForInput(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (port.InputCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // True only on an exact match, because the loop also stops when there are more bytes than
        // count; duplicated input therefore fails too.
        return port.InputCount() == count;
    }

    Pty pty;
    TXComPort port;  // declared after the pty: it closes before the device goes
};

TEST_F(ComPortTest, WriteByteSendsEachValueUntranslated)
{
    port.SetActive(true);
    // Each value is one that a processed line could change or swallow: line ends, tab, control and
    // flow-control characters, lowercase letters, DEL and bytes with the high bit set. Line(1)
    // would also pick up a byte the line inserted.
    for (int value : {0x00, 0x0A, 0x0D, 0x09, 0x04, 0x11, 0x13, 0x15, 0x61, 0x7B, 0x7F, 0x80, 0xA0, 0xFF}) {
        SCOPED_TRACE(value);
        port.WriteByte(static_cast<unsigned char>(value));
        EXPECT_EQ(Hex(Line(1)), Hex(Bytes({value})));
    }
}

TEST_F(ComPortTest, WriteAnsiStringSendsItsBytesInOrder)
{
    QByteArray frame = Bytes({0x01, 0x01, 0xFE});
    frame += Pattern(128);
    frame += Bytes({0x5A});

    // Each case goes out through one WriteAnsiString call. In the empty case nothing may reach the
    // line, and only the trailing 20 ms read in Line can catch a stray byte.
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"reset request", Bytes({0x23, 0x31, 0x30, 0x30, 0x0D})},
        {"line feeds without CR", QByteArray("a\nb\n")},
        {"CR LF stays CR LF", QByteArray("\r\n")},
        {"embedded NUL", Bytes({0x41, 0x00, 0x42})},
        {"every byte value", EveryByteValue()},
        {"block frame", frame},
        {"empty", QByteArray()},
    };
    // The port is opened once for all cases, so each case also checks that the previous one left
    // nothing behind on the line.
    port.SetActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.WriteAnsiString(c.text);
        EXPECT_EQ(Hex(Line(c.text.size())), Hex(c.text));
    }
}

TEST_F(ComPortTest, LargeWriteArrivesWholeAndInOrder)
{
    // Far more than a pty buffers, and the reader starts late: the write has
    // to block until there is room, not give up.
    const QByteArray data = Pattern(200000);
    port.SetActive(true);
    QByteArray received;
    // The reader sleeps 100 ms first so that the pty fills and the write has to wait; it then asks
    // for the whole size within 5000 ms.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = pty.ReadExactly(data.size(), 5000);
    });
    // The EComError is captured so the reader is still joined before the assertions; an exception
    // escaping here would destroy a joinable std::thread, and std::terminate would follow.
    const auto error = Raised([&] { port.WriteAnsiString(data); });
    reader.join();
    // The streamed message is built only when the assertion fails, that is, when error holds a
    // value.
    ASSERT_FALSE(error.has_value()) << Str(error->Message);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(ComPortTest, StalledLineEndsTheWriteWithTheShortWriteError)
{
    const QByteArray large = Pattern(65536);  // more than the pty takes
    const struct {
        const char* name;
        bool fullBeforehand;  // else the write itself fills the line
        QByteArray data;
        // Wraps the two write calls so that one loop covers both.
        std::function<void(TXComPort&, const QByteArray&)> write;
    } cases[] = {
        {"WriteByte on a full line", true, Bytes({0x7B}), [](TXComPort& p, const QByteArray& d) { p.WriteByte(uint8_t(d[0])); }},
        {"WriteAnsiString on a full line", true, QByteArray("#100\r"), [](TXComPort& p, const QByteArray& d) { p.WriteAnsiString(d); }},
        {"line fills during the write", false, large, [](TXComPort& p, const QByteArray& d) { p.WriteAnsiString(d); }},
    };
    port.SetActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the cases that need a full line, StopReading is expected to leave it full and return
        // the number of filler bytes, which must be positive; the other case lets the write itself
        // fill the line.
        const qsizetype filler = c.fullBeforehand ? pty.StopReading() : 0;
        ASSERT_TRUE(!c.fullBeforehand || filler > 0);

        std::optional<EComError> error;
        Clock::duration took{};
        {
            // 20 s lies far beyond the 2 s the port should wait, so a port that waits for good
            // fails the Came check instead of hanging the test.
            Rescue rescue(pty, std::chrono::seconds(20));
            const auto start = Clock::now();
            error = Raised([&] { c.write(port, c.data); });
            took = Clock::now() - start;
            // Cancel joins the thread before Came is read, so the flag can no longer change.
            rescue.Cancel();
            ASSERT_FALSE(rescue.Came()) << "the write waited until the line moved again";
        }
        ASSERT_TRUE(error.has_value()) << "no error after " << Seconds(took) << " s";
        // 1950 ms rather than 2000 leaves 50 ms for timer and clock slack; the port must not give
        // up before the line has been still for about 2 s.
        EXPECT_GE(took, std::chrono::milliseconds(1950)) << "gave up before the line had been still for 2 s";
        // The upper bound allows slack but catches a wait that runs well past the 2 s limit.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_TRUE(port.Active()) << "the port does not close itself";

        // The count names exactly the bytes that went onto the line.
        const auto count = ShortWriteCount(*error, c.data.size());
        ASSERT_TRUE(count.has_value()) << error->ErrorCode << " " << Str(error->Message);
        const qsizetype taken = *count;
        // A line that was full before the write takes none of it, so the message names 0. A write
        // that fills the line gets part of its data out, so taken lies strictly between 0 and the
        // size; for this case, 0 < taken < 65536.
        if (c.fullBeforehand)
            EXPECT_EQ(taken, 0);
        else
            EXPECT_TRUE(taken > 0 && taken < c.data.size()) << taken;

        // The controller reads again: the filler, then what the port got out, and no more.
        const QByteArray expected = QByteArray(filler, '\xFF') + c.data.left(taken);
        const QByteArray arrived = Line(expected.size());
        EXPECT_EQ(arrived.size(), expected.size());
        EXPECT_TRUE(arrived == expected);

        // Line has drained everything, so a single byte must now go through, which shows the stall
        // left the port usable.
        port.WriteByte(0x42);
        EXPECT_EQ(Hex(Line(1)), Hex(Bytes({0x42}))) << "the port writes again once the line moves";
    }
}

TEST_F(ComPortTest, ClosingAfterAStalledWriteDropsWhatTheLineDidNotTake)
{
    // A serial driver's close waits for its queue to drain, which after a
    // stall would be in vain. A pty shows the drop: its queue loses its tail.
    const QByteArray data = Pattern(65536);
    port.SetActive(true);
    std::optional<EComError> error;
    {
        // The Rescue ends with this block, its destructor cancelling it; here it only keeps a port
        // that never gives up from hanging the test.
        Rescue rescue(pty, std::chrono::seconds(20));
        error = Raised([&] { port.WriteAnsiString(data); });
    }
    ASSERT_TRUE(error.has_value());
    const auto taken = ShortWriteCount(*error, data.size());
    ASSERT_TRUE(taken.has_value()) << Str(error->Message);

    // Closing must drop the bytes still queued. Whatever does arrive afterwards must be a prefix
    // of the data, and on Linux fewer than taken bytes arrive.
    port.SetActive(false);
    const QByteArray arrived = pty.ReadFor(200);
    EXPECT_TRUE(arrived == data.left(arrived.size()));
#ifdef __linux__
    EXPECT_LT(arrived.size(), *taken) << "the queued bytes outlived the closing";
#endif

    // After the drop, a reopened port must carry a new write whole.
    port.SetActive(true);
    port.WriteAnsiString("#100\r");
    EXPECT_EQ(Hex(Line(5)), Hex("#100\r"));
}

TEST_F(ComPortTest, LineThatKeepsMovingSlowlyIsNoStall)
{
    // Never 2 s without taking a byte, yet longer than that in all: the line
    // holds what the pty takes plus three pieces, each read 1.2 s apart.
    port.SetActive(true);
    // capacity is the filler count of a full line; reading all of it back empties the line again
    // and tells the test how much the line holds.
    const qsizetype capacity = pty.StopReading();
    ASSERT_EQ(pty.ReadExactly(capacity, 2000).size(), capacity);
    // Capacity plus three 4096-byte pieces. The write fills the line at once, and each read 1.2 s
    // apart frees 4096 bytes. The write ends after about 3 × 1.2 = 3.6 s without ever standing
    // still for 2 s.
    const QByteArray data = Pattern(capacity + 3 * 4096);
    QByteArray received;
    std::atomic<bool> writeOver{false};
    std::thread reader([&] {
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (received.size() < data.size() && Clock::now() < giveUp) {
            // Once the write has returned, the rest is read without pauses, each read limited to
            // 1000 ms; an empty result ends the loop instead of spinning until giveUp.
            if (writeOver) {
                const QByteArray rest = pty.ReadExactly(data.size() - received.size(), 1000);
                if (rest.isEmpty())
                    break;
                received += rest;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            // std::min keeps the last paced read from asking for more than the data has left.
            received += pty.ReadExactly(std::min<qsizetype>(4096, data.size() - received.size()), 1000);
        }
    });
    const auto start = Clock::now();
    const auto error = Raised([&] { port.WriteAnsiString(data); });
    const auto took = Clock::now() - start;
    writeOver = true;
    reader.join();
    ASSERT_FALSE(error.has_value()) << Str(error->Message) << " after " << Seconds(took) << " s";
    // More than 2.5 s shows that the line held the write back longer in total than the 2 s stall
    // limit, so the test covers a slow line and not only a quick one.
    EXPECT_GT(took, std::chrono::milliseconds(2500)) << "the line never held the write back for long";
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(ComPortTest, OpeningMakesTheLineRaw8N1WithoutFlowControl)
{
    port.SetActive(true);
    // Hostile set every value checked below otherwise, so each match comes from the port's
    // opening.
    const termios t = pty.Termios();

    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B19200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    // With VMIN and VTIME both 0, a read returns at once with whatever is queued, possibly
    // nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0) << "a read must never wait";
    EXPECT_EQ(t.c_cc[VTIME], 0) << "a read must never wait";

    const struct {
        const char* name;
        // A pointer to a termios member lets one table cover all four flag words; the loop applies
        // it with .*.
        tcflag_t termios::*field;
        tcflag_t mask;
        bool set;
    } flags[] = {
        {"CLOCAL", &termios::c_cflag, CLOCAL, true},
        {"CREAD", &termios::c_cflag, CREAD, true},
        {"PARENB", &termios::c_cflag, PARENB, false},
        {"CSTOPB", &termios::c_cflag, CSTOPB, false},
#ifdef CRTSCTS
        {"CRTSCTS", &termios::c_cflag, CRTSCTS, false},
#endif
        {"IXON", &termios::c_iflag, IXON, false},
        {"IXOFF", &termios::c_iflag, IXOFF, false},
        {"IXANY", &termios::c_iflag, IXANY, false},
        {"ICRNL", &termios::c_iflag, ICRNL, false},
        {"INLCR", &termios::c_iflag, INLCR, false},
        {"IGNCR", &termios::c_iflag, IGNCR, false},
        {"ISTRIP", &termios::c_iflag, ISTRIP, false},
        {"BRKINT", &termios::c_iflag, BRKINT, false},
        {"INPCK", &termios::c_iflag, INPCK, false},
        {"OPOST", &termios::c_oflag, OPOST, false},
        {"ICANON", &termios::c_lflag, ICANON, false},
        {"ECHO", &termios::c_lflag, ECHO, false},
        {"ECHONL", &termios::c_lflag, ECHONL, false},
        {"ISIG", &termios::c_lflag, ISIG, false},
        {"IEXTEN", &termios::c_lflag, IEXTEN, false},
    };
    for (const auto& f : flags)
        EXPECT_EQ((t.*f.field & f.mask) != 0, f.set) << f.name;
}

TEST_F(ComPortTest, OpeningAppliesTheBaudRate)
{
    const struct {
        TBaudRate rate;
        speed_t speed;
    } cases[] = {
        {br110, B110}, {br300, B300}, {br600, B600}, {br1200, B1200}, {br2400, B2400}, {br4800, B4800},
        {br9600, B9600}, {br19200, B19200}, {br38400, B38400}, {br57600, B57600}, {br115200, B115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rate));
        port.BaudRate = c.rate;
        port.SetActive(true);
        const termios t = pty.Termios();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // The port is closed before the next case, because only a real opening applies settings,
        // and SetActive(true) on an open port changes nothing.
        port.SetActive(false);
    }
}

TEST_F(ComPortTest, BaudRate14400OpensOnlyWhereTermiosHasIt)
{
    port.BaudRate = br14400;
#ifdef B14400
    port.SetActive(true);
    const termios t = pty.Termios();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B14400));
#else
    // Counted before the attempt, so a descriptor that the failed opening left open shows up as a
    // difference.
    const int descriptors = OpenDescriptorCount();
    const auto error = Raised([&] { port.SetActive(true); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->ErrorCode, EINVAL);
    EXPECT_EQ(Str(error->Message), Str(SysErrorMessage(EINVAL)));
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
#endif
}

TEST_F(ComPortTest, OpeningAppliesTheStopBits)
{
    const struct {
        TStopBits bits;
        bool cstopb;
    } cases[] = {{sb1, false}, {sb1_5, true}, {sb2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bits));
        port.StopBits = c.bits;
        port.SetActive(true);
        EXPECT_EQ((pty.Termios().c_cflag & CSTOPB) != 0, c.cstopb);
        port.SetActive(false);
    }
}

TEST_F(ComPortTest, OpeningAppliesDataBitsAndParity)
{
    const struct {
        TDataBits bits;
        TParity parity;
        tcflag_t size;
        tcflag_t parityFlags;
    } cases[] = {
        {db8, paNone, CS8, 0},
        {db7, paEven, CS7, PARENB},
        {db6, paOdd, CS6, PARENB | PARODD},
        {db5, paNone, CS5, 0},
    };

    // Linux ptys take nothing but 8N1 (tcsetattr refuses or ignores the rest).
    bool ptyKeepsFormat = false;
    // The probe sets 7 data bits with parity on the pty and reads the setting back; a refusal that
    // throws and a silent fallback both end in the skip.
    try {
        termios probe = pty.Termios();
        probe.c_cflag = (probe.c_cflag & ~CSIZE) | CS7 | PARENB;
        pty.SetTermios(probe);
        const tcflag_t kept = pty.Termios().c_cflag;
        ptyKeepsFormat = (kept & CSIZE) == CS7 && (kept & PARENB) != 0;
    } catch (const std::runtime_error&) {
    }
    if (!ptyKeepsFormat)
        GTEST_SKIP() << "this system's pseudo-terminals take no other character format";

    for (const auto& c : cases) {
        // Folds data bits and parity into one number for the trace: the data-bits enum value times
        // ten plus the parity enum value.
        SCOPED_TRACE(static_cast<int>(c.bits) * 10 + static_cast<int>(c.parity));
        port.DataBits = c.bits;
        port.Parity = c.parity;
        port.SetActive(true);
        const tcflag_t cflag = pty.Termios().c_cflag;
        EXPECT_EQ(cflag & CSIZE, c.size);
        // Masking PARENB and PARODD together checks that odd parity is set only for paOdd, and
        // that both flags are clear for paNone.
        EXPECT_EQ(cflag & (PARENB | PARODD), c.parityFlags);
        port.SetActive(false);
    }
}

TEST_F(ComPortTest, MarkAndSpaceParityNeedSystemSupport)
{
    for (TParity parity : {paMark, paSpace}) {
        SCOPED_TRACE(static_cast<int>(parity));
        port.Parity = parity;
        const auto error = Raised([&] { port.SetActive(true); });
#ifdef CMSPAR
        ASSERT_FALSE(error.has_value());
        EXPECT_TRUE(port.Active());
        const tcflag_t cflag = pty.Termios().c_cflag;
        EXPECT_NE(cflag & CMSPAR, tcflag_t(0));
        EXPECT_EQ((cflag & PARODD) != 0, parity == paMark) << "PARODD picks mark over space";
#else
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->ErrorCode, EINVAL);
        EXPECT_FALSE(port.Active());
#endif
        // Closing keeps the next case's opening a real one; after a refused opening it does
        // nothing.
        port.SetActive(false);
    }
}

TEST_F(ComPortTest, PendingInputIsCountedAndReadByOneCall)
{
    const struct {
        const char* name;
        std::vector<QByteArray> deliveries;
    } cases[] = {
        {"reset answer", {QByteArray("Resetting...\r\n")}},
        {"NAK then ACK", {Bytes({0x15}), Bytes({0x06})}},
        {"answer split in two", {QByteArray("Reset"), QByteArray("ting...")}},
        {"CR and NUL kept", {Bytes({0x0D, 0x00, 0x0A, 0x0D})}},
        {"every byte value", {EveryByteValue()}},
        {"two kilobytes", {Pattern(2048)}},
    };
    port.SetActive(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray all;
        // Several writes per case check that input arriving in pieces is counted and returned
        // together.
        for (const QByteArray& bytes : c.deliveries) {
            pty.Write(bytes);
            all += bytes;
        }
        // The count is awaited before reading, because the pty delivers asynchronously and an
        // early read could return only part of the input.
        ASSERT_TRUE(WaitForInput(static_cast<int>(all.size())));
        // One ReadAnsiString call must return everything pending, CR and NUL included; afterwards
        // the count is 0 and a second read comes back empty.
        EXPECT_EQ(Hex(port.ReadAnsiString()), Hex(all));
        EXPECT_EQ(port.InputCount(), 0);
        EXPECT_TRUE(port.ReadAnsiString().isEmpty());
    }
}

TEST_F(ComPortTest, ReadWithNothingWaitingReturnsEmptyAtOnce)
{
    port.SetActive(true);
    EXPECT_EQ(port.InputCount(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.ReadAnsiString().isEmpty());
    // A read left blocking, as VMIN 1 from Hostile would make it, would wait for a byte that never
    // comes and break this 200 ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(ComPortTest, OpeningDiscardsInputQueuedBeforehand)
{
    port.SetActive(true);
    // Written while the port is open, so that WaitForInput can confirm arrival before the close.
    pty.Write("stale");
    ASSERT_TRUE(WaitForInput(5));
    port.SetActive(false);

    // The bytes outlive the closing, so only the opening can drop them.
    const int probe = ::open(pty.SlavePath().toUtf8().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    int queued = -1;
    EXPECT_EQ(::ioctl(probe, FIONREAD, &queued), 0);
    ::close(probe);
    ASSERT_EQ(queued, 5);

    // After reopening, no stale byte may be counted or read, yet fresh input must still arrive, so
    // the opening flushed the line rather than breaking it.
    port.SetActive(true);
    EXPECT_EQ(port.InputCount(), 0);
    EXPECT_TRUE(port.ReadAnsiString().isEmpty());

    pty.Write("fresh");
    ASSERT_TRUE(WaitForInput(5));
    EXPECT_EQ(Hex(port.ReadAnsiString()), Hex("fresh"));
}

TEST_F(ComPortTest, EveryOpeningConfiguresTheLineAgain)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pty.SetTermios(Hostile(pty.Termios()));  // someone else used the device meanwhile
        port.SetActive(true);
        const termios t = pty.Termios();
        EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
        // Tab, CR and LF are the bytes that TAB3, OCRNL and ONLCR would alter on output; they must
        // arrive exactly as sent.
        port.WriteAnsiString("\t\r\n");
        EXPECT_EQ(Hex(Line(3)), Hex("\t\r\n"));
        // A CR sent to the port must reach it as CR, not turned into LF by ICRNL.
        pty.Write("\r");
        ASSERT_TRUE(WaitForInput(1));
        EXPECT_EQ(Hex(port.ReadAnsiString()), Hex("\r"));
        port.SetActive(false);
    }
}

TEST_F(ComPortTest, UnopenableDeviceLeavesThePortClosed)
{
    QTemporaryFile plainFile;
    ASSERT_TRUE(plainFile.open());

    // Each failure must carry the system's code and text. A missing path and an empty path give
    // ENOENT. /dev/null and a plain file are not terminals, so the expected code for them is
    // ENOTTY.
    const struct {
        const char* name;
        QString path;
        int errorCode;
    } cases[] = {
        {"missing device", kMissingDevice, ENOENT},
        {"empty path", QString(), ENOENT},
        {"not a terminal", QStringLiteral("/dev/null"), ENOTTY},
        {"plain file", plainFile.fileName(), ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.DeviceName = c.path;
        const int descriptors = OpenDescriptorCount();
        const auto error = Raised([&] { port.SetActive(true); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->ErrorCode, c.errorCode);
        EXPECT_EQ(Str(error->Message), Str(SysErrorMessage(c.errorCode)));
        EXPECT_FALSE(port.Active());
        // Equal counts before and after show that the failed opening kept no descriptor.
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << "descriptor leaked";
    }
}

// A path is opened by its own bytes. A byte that is no UTF-8 (from a settings
// file that another program wrote) is one such byte; a character that no
// bytes give back opens nothing. Beside each path lies the link that an
// encoder substituting '?' or U+FFFD would open instead, to a second pty.
TEST_F(ComPortTest, PathOpensByItsOwnBytesOrNotAtAll)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Pty decoy;
    // The links are made from raw byte strings, so the directory path is first turned into its
    // file-system bytes.
    const QByteArray base = QFile::encodeName(dir.path()) + "/cu.M";
    auto link = [](const QString& target, const QByteArray& path) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), path.constData()), 0) << std::strerror(errno);
    };
    // The link whose name holds the raw byte 0xFC leads to the real pty; the substitute names lead
    // to the decoy.
    link(pty.SlavePath(), base + "\xFC" "ller");
    // Each substitute gets its own link to the decoy, so opening either one shows up in
    // decoy.SlaveDescriptors.
    for (const char* substitute : {"?", "\xEF\xBF\xBD"})
        link(decoy.SlavePath(), base + substitute + "ller");

    const QString prefix = dir.path() + QStringLiteral("/cu.M");
    const struct {
        const char* Name;
        QString Path;
        int ErrorCode;  // 0: opens the pty
    } cases[] = {
        {"byte that is no UTF-8", prefix + EscapedByte(0xFC) + QStringLiteral("ller"), 0},
        {"half of a surrogate pair", prefix + QChar(0xD800) + QStringLiteral("ller"), EILSEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        port.DeviceName = c.Path;
        const auto error = Raised([&] { port.SetActive(true); });
        // Checked in both cases, because a port that falls back to a substitute would open the
        // decoy even while reporting success.
        EXPECT_TRUE(decoy.SlaveDescriptors().empty()) << "opened another path";
        if (c.ErrorCode == 0) {
            ASSERT_FALSE(error.has_value()) << Str(error->Message);
            // Exactly one descriptor on the real pty shows that the link with the raw byte was
            // opened.
            EXPECT_EQ(pty.SlaveDescriptors().size(), 1u);
            port.SetActive(false);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->ErrorCode, c.ErrorCode);
            EXPECT_EQ(Str(error->Message), Str(SysErrorMessage(c.ErrorCode)));
            EXPECT_FALSE(port.Active());
        }
    }
}

TEST_F(ComPortTest, ClosedPortRefusesEveryOperation)
{
    const struct {
        const char* name;
        // Each of the three ways a port ends up closed is tried on a fresh port, so one state
        // cannot leak into the next.
        std::function<void(TXComPort&)> prepare;
    } states[] = {
        {"never opened", [](TXComPort&) {}},
        {"closed again", [](TXComPort& p) { p.SetActive(true); p.SetActive(false); }},
        {"failed opening",
         [](TXComPort& p) {
             p.DeviceName = kMissingDevice;
             // The error of the failed opening is discarded; only the closed state it leaves
             // matters here.
             Raised([&] { p.SetActive(true); });
         }},
    };
    const struct {
        const char* name;
        // Even an empty write and the two reading calls must refuse, so the check does not depend
        // on there being bytes to move.
        std::function<void(TXComPort&)> run;
    } operations[] = {
        {"WriteByte", [](TXComPort& p) { p.WriteByte(0x7B); }},
        {"WriteAnsiString", [](TXComPort& p) { p.WriteAnsiString("#100\r"); }},
        {"WriteAnsiString empty", [](TXComPort& p) { p.WriteAnsiString(QByteArray()); }},
        {"ReadAnsiString", [](TXComPort& p) { p.ReadAnsiString(); }},
        {"InputCount", [](TXComPort& p) { p.InputCount(); }},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        TXComPort closed;
        closed.DeviceName = pty.SlavePath();
        state.prepare(closed);
        ASSERT_FALSE(closed.Active());
        for (const auto& op : operations) {
            SCOPED_TRACE(op.name);
            const auto error = Raised([&] { op.run(closed); });
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->ErrorCode, 0);
            EXPECT_EQ(Str(error->Message), Str(kClosedPort));
        }
        // Read after all operations of a state: nothing that a refused write did may reach the
        // line.
        EXPECT_TRUE(pty.ReadFor(30).isEmpty()) << "bytes reached the line";
    }
}

TEST_F(ComPortTest, SwitchingToTheCurrentStateDoesNothing)
{
    port.SetActive(false);
    EXPECT_FALSE(port.Active());
    // Closing a port that was never opened raises nothing and holds no descriptor.
    EXPECT_TRUE(pty.SlaveDescriptors().empty());

    port.SetActive(true);
    const std::vector<int> opened = pty.SlaveDescriptors();
    ASSERT_EQ(opened.size(), 1u);
    pty.Write("kept");
    ASSERT_TRUE(WaitForInput(4));

    port.SetActive(true);  // no reopening, so nothing is flushed
    EXPECT_TRUE(port.Active());
    // The unchanged descriptor list shows the device was not reopened.
    EXPECT_EQ(pty.SlaveDescriptors(), opened);
    EXPECT_EQ(Hex(port.ReadAnsiString()), Hex("kept"));

    port.SetActive(false);
    // A second close on a closed port must not raise either.
    port.SetActive(false);
    EXPECT_FALSE(port.Active());
    EXPECT_TRUE(pty.SlaveDescriptors().empty());
}

TEST_F(ComPortTest, SettingsWhileClosedTouchNoDeviceUntilTheNextOpening)
{
    // Taken before any property changes, so a set-up made eagerly would show as a difference.
    const termios before = pty.Termios();
    port.DeviceName = kMissingDevice;
    port.DeviceName = pty.SlavePath();
    port.BaudRate = br57600;
    port.Parity = paEven;
    port.StopBits = sb2;
    port.DataBits = db7;

    const termios after = pty.Termios();
    EXPECT_FALSE(port.Active());
    EXPECT_TRUE(pty.SlaveDescriptors().empty());
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));

    port.Parity = paNone;  // ptys take only 8N1
    port.DataBits = db8;
    port.SetActive(true);
    const termios opened = pty.Termios();
    EXPECT_EQ(cfgetospeed(&opened), speed_t(B57600));
    // Baud rate and stop bits set while the port was closed take effect only now, at the opening.
    EXPECT_NE(opened.c_cflag & CSTOPB, tcflag_t(0));
}

TEST_F(ComPortTest, DestroyingAnOpenPortClosesIt)
{
    {
        TXComPort scoped;
        scoped.DeviceName = pty.SlavePath();
        scoped.SetActive(true);
        EXPECT_EQ(pty.SlaveDescriptors().size(), 1u);
    }
    EXPECT_TRUE(pty.SlaveDescriptors().empty());

    {
        // A refused close in the destructor goes unreported.
        TXComPort scoped;
        scoped.DeviceName = pty.SlavePath();
        scoped.SetActive(true);
        // The port's descriptor is closed behind its back, so the destructor's own close fails; an
        // exception escaping a destructor would end the program through std::terminate.
        const std::vector<int> held = pty.SlaveDescriptors();
        ASSERT_EQ(held.size(), 1u);
        ::close(held.front());
    }
    EXPECT_TRUE(pty.SlaveDescriptors().empty());
}

TEST_F(ComPortTest, RefusedCloseIsReportedAndThePortCountsAsClosed)
{
    port.SetActive(true);
    const std::vector<int> held = pty.SlaveDescriptors();
    ASSERT_EQ(held.size(), 1u);
    ::close(held.front());  // pulled from under the port, so its close fails

    // The close reports EBADF with the system text, yet the port must count as closed, because its
    // descriptor is gone either way.
    const auto error = Raised([&] { port.SetActive(false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->ErrorCode, EBADF);
    EXPECT_EQ(Str(error->Message), Str(SysErrorMessage(EBADF)));
    EXPECT_FALSE(port.Active());

    // After the failed close, a further close does nothing and a new opening works, so the port
    // kept no stale handle.
    port.SetActive(false);
    port.SetActive(true);
    EXPECT_TRUE(port.Active());
}

TEST_F(ComPortTest, VanishedDeviceGivesTheSystemError)
{
    port.SetActive(true);
    // After Vanish the port still holds its descriptor, and each operation is expected to fail
    // with a system error rather than the closed-port one.
    pty.Vanish();

    const struct {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"WriteByte", [&] { port.WriteByte(0x7B); }},
        {"WriteAnsiString", [&] { port.WriteAnsiString("#100\r"); }},
        {"InputCount", [&] { port.InputCount(); }},
        {"ReadAnsiString", [&] { port.ReadAnsiString(); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        const auto error = Raised(op.run);
        // The port stays active after each failure; closing is left to the caller.
        EXPECT_TRUE(port.Active()) << "the port does not close itself";
#ifdef __linux__
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->ErrorCode, EIO);
#else
        if (!error)
            continue;  // how a hung-up tty answers is the system's business
#endif
        // Whatever code came back, the message must be the SysErrorMessage text for that code.
        EXPECT_EQ(Str(error->Message), Str(SysErrorMessage(error->ErrorCode)));
    }

    port.SetActive(false);
    EXPECT_FALSE(port.Active());
    // Reopening must fail and leave the port closed; on Linux the slave path is expected to be
    // gone, hence ENOENT.
    const auto error = Raised([&] { port.SetActive(true); });
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(port.Active());
#ifdef __linux__
    EXPECT_EQ(error->ErrorCode, ENOENT);
#endif
}

// --- The window on a stalled line ------------------------------------------------

// An upload whose line stops taking bytes right after the port has opened
// ends with the error in the message box; the window goes on, a later upload
// works once the line moves again, and "Close" ends the event loop.
TEST(StalledUpload, EndsWithTheErrorAndTheWindowGoesOn)
{
    // The lines the window is expected to have logged in rescue mode before the stall.
    const auto announced = [](const QString&) {
        return QStringList{QStringLiteral("Device resetted"), QStringLiteral("firmware update in progress..."),
                           QStringLiteral("Used file - pump.bin"), QStringLiteral("Please wait...")};
    };
    const struct {
        const char* name;
        bool rescue;
        qsizetype stalledWrite;  // bytes of the write that finds no room
        // Builds the expected log from the device path, because the reset-request line names the
        // device.
        std::function<QStringList(const QString& device)> log;
    } cases[] = {
        {"reset request", false, 5,
         [](const QString& device) { return QStringList{QStringLiteral("Sending RESET request to communication port... ") + device}; }},
        {"first start byte in rescue mode", true, 1, announced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture, window and pty for each case, so one case's errors and log do not carry
        // over into the next.
        WindowFixture f;
        TForm4& w = f.Create();
        Pty pty;
        w.XComPort1->DeviceName = pty.SlavePath();
        f.Load(f.MakeFile(QStringLiteral("pump.bin"), QByteArray(100, 'A')));
        w.CheckBox1->setChecked(c.rescue);

        // Opening flushes the line, so stop reading once the upload has opened the port.
        qsizetype filler = 0;
        QTimer stopper;
        stopper.setInterval(5);
        // Polls every 5 ms until the port is open, then fills the line: filled earlier, the filler
        // would be flushed by the opening.
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            if (w.XComPort1->Active()) {
                stopper.stop();
                filler = pty.StopReading();
            }
        });

        // If the upload waits for good, the thread drains the line after 20 s and clicks
        // CornerButton4. This closes the window, so the loop ends and Came reports the hang.
        Rescue rescue(pty, std::chrono::seconds(20), [&w] { WindowFixture::ClickLater(w.CornerButton4); });
        Clock::duration took{};
        QStringList errors, log, logAfterRetry;
        bool busy = true;
        QByteArray line;
        std::vector<Controller::Item> frames;
        // The scenario runs once exec has started, so the window works inside a live event loop;
        // it ends by asking for the close.
        QTimer::singleShot(0, &w, [&] {
            stopper.start();
            const auto start = Clock::now();
            WindowFixture::Click(w.CornerButton2);
            // took covers the whole click, from the opening of the port to the reported error.
            took = Clock::now() - start;
            rescue.Cancel();
            errors = f.Errors;
            log = f.LogLines();
            busy = w.Busy();

            // Reads the filler back, then listens 100 ms more; any extra byte means the window
            // went on sending after the stall.
            line = pty.ReadExactly(filler, 2000) + pty.ReadFor(100);
            {
                // With the controller answering as the device, a second click runs a full upload;
                // exactly one frame and a last log line of "Firmware updated" show that the window
                // recovered.
                Controller controller(pty, {});
                WindowFixture::Click(w.CornerButton2);
                controller.Stop();
                frames = controller.Items(Controller::Kind::Frame);
            }
            logAfterRetry = f.LogLines();
            WindowFixture::ClickLater(w.CornerButton4);
        });
        QTimer safety;  // should the closed window not end the loop
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        // After 60 s exit(3) ends exec, so the comparison with 0 fails instead of the test
        // hanging.
        safety.start(60000);
        EXPECT_EQ(QApplication::exec(), 0);
        // Cancelled again after exec in case the scenario never ran; a second Cancel only sets the
        // flags.
        rescue.Cancel();

        EXPECT_FALSE(rescue.Came()) << "the upload waited until the line moved again";
        EXPECT_LT(took, std::chrono::seconds(15)) << Seconds(took) << " s";
        ASSERT_FALSE(errors.isEmpty()) << "no error reported";
        // The first error shown must be the short write of the stalled call with 0 bytes taken, in
        // the form MessageBoxText gives it.
        EXPECT_EQ(Str(errors.front()), Str(MessageBoxText(ShortWrite(0, c.stalledWrite))));
        EXPECT_EQ(Str(log.join(QLatin1Char('|'))), Str(c.log(pty.SlavePath()).join(QLatin1Char('|')))) << "the log keeps what it showed";
        EXPECT_FALSE(busy);
        EXPECT_EQ(line.size(), filler) << "bytes went out after the stall";
        EXPECT_TRUE(line == QByteArray(filler, '\xFF'));

        // Checked after the retry: the successful upload must add no second error.
        EXPECT_EQ(f.Errors.size(), 1) << Str(f.Errors.join(QLatin1Char('|')));
        EXPECT_EQ(frames.size(), 1u) << "the next upload sends the image";
        EXPECT_EQ(Str(logAfterRetry.value(logAfterRetry.size() - 1)), "Firmware updated");
        EXPECT_FALSE(w.isVisible()) << "Close did not close the window";
    }
}

} // namespace
