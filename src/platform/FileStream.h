#pragma once
// Read-only stream over a regular file: opened for reading without any lock,
// so other programs may have the file open too, and without waiting.

#include <QString>

#include <cstdint>

class TFileStream {
public:
    // Raises EFOpenError("Cannot open file "<absolute path>". <reason>") when
    // the path names no file, a directory or anything else that is not a
    // regular file (links followed), or a file that cannot be read.
    explicit TFileStream(const QString& fileName);
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream();

    int64_t Size() const;
    // Up to `count` bytes from the read position; fewer at the end of the
    // file. Raises EReadError when the system refuses the read.
    int64_t Read(void* buffer, int64_t count);

private:
    QString FFileName;
    int FHandle = -1;
};
