#pragma once
// In-memory INI file: a copy of the whole file, read when the object is
// made and written back whole when a changed object is released.

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

enum class TIniEncoding { None, Utf8, Utf16LE, Utf16BE };

class TIniFile {
public:
    // Reads the file when one exists at the path; raises EFOpenError when
    // it exists but cannot be read.
    explicit TIniFile(QString fileName);

    QString ReadString(const QString& section, const QString& ident, const QString& defaultValue) const;
    void WriteString(const QString& section, const QString& ident, const QString& value);

    // Writes every section and entry to the file; raises EFCreateError and
    // leaves the old file whole when the new one cannot be written.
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
    void LoadFromBytes(const QByteArray& bytes);

    QString FFileName;
    TIniEncoding FEncoding = TIniEncoding::None;
    std::vector<TSection> FSections;
    bool FModified = false;
};

// The user's home directory: HOME when set and not empty, else the password
// database entry of the real user ID, else the empty text.
QString GetHomePath();

// A path made absolute against the working directory, not normalised.
QString ExpandFileName(const QString& fileName);
