#pragma once
// 8-bit text from the serial line decoded by the system's code page, which is
// chosen once from the language of the user's locale and is never UTF-8.

#include <QByteArray>
#include <QString>

// The Windows code page for a locale name such as "de_DE.UTF-8".
int CodePageForLocale(const QString& locale);

// The code page of this process: from LC_ALL, LC_CTYPE or LANG, whichever is
// set first, chosen at the first call and kept for the run.
int SystemCodePage();

QString DecodeAnsi(const QByteArray& bytes, int codePage);
QString DecodeAnsi(const QByteArray& bytes);
