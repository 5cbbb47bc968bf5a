#include "platform/IniFile.h"

#include "platform/Errors.h"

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

bool SameName(const QString& a, const QString& b) { return a.toUpper() == b.toUpper(); }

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

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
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
    const std::string path = NativePath(FFileName);
    struct stat st {};
    // stat follows links: a dangling one, like a missing file or a
    // directory, simply means there are no settings yet.
    if (FFileName.isEmpty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        RaiseOpenError(FFileName, errno);
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            RaiseOpenError(FFileName, error);
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    LoadFromBytes(bytes);
}

void TIniFile::LoadFromBytes(const QByteArray& bytes)
{
    FSections.clear();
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

    const qsizetype nul = text.indexOf(QChar(u'\0'));
    if (nul >= 0)
        text.truncate(nul);

    TSection* current = nullptr;
    auto takeLine = [&](const QString& raw) {
        const QString line = Trim(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            return;
        if (line.size() >= 2 && line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = Trim(line.mid(1, line.size() - 2));
            current = FindSection(name);
            if (!current) {
                FSections.push_back(TSection{name, {}});
                current = &FSections.back();
            }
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

TIniFile::TSection* TIniFile::FindSection(const QString& name)
{
    for (TSection& section : FSections)
        if (SameName(section.Name, name))
            return &section;
    return nullptr;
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
    for (qsizetype i = s->Entries.size() - 1; i >= 0; --i) {
        const QString& entry = s->Entries[i];
        if (!SameName(EntryName(entry), ident))
            continue;
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        return eq < 0 ? defaultValue : entry.mid(eq + 1);
    }
    return defaultValue;
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    TSection* s = FindSection(section);
    if (!s) {
        FSections.push_back(TSection{section, {}});
        s = &FSections.back();
    }
    FModified = true;
    for (qsizetype i = s->Entries.size() - 1; i >= 0; --i) {
        QString& entry = s->Entries[i];
        const QString name = EntryName(entry);
        if (SameName(name, ident)) {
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
// empty settings file behind.
void TIniFile::UpdateFile()
{
    const QByteArray bytes = FileBytes();

    std::string target = NativePath(FFileName);
    if (!ResolveLinks(target))
        RaiseCreateError(FFileName, errno);

    struct stat old {};
    const bool hadFile = ::stat(target.c_str(), &old) == 0;
    const mode_t mode = hadFile ? (old.st_mode & 07777) : DefaultFileMode();

    std::string temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        RaiseCreateError(FFileName, errno);

    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        RaiseCreateError(FFileName, error);
    };

    if (!WriteAll(fd, bytes.constData(), std::size_t(bytes.size())))
        fail(errno);
    if (::fchmod(fd, mode) != 0)
        fail(errno);
    // Keep the old file's owner when we may (a root process saving a user's
    // file); anyone else simply keeps their own.
    if (hadFile && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        RaiseCreateError(FFileName, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        RaiseCreateError(FFileName, error);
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
