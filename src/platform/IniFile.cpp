#include "platform/IniFile.h"

#include "platform/Errors.h"
#include "platform/FileStream.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

constexpr qint64 MaxFileSize = qint64(256) << 20;

bool IsBlank(QChar c) { return c.unicode() <= 32; }

QString TrimLeft(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.mid(i);
}

QString TrimRight(const QString& s)
{
    qsizetype n = s.size();
    while (n > 0 && IsBlank(s[n - 1]))
        --n;
    return s.left(n);
}

QString Trim(const QString& s) { return TrimLeft(TrimRight(s)); }

// The key name of an entry: the text before the first "=", or the whole
// text of an entry without one.
QString EntryName(const QString& entry)
{
    const qsizetype eq = entry.indexOf(QLatin1Char('='));
    return eq < 0 ? entry : entry.left(eq);
}

// UTF-16 is decoded unit by unit, so that whatever the file holds (lone
// surrogates included) is written back unchanged. A dangling odd byte is
// not a character.
QString DecodeUtf16(const char* data, qsizetype size, bool bigEndian)
{
    QString text;
    text.reserve(size / 2 + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (qsizetype i = 0; i + 1 < size; i += 2) {
        const char16_t unit = bigEndian ? char16_t(p[i] << 8 | p[i + 1]) : char16_t(p[i + 1] << 8 | p[i]);
        text.append(QChar(unit));
    }
    if (size % 2 != 0)
        text.append(QChar::ReplacementCharacter);
    return text;
}

void AppendUtf16(QByteArray& out, const QString& text, bool bigEndian)
{
    out.reserve(out.size() + text.size() * 2);
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8);
        const char lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
}

std::string NativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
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

// Overwrites the file itself, for a folder where no new file may be made.
// The new bytes go over the old ones before the file is cut to their length,
// so it never shrinks first; on a failure the old bytes are put back, which
// needs no more room than they had. Returns 0 or the errno of the failure.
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

TIniFile::TIniFile(QString fileName) : FFileName(std::move(fileName))
{
    if (FFileName.isEmpty())
        return;
    struct stat st {};
    const TFd fd(OpenRegularFile(NativePath(FFileName).c_str(), O_RDONLY, st));
    if (fd.Get() < 0) {
        // Only a regular file holds settings: a FIFO or a device has no end
        // to read to. Nothing there, a dangling link or a link loop: there
        // are no settings yet. A folder on the way that may not be searched
        // hides whether there are, so that is an error.
        if (errno == 0 || errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return;
        RaiseOpenError(FFileName, errno);
    }
    // A settings file holds a few lines; one that would not fit in memory
    // (a sparse file, say) is refused rather than read until it runs out.
    if (st.st_size > MaxFileSize)
        RaiseOpenError(FFileName, EFBIG);
    QByteArray bytes;
    if (!ReadUpTo(fd.Get(), bytes, st.st_size))
        RaiseOpenError(FFileName, errno);
    LoadFromBytes(bytes);
    // The file grew since fstat, or its size says less than it holds.
    if (FStop == TStop::None && HasMore(fd.Get())) {
        FStop = TStop::Size;
        FStopAt = bytes.size();
    }
}

void TIniFile::LoadFromBytes(const QByteArray& bytes)
{
    FSections.clear();
    FSectionIndex.clear();
    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        FEncoding = TIniEncoding::Utf8;
    } else if (bytes.startsWith("\xFF\xFE")) {
        FEncoding = TIniEncoding::Utf16LE;
        text = DecodeUtf16(bytes.constData() + 2, bytes.size() - 2, false);
    } else if (bytes.startsWith("\xFE\xFF")) {
        FEncoding = TIniEncoding::Utf16BE;
        text = DecodeUtf16(bytes.constData() + 2, bytes.size() - 2, true);
    } else {
        FEncoding = TIniEncoding::Utf8;
    }
    if (FEncoding == TIniEncoding::Utf8) {
        const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        // Only the first mark is the file's; a second one is content.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        text = decoder.decode(QByteArrayView(bytes).sliced(skip));
    }

    FStop = TStop::None;
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    if (nul >= 0) {
        text.truncate(nul);
        FStop = TStop::Nul;
        // In UTF-8 only a zero byte decodes to NUL.
        FStopAt = FEncoding == TIniEncoding::Utf8 ? bytes.indexOf('\0') : 2 + 2 * qint64(nul);
    }

    TSection* current = nullptr;
    auto takeLine = [&](const QString& raw) {
        const QString line = Trim(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            return;
        if (line.size() >= 2 && line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = Trim(line.mid(1, line.size() - 2));
            current = FindSection(name);
            if (!current)
                current = &AddSection(name);
            return;
        }
        if (!current)
            return;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            current->Entries.append(line);
        else
            current->Entries.append(TrimRight(line.left(eq)) + QLatin1Char('=') + TrimLeft(line.mid(eq + 1)));
    };

    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        takeLine(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        takeLine(text.mid(start));

    FModified = false;
}

// Names match when their upper-cased forms are equal, so the index, keyed by
// the upper-cased name, finds the section that a walk over the list would.
TIniFile::TSection* TIniFile::FindSection(const QString& name)
{
    const auto it = FSectionIndex.constFind(name.toUpper());
    return it == FSectionIndex.constEnd() ? nullptr : &FSections[*it];
}

TIniFile::TSection& TIniFile::AddSection(const QString& name)
{
    FSectionIndex.insert(name.toUpper(), FSections.size());
    FSections.push_back(TSection{name, {}});
    return FSections.back();
}

const TIniFile::TSection* TIniFile::FindSection(const QString& name) const
{
    return const_cast<TIniFile*>(this)->FindSection(name);
}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& defaultValue) const
{
    const TSection* s = FindSection(section);
    if (!s)
        return defaultValue;
    const QString key = ident.toUpper();
    for (qsizetype i = s->Entries.size() - 1; i >= 0; --i) {
        const QString& entry = s->Entries[i];
        if (EntryName(entry).toUpper() != key)
            continue;
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        return eq < 0 ? defaultValue : entry.mid(eq + 1);
    }
    return defaultValue;
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    TSection* s = FindSection(section);
    if (!s)
        s = &AddSection(section);
    FModified = true;
    const QString key = ident.toUpper();
    for (qsizetype i = s->Entries.size() - 1; i >= 0; --i) {
        QString& entry = s->Entries[i];
        const QString name = EntryName(entry);
        if (name.toUpper() == key) {
            // The file's own spelling of the name stays.
            entry = name + QLatin1Char('=') + value;
            return;
        }
    }
    s->Entries.append(ident + QLatin1Char('=') + value);
}

QByteArray TIniFile::FileBytes() const
{
    QString text;
    for (const TSection& section : FSections) {
        text += QLatin1Char('[') + section.Name + QLatin1String("]\n");
        for (const QString& entry : section.Entries)
            text += entry + QLatin1Char('\n');
        text += QLatin1Char('\n');
    }

    QByteArray out;
    switch (FEncoding) {
    case TIniEncoding::None:
    case TIniEncoding::Utf8:
        out = QByteArray("\xEF\xBB\xBF") + text.toUtf8();
        break;
    case TIniEncoding::Utf16LE:
        out = QByteArray("\xFF\xFE");
        AppendUtf16(out, text, false);
        break;
    case TIniEncoding::Utf16BE:
        out = QByteArray("\xFE\xFF");
        AppendUtf16(out, text, true);
        break;
    }
    return out;
}

// The new content goes to a temporary file beside the target, which then
// replaces it in one rename: a failed save never leaves a half-written or
// empty settings file behind. Where the folder takes no new file or refuses
// the rename, a file that may be written is overwritten in place instead.
void TIniFile::UpdateFile()
{
    if (FStop != TStop::None) {
        const QString where = FStop == TStop::Nul ? QStringLiteral("the NUL character at byte %1")
                                                  : QStringLiteral("byte %1, but it is longer");
        throw EFCreateError(
            QStringLiteral("The file \"%1\" was read only up to %2; it is left as it is, since saving it would lose the rest.")
                .arg(ExpandFileName(FFileName), where.arg(FStopAt)));
    }
    const QByteArray bytes = FileBytes();

    std::string target = NativePath(FFileName);
    if (!ResolveLinks(target))
        RaiseCreateError(FFileName, errno);

    // A rename would replace a FIFO or a device, and a file that may not be
    // written, without asking; so ask the file itself first.
    struct stat old {};
    TFd check(OpenRegularFile(target.c_str(), O_WRONLY, old));
    const bool hadFile = check.Get() >= 0;
    if (!hadFile && errno == 0)
        RaiseNotRegular(FFileName, old.st_mode);
    if (!hadFile && errno != ENOENT)
        RaiseCreateError(FFileName, errno);
    if (hadFile)
        check.Close();
    const mode_t mode = hadFile ? (old.st_mode & 07777) : DefaultFileMode();

    auto inPlace = [&](int error) {
        if (!hadFile)
            RaiseCreateError(FFileName, error);
        if (const int failure = SaveInPlace(target, bytes))
            RaiseCreateError(FFileName, failure);
        FModified = false;
    };

    std::string temp = target + ".XXXXXX";
    TFd fd(::mkstemp(temp.data()));
    if (fd.Get() < 0)
        return inPlace(errno);

    auto fail = [&](int error) {
        fd.Close();
        ::unlink(temp.c_str());
        RaiseCreateError(FFileName, error);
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
        RaiseCreateError(FFileName, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return inPlace(error);
    }
    SyncDirectory(target);
    FModified = false;
}

void TIniFile::Free(std::unique_ptr<TIniFile>& iniFile)
{
    // Taken out first, so the caller's pointer is empty whatever the save
    // does; the object dies with this scope, thrown through or not.
    const std::unique_ptr<TIniFile> object = std::move(iniFile);
    if (object && object->AutoSave() && object->Modified())
        object->UpdateFile();
}

QString IniValueProblem(const QString& value)
{
    // The loader splits lines at CR and LF, ends the text at a NUL and trims
    // blanks off each line's ends; UTF-8, which a new file gets, has no form
    // for half a surrogate pair.
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')))
        return QStringLiteral("it holds a line break");
    if (value.contains(QChar(u'\0')))
        return QStringLiteral("it holds a NUL character");
    if (!value.isEmpty() && (IsBlank(value.front()) || IsBlank(value.back())))
        return QStringLiteral("it begins or ends with a space or control character");
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i].isHighSurrogate() && i + 1 < value.size() && value[i + 1].isLowSurrogate())
            ++i;
        else if (value[i].isSurrogate())
            return QStringLiteral("it holds half of a surrogate pair, which is no character");
    }
    return QString();
}

QString GetHomePath()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return QFile::decodeName(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return QFile::decodeName(pw->pw_dir);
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
    QString dir = QFile::decodeName(cwd.c_str());
    // Only the root directory ends in "/"; do not double it.
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + fileName;
}
