#include "platform/FileStream.h"

#include "platform/Errors.h"
#include "platform/IniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TFileStream::TFileStream(const QString& fileName) : FFileName(fileName)
{
    const QByteArray path = fileName.toUtf8();
    FHandle = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    int error = errno;
    if (FHandle >= 0) {
        struct stat info {};
        if (fstat(FHandle, &info) != 0 || S_ISDIR(info.st_mode)) {
            error = S_ISDIR(info.st_mode) ? EISDIR : errno;
            ::close(FHandle);
            FHandle = -1;
        }
    }
    if (FHandle < 0)
        throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), SysErrorMessage(error)));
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
