#include "platform/ComPort.h"

#include "platform/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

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
    if (FHandle >= 0)
        ::close(FHandle);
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
    const QByteArray path = DeviceName.toUtf8();
    int fd;
    do
        fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        RaiseLastError();

    try {
        // Non-blocking only so that the open does not wait for a carrier.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            RaiseLastError();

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
}

void TXComPort::Close()
{
    const int fd = FHandle;
    FHandle = -1;  // closed even when the system reports a failure
    if (::close(fd) != 0)
        RaiseLastError();
}

void TXComPort::CheckOpen() const
{
    if (FHandle < 0)
        throw EComError(0, QStringLiteral("Can't perform this operation on a closed port"));
}

void TXComPort::Write(const char* data, qsizetype count)
{
    CheckOpen();

    // A blocking write returns short only when a signal arrives mid-transfer;
    // the rest is still deliverable, so carry on instead of failing halfway
    // through a block. Only a write that takes nothing ends the call short.
    qsizetype written = 0;
    while (written < count) {
        const ssize_t n = ::write(FHandle, data + written, static_cast<size_t>(count - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseLastError();
        }
        if (n == 0)
            break;
        written += n;
    }
    if (written < count)
        throw EComError(0, QStringLiteral("Write returned %1 instead of %2 bytes").arg(written).arg(count));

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
    if (n < 0)
        RaiseLastError();
    if (n != count)
        throw EComError(0, QStringLiteral("Read returned %1 instead of %2 bytes").arg(n).arg(count));
    return bytes;
}
