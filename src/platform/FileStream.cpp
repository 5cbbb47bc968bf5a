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
    // Only a regular file is taken, so that nothing endless or waiting is
    // read. The type is looked at before the open too: opening a device can
    // have effects of its own (a serial adapter drops its reset line).
    // Non-blocking, so that a FIFO put there meanwhile cannot hold the window.
    const auto refusal = [](const struct stat& info) -> QString {
        if (S_ISDIR(info.st_mode))
            return SysErrorMessage(EISDIR);
        if (!S_ISREG(info.st_mode))
            return QStringLiteral("It is not a regular file");
        return {};
    };
    struct stat info {};
    QString reason;
    if (::stat(path.constData(), &info) != 0)
        reason = SysErrorMessage(errno);
    else
        reason = refusal(info);
    if (reason.isEmpty()) {
        FHandle = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (FHandle < 0)
            reason = SysErrorMessage(errno);
        else if (fstat(FHandle, &info) != 0)
            reason = SysErrorMessage(errno);
        else
            reason = refusal(info);
        if (!reason.isEmpty() && FHandle >= 0) {
            ::close(FHandle);
            FHandle = -1;
        }
    }
    if (!reason.isEmpty())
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
