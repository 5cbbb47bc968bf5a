#include "platform/IniFile.h"

#include "platform/ByteText.h"
#include "platform/Errors.h"
#include "platform/SafeFile.h"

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

// The key name of an entry: the text before the first "=", or the whole
// text of an entry without one.
QString EntryName(const QString& entry)
{
    const qsizetype eq = entry.indexOf(QLatin1Char('='));
    return eq < 0 ? entry : entry.left(eq);
}

// UTF-16 is decoded unit by unit, so that whatever the file holds (lone
// surrogates included) is written back unchanged. A dangling odd byte is
// not a character; the caller keeps it.
QString DecodeUtf16(const char* data, qsizetype size, bool bigEndian)
{
    QString text;
    text.reserve(size / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (qsizetype i = 0; i + 1 < size; i += 2) {
        const char16_t unit = bigEndian ? char16_t(p[i] << 8 | p[i + 1]) : char16_t(p[i + 1] << 8 | p[i]);
        text.append(QChar(unit));
    }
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

}  // namespace

TIniFile::TIniFile(QString fileName) : FFileName(std::move(fileName))
{
    if (FFileName.isEmpty())
        return;
    const TFileContent content = ReadWholeFile(FFileName);
    if (!content.Found)
        return;
    LoadFromBytes(content.Bytes);
    if (FStop == TStop::None && content.Longer) {
        FStop = TStop::Size;
        FStopAt = content.Bytes.size();
    }
}

void TIniFile::LoadFromBytes(const QByteArray& bytes)
{
    FSections.clear();
    FSectionIndex.clear();
    FDanglingByte.reset();
    QString text;
    const bool utf16LE = bytes.startsWith("\xFF\xFE");
    if (utf16LE || bytes.startsWith("\xFE\xFF")) {
        FEncoding = utf16LE ? TIniEncoding::Utf16LE : TIniEncoding::Utf16BE;
        text = DecodeUtf16(bytes.constData() + 2, bytes.size() - 2, !utf16LE);
        if (bytes.size() % 2 != 0)
            FDanglingByte = bytes.back();
    } else {
        // Only the first mark is the file's; a second one is content. Bytes
        // that are no UTF-8 are kept as they are, for the save to give back.
        FEncoding = TIniEncoding::Utf8;
        const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        text = DecodeUtf8Keeping(QByteArrayView(bytes).sliced(skip));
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
        out = QByteArray("\xEF\xBB\xBF") + EncodeUtf8Keeping(text);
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
    if (FDanglingByte)
        out.append(*FDanglingByte);
    return out;
}

void TIniFile::UpdateFile()
{
    if (FStop != TStop::None) {
        const QString where = FStop == TStop::Nul ? QStringLiteral("the NUL character at byte %1")
                                                  : QStringLiteral("byte %1, but it is longer");
        throw EFCreateError(
            QStringLiteral("The file \"%1\" was read only up to %2; it is left as it is, since saving it would lose the rest.")
                .arg(ExpandFileName(FFileName), where.arg(FStopAt)));
    }
    ReplaceFileContent(FFileName, FileBytes());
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
    // blanks off each line's ends. UTF-8, which a new file gets, has no form
    // for half a surrogate pair, except for the escapes of bytes that are no
    // UTF-8; and those only come back as they were when their bytes do not
    // happen to form a character.
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')))
        return QStringLiteral("it holds a line break");
    if (value.contains(QChar(u'\0')))
        return QStringLiteral("it holds a NUL character");
    if (!value.isEmpty() && (IsBlank(value.front()) || IsBlank(value.back())))
        return QStringLiteral("it begins or ends with a space or control character");
    if (DecodeUtf8Keeping(EncodeUtf8Keeping(value)) != value)
        return QStringLiteral("it holds half of a surrogate pair, which is no character");
    return QString();
}
