/*
 * Opens a regular file read-only through OpenRegularFile and reads it with read. Every failed open
 * becomes an EFOpenError naming the absolute path. The descriptor is closed in the destructor.
 */
#include "platform/FileStream.h"

#include "platform/ByteText.h"
#include "platform/Errors.h"
#include "platform/SafeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TFileStream::TFileStream(const QString& fileName) : FFileName(fileName)
{
    struct stat info {};
    const auto path = NativeBytes(fileName);
    FHandle = path ? OpenRegularFile(path->constData(), O_RDONLY, info) : -1;
    if (FHandle >= 0)
        return;
    // No byte form gives EILSEQ, and a failed stat or open leaves its errno. An errno of 0 means
    // the path is not a regular file: a directory reports EISDIR, and anything else gets the plain
    // sentence.
    const int error = !path ? EILSEQ : errno != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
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
    // A failed fstat reports a size of 0.
    return fstat(FHandle, &info) == 0 ? int64_t(info.st_size) : 0;
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    // read may return fewer bytes than asked, so it loops. An interrupted read is tried again, and
    // 0 ends the loop at the end of the file.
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
