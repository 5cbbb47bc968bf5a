#include "platform/ComPort.h"

#include "platform/ByteText.h"
#include "platform/Errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A line that takes no byte for this long is taken as stalled.
constexpr milliseconds StallLimit{2000};
// Drivers do not always report room as it appears, nor take what they
// report: waits for room are cut into slices, each followed by a try.
constexpr milliseconds RoomSlice{10};

[[noreturn]] void RaiseShortWrite(qsizetype written, qsizetype count)
{
    throw EComError(0, QStringLiteral("Write returned %1 instead of %2 bytes").arg(written).arg(count));
}

[[noreturn]] void RaiseSystemError(int code)
{
    throw EComError(code, SysErrorMessage(code));
}

[[noreturn]] void RaiseLastError()
{
    RaiseSystemError(errno);
}

// False for a speed this system's termios cannot express.
bool SpeedOf(TBaudRate rate, speed_t& speed)
{
    switch (rate) {
    case br110: speed = B110; return true;
    case br300: speed = B300; return true;
    case br600: speed = B600; return true;
    case br1200: speed = B1200; return true;
    case br2400: speed = B2400; return true;
    case br4800: speed = B4800; return true;
    case br9600: speed = B9600; return true;
    case br14400:
#ifdef B14400
        speed = B14400;
        return true;
#else
        return false;
#endif
    case br19200: speed = B19200; return true;
    case br38400: speed = B38400; return true;
    case br57600: speed = B57600; return true;
    case br115200: speed = B115200; return true;
    }
    return false;
}

int BitsPerSecond(TBaudRate rate)
{
    static constexpr int Rates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
    return Rates[rate];
}

// How long one character takes on the line: start bit, data, parity, stop.
microseconds CharacterTime(TBaudRate rate, TParity parity, TStopBits stopBits, TDataBits dataBits)
{
    const int bits = 1 + 5 + static_cast<int>(dataBits) + (parity == paNone ? 0 : 1) + (stopBits == sb1 ? 1 : 2);
    return microseconds(1000000LL * bits / BitsPerSecond(rate) + 1);
}

tcflag_t CharacterSize(TDataBits bits)
{
    switch (bits) {
    case db5: return CS5;
    case db6: return CS6;
    case db7: return CS7;
    case db8: break;
    }
    return CS8;
}

// Raw 8-bit line without flow control; the remaining fields come from the
// port's settings. Raises EINVAL for a setting the system cannot express.
void ApplyLineSettings(termios& tio, TBaudRate rate, TParity parity, TStopBits stopBits, TDataBits dataBits)
{
    cfmakeraw(&tio);

    speed_t speed = B0;
    if (!SpeedOf(rate, speed))
        RaiseSystemError(EINVAL);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        RaiseLastError();

    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    tio.c_cflag &= ~CMSPAR;
#endif
#ifdef CRTSCTS
    tio.c_cflag &= ~CRTSCTS;
#endif
    tio.c_cflag |= CharacterSize(dataBits) | CLOCAL | CREAD;

    switch (parity) {
    case paNone: break;
    case paOdd: tio.c_cflag |= PARENB | PARODD; break;
    case paEven: tio.c_cflag |= PARENB; break;
    case paMark:
    case paSpace:
#ifdef CMSPAR
        tio.c_cflag |= PARENB | CMSPAR | (parity == paMark ? PARODD : 0);
        break;
#else
        RaiseSystemError(EINVAL);
#endif
    }

    // termios knows no 1.5 stop bits; UARTs send 1.5 for CSTOPB at 5 data bits.
    if (stopBits != sb1)
        tio.c_cflag |= CSTOPB;

    // No software flow control, and bytes pass whatever their parity.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);

    // A read returns what is queued at once, even if the count was stale.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

} // namespace

TXComPort::~TXComPort()
{
    if (FHandle >= 0) {
        DiscardOutput(FHandle);
        ::close(FHandle);
    }
}

void TXComPort::SetActive(bool value)
{
    if (value == Active())
        return;
    if (value)
        Open();
    else
        Close();
}

void TXComPort::Open()
{
    // The path's own bytes, or none: a text that no bytes give back must not
    // open some other device.
    const auto path = NativeBytes(DeviceName);
    if (!path)
        RaiseSystemError(EILSEQ);
    int fd;
    do
        fd = ::open(path->constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        RaiseLastError();

    // The descriptor stays non-blocking: the open must not wait for a carrier,
    // and a write must not wait for ever on a line that stops taking bytes.
    try {
        termios tio;
        if (::tcgetattr(fd, &tio) != 0)
            RaiseLastError();
        ApplyLineSettings(tio, BaudRate, Parity, StopBits, DataBits);
        if (::tcsetattr(fd, TCSANOW, &tio) != 0)
            RaiseLastError();

        // Whatever the device queued before this opening is stale.
        if (::tcflush(fd, TCIOFLUSH) != 0)
            RaiseLastError();
    } catch (...) {
        ::close(fd);
        throw;
    }
    FHandle = fd;
    FCharacterTime = CharacterTime(BaudRate, Parity, StopBits, DataBits);
}

void TXComPort::Close()
{
    const int fd = FHandle;
    FHandle = -1;  // closed even when the system reports a failure
    DiscardOutput(fd);
    if (::close(fd) != 0)
        RaiseLastError();
}

void TXComPort::DiscardOutput(int fd)
{
    // What a failed write left queued would hold the close up (for 30 s with
    // Linux serial drivers). A write that returned normally left nothing.
    if (FUnsent)
        ::tcflush(fd, TCOFLUSH);
    FUnsent = false;
}

void TXComPort::CheckOpen() const
{
    if (FHandle < 0)
        throw EComError(0, QStringLiteral("Can't perform this operation on a closed port"));
}

void TXComPort::Write(const char* data, qsizetype count)
{
    CheckOpen();
    FUnsent = true;

    qsizetype written = 0;
    constexpr auto NotWaiting = Clock::time_point::max();
    auto deadline = NotWaiting;  // runs while the line takes nothing
    bool roomReported = false;
    while (written < count) {
        const ssize_t n = ::write(FHandle, data + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += n;
            deadline = NotWaiting;
            roomReported = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            RaiseLastError();

        const auto now = Clock::now();
        if (deadline == NotWaiting)
            deadline = now + StallLimit;
        else if (now >= deadline)
            RaiseShortWrite(written, count);
        const auto slice = std::min<Clock::duration>(RoomSlice, deadline - now);
        if (roomReported) {
            // Room was reported but not taken: waiting for it again would spin.
            std::this_thread::sleep_for(slice);
            roomReported = false;
        } else {
            roomReported = WaitForRoom(std::chrono::ceil<milliseconds>(slice));
        }
    }
    Drain(count);
    FUnsent = false;
}

bool TXComPort::WaitForRoom(milliseconds timeout)
{
    pollfd entry{FHandle, POLLOUT, 0};
    const int r = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR)
        RaiseLastError();
    // A hang-up or an error shows up at the next write.
    return r > 0;
}

void TXComPort::Drain(qsizetype count)
{
    // The output queue empties at the line's speed; only a queue that stops
    // shrinking for the stall limit counts as a stall.
    int last = INT_MAX;
    Clock::time_point deadline;
    for (;;) {
        int queued = 0;
        if (::ioctl(FHandle, TIOCOUTQ, &queued) != 0)
            RaiseLastError();
        if (queued <= 0)
            break;
        const auto now = Clock::now();
        if (queued < last) {
            last = queued;
            deadline = now + StallLimit;
        } else if (now >= deadline) {
            RaiseShortWrite(std::max<qsizetype>(0, count - queued), count);
        }
        // Sleep about as long as the queue needs, so that the byte is not
        // held back for longer than the line takes to send it.
        const auto expected = FCharacterTime * std::min(queued, 100);
        std::this_thread::sleep_for(std::min<Clock::duration>(expected, deadline - now));
    }

    // With the queue empty this waits only for the bytes inside the
    // transmitter, which leave at the line's speed: there is no flow control.
    while (::tcdrain(FHandle) != 0) {
        if (errno != EINTR)
            RaiseLastError();
    }
}

void TXComPort::WriteByte(unsigned char value)
{
    const char byte = static_cast<char>(value);
    Write(&byte, 1);
}

void TXComPort::WriteAnsiString(const QByteArray& text)
{
    Write(text.constData(), text.size());
}

int TXComPort::InputCount()
{
    CheckOpen();
    int count = 0;
    if (::ioctl(FHandle, FIONREAD, &count) != 0)
        RaiseLastError();
    return count;
}

QByteArray TXComPort::ReadAnsiString()
{
    const int count = InputCount();
    if (count <= 0)
        return {};

    QByteArray bytes(count, Qt::Uninitialized);
    ssize_t n;
    do
        n = ::read(FHandle, bytes.data(), static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        n = 0;  // the count was stale: a short read, as from a blocking descriptor
    if (n < 0)
        RaiseLastError();
    if (n != count)
        throw EComError(0, QStringLiteral("Read returned %1 instead of %2 bytes").arg(n).arg(count));
    return bytes;
}
