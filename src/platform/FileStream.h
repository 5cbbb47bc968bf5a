#pragma once
// Read-only stream over a regular file: opened for reading without any lock,
// so other programs may have the file open too, and without waiting.

#include <QString>

#include <cstdint>
#include <sys/stat.h>

// Opens path (links followed) with flags only when it names a regular file,
// and never waits. The type is looked at before the open, since opening a
// device has effects of its own (a serial adapter drops its reset line), and
// again on what was opened, as a FIFO may have been put there meanwhile.
// Returns the descriptor; or -1 with errno set when stat or open fails; or
// -1 with errno 0 when the path holds something else, whose type is then in
// info.st_mode. On success info describes the opened file.
int OpenRegularFile(const char* path, int flags, struct stat& info);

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
