/*
 * Implements the pty fixture on a pair opened by openpty. The constructor records the slave's path
 * and its device number; SlaveDescriptors later matches other descriptors against that number.
 * Both reads wait on the master through select, with a deadline on the steady clock, so the total
 * wait stays within the time asked. StopReading writes through the fixture's own slave descriptor
 * in non-blocking mode and then restores its flags. Vanish sets both descriptors to -1, after
 * which reads return empty, Write throws and the slave-side calls fail.
 */
#include "support/Pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#elif defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

namespace {

[[noreturn]] void Fail(const char* what)
{
    throw std::runtime_error(std::string("Pty: ") + what + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

// Waits up to ms for the descriptor to become readable. select rather than
// poll: macOS poll does not support devices.
bool WaitReadable(int fd, int ms)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // Rebuilt on each pass because select may change the timeval; ms = 1500 gives {1, 500000},
        // one second and 500000 microseconds.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int r = ::select(fd + 1, &set, nullptr, nullptr, &tv);
        // 0 means the time ran out with nothing to read, so the result is false; any positive
        // count means the descriptor is readable.
        if (r >= 0)
            return r > 0;
        if (errno != EINTR)
            Fail("select");
    }
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, and select then only polls; this is how ReadFor(0)
    // returns just what has arrived already.
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Pty::Pty()
{
    termios raw{};
    cfmakeraw(&raw);
    // CLOCAL makes the line ignore modem status lines.
    raw.c_cflag |= CLOCAL;
    cfsetispeed(&raw, B38400);
    cfsetospeed(&raw, B38400);
    if (::openpty(&FMaster, &FSlave, nullptr, &raw, nullptr) != 0)
        Fail("openpty");
    const char* name = ::ttyname(FSlave);
    struct stat st;
    if (name == nullptr || ::fstat(FSlave, &st) != 0) {
        // close may overwrite errno, so the ttyname or fstat error is kept for Fail's message.
        const int saved = errno;
        ::close(FMaster);
        ::close(FSlave);
        errno = saved;
        Fail("slave name");
    }
    FSlavePath = QString::fromLocal8Bit(name);
    // The device number, not the path, is what SlaveDescriptors compares, so descriptors opened
    // through another path to the same device still count.
    FSlaveDevice = st.st_rdev;
}

Pty::~Pty()
{
    Vanish();
}

void Pty::Write(const QByteArray& bytes)
{
    if (FMaster < 0)
        throw std::runtime_error("Pty: write after Vanish");
    qsizetype done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(FMaster, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("write");
        }
        done += n;
    }
}

QByteArray Pty::ReadFor(int ms)
{
    QByteArray got;
    if (FMaster < 0)
        return got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    // Each wait gets only the time left, and the loop ends at the first wait that times out.
    while (WaitReadable(FMaster, RemainingMs(deadline))) {
        const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO: no slave open, which the fixture's own prevents
        got.append(buffer, n);
    }
    return got;
}

QByteArray Pty::ReadExactly(qsizetype count, int timeoutMs)
{
    QByteArray got;
    if (FMaster < 0)
        return got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (got.size() < count && WaitReadable(FMaster, RemainingMs(deadline))) {
        // Never asks for more than is still missing: with count 5 and 8 bytes queued, 5 are read
        // and 3 stay for the next call.
        const auto want = std::min<qsizetype>(count - got.size(), qsizetype(sizeof buffer));
        const ssize_t n = ::read(FMaster, buffer, static_cast<size_t>(want));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

qsizetype Pty::StopReading()
{
    // A descriptor already closed by Vanish counts as a failure here.
    const int flags = FSlave < 0 ? -1 : ::fcntl(FSlave, F_GETFL);
    if (flags < 0 || ::fcntl(FSlave, F_SETFL, flags | O_NONBLOCK) < 0)
        Fail("fcntl");

    // The first refusal comes early, while the kernel still moves bytes
    // between its buffers, and a nearly full pty takes single bytes after it
    // refuses larger pieces: go on one byte at a time until nothing goes in.
    const QByteArray filler(256, '\xFF');
    size_t piece = size_t(filler.size());
    qsizetype queued = 0;
    auto lastTaken = Clock::now();
    // Stops only once 200 ms have passed without any byte being taken.
    while (Clock::now() - lastTaken < std::chrono::milliseconds(200)) {
        const ssize_t n = ::write(FSlave, filler.constData(), piece);
        if (n > 0) {
            queued += n;
            lastTaken = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Blocking mode is restored before throwing, with the write's errno kept for the
            // message.
            const int saved = errno;
            ::fcntl(FSlave, F_SETFL, flags);
            errno = saved;
            Fail("write to the slave");
        }
        // After the first refusal every later write offers a single byte.
        piece = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (::fcntl(FSlave, F_SETFL, flags) < 0)
        Fail("fcntl");
    return queued;
}

termios Pty::Termios() const
{
    termios settings{};
    if (FSlave < 0 || ::tcgetattr(FSlave, &settings) != 0)
        Fail("tcgetattr");
    return settings;
}

void Pty::SetTermios(const termios& settings)
{
    if (FSlave < 0 || ::tcsetattr(FSlave, TCSANOW, &settings) != 0)
        Fail("tcsetattr");
}

std::vector<int> Pty::SlaveDescriptors() const
{
    std::vector<int> found;
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr)
        Fail("opendir /dev/fd");
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not plain numbers, such as "." and "..", as well as the fixture's
        // own slave and the descriptor opendir uses for the listing.
        if (end == entry->d_name || *end != '\0' || fd == FSlave || fd == ::dirfd(dir))
            continue;
        struct stat st;
        if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == FSlaveDevice)
            found.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return found;
}

void Pty::Vanish()
{
    if (FMaster >= 0)
        ::close(FMaster);
    if (FSlave >= 0)
        ::close(FSlave);
    // Marking both as -1 makes a second call, such as the destructor's after an explicit Vanish,
    // close nothing again.
    FMaster = -1;
    FSlave = -1;
}
