#include "platform/SafeFile.h"

#include "platform/ByteText.h"
#include "platform/Errors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

constexpr qint64 MaxFileSize = qint64(256) << 20;

// The bytes of a path; false with errno EILSEQ when the text holds a
// character that no bytes give back.
bool NativePath(const QString& path, std::string& native)
{
    const auto bytes = NativeBytes(path);
    if (!bytes) {
        errno = EILSEQ;
        return false;
    }
    native = bytes->toStdString();
    return true;
}

[[noreturn]] void RaiseOpenError(const QString& fileName, int error)
{
    throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(ExpandFileName(fileName), SysErrorMessage(error)));
}

[[noreturn]] void RaiseCreateError(const QString& fileName, int error)
{
    throw EFCreateError(QStringLiteral("Cannot create file \"%1\". %2").arg(ExpandFileName(fileName), SysErrorMessage(error)));
}

// Closes a descriptor on every way out of a scope.
class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    // Closes now, for the caller to see the result.
    int Close()
    {
        const int result = ::close(FFd);
        FFd = -1;
        return result;
    }

private:
    int FFd;
};

// What a path holds when it is not a regular file, for the save's refusal.
QString KindOfFile(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something else");
}

[[noreturn]] void RaiseNotRegular(const QString& fileName, mode_t mode)
{
    if (S_ISDIR(mode))
        RaiseCreateError(fileName, EISDIR);
    throw EFCreateError(QStringLiteral("Cannot create file \"%1\". It is %2, not a regular file")
                            .arg(ExpandFileName(fileName), KindOfFile(mode)));
}

// Reads on from the descriptor's position until size bytes or the end;
// returns false with errno set on a read error.
bool ReadUpTo(int fd, QByteArray& bytes, qint64 size)
{
    bytes.resize(qsizetype(size));
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += n;
    }
    bytes.truncate(got);
    return true;
}

// Whether a read from the descriptor's position would give anything; a read
// error counts as nothing.
bool HasMore(int fd)
{
    char probe;
    for (;;) {
        const ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// Writes the whole of data from the start of the file.
bool WriteAllAt(int fd, const char* data, std::size_t size)
{
    off_t offset = 0;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
    return true;
}

// Overwrites the file itself. The new bytes go over the old ones before the
// file is cut to their length, so it never shrinks first; on a failure the
// old bytes are put back, which needs no more room than they had. Returns 0
// or the errno of the failure.
int SaveInPlace(const std::string& target, const QByteArray& bytes)
{
    struct stat st {};
    const TFd fd(OpenRegularFile(target.c_str(), O_RDWR, st));
    // Not a regular file was refused before; only a path swapped since gets here.
    if (fd.Get() < 0)
        return errno != 0 ? errno : EINVAL;
    QByteArray old;
    if (!ReadUpTo(fd.Get(), old, st.st_size))
        return errno;
    if (WriteAllAt(fd.Get(), bytes.constData(), std::size_t(bytes.size()))
        && ::ftruncate(fd.Get(), off_t(bytes.size())) == 0 && ::fsync(fd.Get()) == 0)
        return 0;
    const int error = errno;
    if (WriteAllAt(fd.Get(), old.constData(), std::size_t(old.size())) && ::ftruncate(fd.Get(), off_t(old.size())) == 0)
        ::fsync(fd.Get());
    return error;
}

// Whether a file made anew would lack what this one has: a second name,
// which a rename would split off with the old content, or an extended
// attribute (a user. attribute, an ACL). Security labels do not count: the
// system gives a new file its own.
bool RenameWouldLose(int fd, const struct stat& st)
{
    if (st.st_nlink > 1)
        return true;
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0)
        return false;  // none, or a file system without them
    std::string names(std::size_t(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got < 0)
        return errno == ERANGE;  // one was added meanwhile
    // The names follow one another, each ended by a NUL.
    for (const char* name = names.data(); name < names.data() + got; name += std::strlen(name) + 1) {
        if (std::strncmp(name, "security.", 9) != 0)
            return true;
    }
    return false;
}

// Follows a chain of symbolic links to the path they finally name, which
// need not exist yet, so that a save replaces the file behind the link and
// keeps the link. Returns false with errno set on a loop or unreadable link.
bool ResolveLinks(std::string& path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return false;
        target.resize(std::size_t(n));
        if (target.empty() || target[0] != '/') {
            const auto slash = path.rfind('/');
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = std::move(target);
    }
    errno = ELOOP;
    return false;
}

mode_t DefaultFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Best effort: once the rename is done the new content is in place; this
// only makes it survive a power loss.
void SyncDirectory(const std::string& filePath)
{
    const auto slash = filePath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : filePath.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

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

TFileContent ReadWholeFile(const QString& fileName)
{
    TFileContent content;
    std::string native;
    if (!NativePath(fileName, native))
        RaiseOpenError(fileName, errno);
    struct stat st {};
    const TFd fd(OpenRegularFile(native.c_str(), O_RDONLY, st));
    if (fd.Get() < 0) {
        // Only a regular file is read whole: a FIFO or a device has no end
        // to read to. Nothing there, a dangling link or a link loop: no
        // file. A folder on the way that may not be searched hides whether
        // there is one, so that is an error.
        if (errno == 0 || errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return content;
        RaiseOpenError(fileName, errno);
    }
    // One that would not fit in memory (a sparse file, say) is refused
    // rather than read until it runs out.
    if (st.st_size > MaxFileSize)
        RaiseOpenError(fileName, EFBIG);
    if (!ReadUpTo(fd.Get(), content.Bytes, st.st_size))
        RaiseOpenError(fileName, errno);
    content.Found = true;
    // The file grew since fstat, or its size says less than it holds.
    content.Longer = HasMore(fd.Get());
    return content;
}

// The new content goes to a temporary file beside the target, which then
// replaces it in one rename: a failed save never leaves a half-written or
// empty file behind. Where the folder takes no new file or refuses the
// rename, or where a new file would lack a second name or attributes of the
// old one, a file that may be written is overwritten in place instead.
void ReplaceFileContent(const QString& fileName, const QByteArray& bytes)
{
    std::string target;
    if (!NativePath(fileName, target) || !ResolveLinks(target))
        RaiseCreateError(fileName, errno);

    // A rename would replace a FIFO or a device, and a file that may not be
    // written, without asking; so ask the file itself first.
    struct stat old {};
    TFd check(OpenRegularFile(target.c_str(), O_WRONLY, old));
    const bool hadFile = check.Get() >= 0;
    if (!hadFile && errno == 0)
        RaiseNotRegular(fileName, old.st_mode);
    if (!hadFile && errno != ENOENT)
        RaiseCreateError(fileName, errno);
    const bool keepInode = hadFile && RenameWouldLose(check.Get(), old);
    if (hadFile)
        check.Close();
    const mode_t mode = hadFile ? (old.st_mode & 07777) : DefaultFileMode();

    auto inPlace = [&](int error) {
        if (!hadFile)
            RaiseCreateError(fileName, error);
        if (const int failure = SaveInPlace(target, bytes))
            RaiseCreateError(fileName, failure);
    };
    if (keepInode)
        return inPlace(0);

    std::string temp = target + ".XXXXXX";
    TFd fd(::mkstemp(temp.data()));
    if (fd.Get() < 0)
        return inPlace(errno);

    auto fail = [&](int error) {
        fd.Close();
        ::unlink(temp.c_str());
        RaiseCreateError(fileName, error);
    };

    if (!WriteAllAt(fd.Get(), bytes.constData(), std::size_t(bytes.size())))
        fail(errno);
    if (::fchmod(fd.Get(), mode) != 0)
        fail(errno);
    // Keep the old file's owner when we may (a root process saving a user's
    // file); anyone else simply keeps their own.
    if (hadFile && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        [[maybe_unused]] const int ignored = ::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
    if (::fsync(fd.Get()) != 0)
        fail(errno);
    if (fd.Close() != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        RaiseCreateError(fileName, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return inPlace(error);
    }
    SyncDirectory(target);
}

QString GetHomePath()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return NativeText(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return NativeText(pw->pw_dir);
    return QString();
}

QString ExpandFileName(const QString& fileName)
{
    if (fileName.startsWith(QLatin1Char('/')))
        return fileName;
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return fileName;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    QString dir = NativeText(cwd);
    // Only the root directory ends in "/"; do not double it.
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + fileName;
}
