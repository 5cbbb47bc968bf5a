#include "platform/FileStream.h"

#include "platform/Errors.h"
#include "platform/IniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenRegularFile(const char* path, int flags, struct stat& info)
{
    if (::stat(path, &info) != 0)
        return -1;
    if (S_ISREG(info.st_mode)) {
        const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return -1;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            return fd;
        const int error = S_ISREG(info.st_mode) ? errno : 0;
        ::close(fd);
        errno = error;
        return -1;
    }
    errno = 0;
    return -1;
}

TFileStream::TFileStream(const QString& fileName) : FFileName(fileName)
{
    struct stat info {};
    FHandle = OpenRegularFile(fileName.toUtf8().constData(), O_RDONLY, info);
    if (FHandle >= 0)
        return;
    const int error = errno != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    const QString reason = error != 0 ? SysErrorMessage(error) : QStringLiteral("It is not a regular file");
    throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), reason));
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TFileStream::Size() const
{
    struct stat info {};
    return fstat(FHandle, &info) == 0 ? int64_t(info.st_size) : 0;
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(FHandle, out + done, size_t(count - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw EReadError(QStringLiteral("Cannot read file \"%1\". %2").arg(ExpandFileName(FFileName), SysErrorMessage(errno)));
        if (got == 0)
            break;
        done += got;
    }
    return done;
}
