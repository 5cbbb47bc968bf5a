#pragma once
// Listing of a directory tree by a file name pattern, in the order in which
// the operating system enumerates each directory.

#include <QString>
#include <QStringList>

enum TSearchOption { soTopDirectoryOnly, soAllDirectories };

// Full paths of the entries under `path` whose names match `pattern`, where
// the pattern is a literal prefix followed by "*" (letters a to z compared
// without regard to case). Directories are never listed; with
// soAllDirectories each one is searched the moment it is met. A symbolic
// link to a directory counts as a directory but is not followed, so the
// listing never leaves the tree and always ends. Raises
// EDirectoryNotFoundException when `path` is not a directory.
QStringList GetFiles(const QString& path, const QString& pattern, TSearchOption option);
