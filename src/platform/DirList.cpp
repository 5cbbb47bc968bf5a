/*
 * Lists a tree with opendir and readdir, collecting the full path of each entry that is not a
 * directory and whose name starts with the prefix. GetFiles turns the pattern into that prefix and
 * fills one shared list; Walk enters each subdirectory as it meets it.
 */
#include "platform/DirList.h"

#include "platform/ByteText.h"
#include "platform/Errors.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Only A to Z are folded, so other bytes, including every byte of a multibyte UTF-8 character,
// must match exactly; an empty prefix matches every name.
bool MatchesPrefix(const QByteArray& name, const QByteArray& prefix)
{
    if (name.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        char a = name[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

QByteArray JoinPath(const QByteArray& dir, const QByteArray& name)
{
    // "/" and "a" give "/a", not "//a".
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
}

void Walk(const QByteArray& dir, const QByteArray& prefix, bool recurse, QStringList& result)
{
    DIR* handle = opendir(dir.constData());
    if (!handle)
        return;  // an unreadable directory contributes nothing
    while (const dirent* entry = readdir(handle)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray full = JoinPath(dir, name);
        struct stat target {};
        // stat follows links, so a link to a directory counts as one; lstat then tells it apart.
        // An entry that stat cannot read is tried as a file.
        const bool isDirectory = stat(full.constData(), &target) == 0 && S_ISDIR(target.st_mode);
        if (isDirectory) {
            struct stat own {};
            const bool isLink = lstat(full.constData(), &own) == 0 && S_ISLNK(own.st_mode);
            if (recurse && !isLink)
                Walk(full, prefix, recurse, result);
        } else if (MatchesPrefix(name, prefix)) {
            result.append(NativeText(full));
        }
    }
    closedir(handle);
}

}  // namespace

QStringList GetFiles(const QString& path, const QString& pattern, TSearchOption option)
{
    // A path with no byte form becomes empty, which stat rejects, so it raises the not-found
    // error.
    const QByteArray root = NativeBytes(path).value_or(QByteArray());
    struct stat info {};
    if (stat(root.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw EDirectoryNotFoundException(QStringLiteral("The directory \"%1\" was not found").arg(path));
    QByteArray prefix = pattern.toUtf8();
    // Only one trailing "*" is removed: "*" gives an empty prefix that matches everything, and
    // "a**" keeps "a*" as literal text.
    if (prefix.endsWith('*'))
        prefix.chop(1);
    QStringList result;
    Walk(root, prefix, option == soAllDirectories, result);
    return result;
}
