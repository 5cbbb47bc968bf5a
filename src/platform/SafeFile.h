#pragma once
// Files that are read whole and replaced whole, safely: only a regular file
// is ever opened, nothing waits, and a save that fails leaves the old file as
// it was. Paths are text that keeps the bytes it came from (ByteText).

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// Opens path (links followed) with flags only when it names a regular file,
// and never waits. The type is looked at before the open, since opening a
// device has effects of its own (a serial adapter drops its reset line), and
// again on what was opened, as a FIFO may have been put there meanwhile.
// Returns the descriptor; or -1 with errno set when stat or open fails; or
// -1 with errno 0 when the path holds something else, whose type is then in
// info.st_mode. On success info describes the opened file.
int OpenRegularFile(const char* path, int flags, struct stat& info);

struct TFileContent {
    bool Found = false;   // a regular file was there
    QByteArray Bytes;     // as many bytes as its size gave
    bool Longer = false;  // it held more than that
};

// The bytes of the regular file at the path (links followed). Nothing there,
// a dangling link, a link loop, or anything that is no regular file (a
// directory, FIFO, device) is no file, and is not opened. Raises EFOpenError
// when the file, or the folder it lies in, cannot be read, or when the file
// is far larger than a file read whole can be.
TFileContent ReadWholeFile(const QString& fileName);

// Makes bytes the content of the file at the path, following links so that
// the link stays. Usually a new file replaces the old one in one rename;
// where a rename would lose something (another hard link, extended
// attributes) or cannot be done, the file is overwritten in place and put
// back as it was when that fails. Raises EFCreateError, with the old file
// whole, when the file may not be written or is no regular file, or when
// the save fails.
void ReplaceFileContent(const QString& fileName, const QByteArray& bytes);

// The user's home directory: HOME when set and not empty, else the password
// database entry of the real user ID, else the empty text.
QString GetHomePath();

// A path made absolute against the working directory, not normalised.
QString ExpandFileName(const QString& fileName);
