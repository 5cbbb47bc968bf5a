#pragma once
// In-memory INI file: a copy of the whole file, read when the object is
// made and written back whole when a changed object is released.

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

enum class TIniEncoding { None, Utf8, Utf16LE, Utf16BE };

class TIniFile {
public:
    // Reads the file when a regular file exists at the path (links
    // followed); anything else there (directory, FIFO, device) reads as no
    // file. Raises EFOpenError when the file, or the folder it lies in,
    // cannot be read.
    explicit TIniFile(QString fileName);

    QString ReadString(const QString& section, const QString& ident, const QString& defaultValue) const;
    void WriteString(const QString& section, const QString& ident, const QString& value);

    // Writes every section and entry to the file; raises EFCreateError and
    // leaves the old file whole when the new one cannot be written, when the
    // file may not be written, when the path holds no regular file, or when
    // the file was not read to its end.
    void UpdateFile();

    // Release: a modified object with AutoSave saves itself first. The
    // object is gone afterwards even when the save fails.
    static void Free(std::unique_ptr<TIniFile>& iniFile);

    const QString& FileName() const { return FFileName; }
    TIniEncoding Encoding() const { return FEncoding; }
    bool Modified() const { return FModified; }
    bool AutoSave() const { return true; }

    // The bytes UpdateFile writes.
    QByteArray FileBytes() const;

private:
    struct TSection {
        QString Name;
        QStringList Entries;  // "name=value" key entries or bare text entries
    };

    TSection* FindSection(const QString& name);
    const TSection* FindSection(const QString& name) const;
    TSection& AddSection(const QString& name);
    void LoadFromBytes(const QByteArray& bytes);

    QString FFileName;
    TIniEncoding FEncoding = TIniEncoding::None;
    std::vector<TSection> FSections;
    // Upper-cased section name -> index in FSections.
    QHash<QString, std::size_t> FSectionIndex;
    // Where reading stopped short of the file's end, if it did: at a NUL
    // character, or at the size fstat gave for a file that holds more. A
    // save would drop the rest, so it is refused.
    enum class TStop { None, Nul, Size };
    TStop FStop = TStop::None;
    qint64 FStopAt = 0;  // byte offset in the file
    // The odd last byte of a UTF-16 file: no character, but the file's, so a
    // save writes it back at the end.
    std::optional<char> FDanglingByte;
    bool FModified = false;
};

// Why a value cannot be stored so that the next load reads it back as it is,
// as a clause about it ("it holds a line break"); empty when it can.
QString IniValueProblem(const QString& value);
