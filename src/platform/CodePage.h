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

// Every byte is accounted for: 0x00 to 0x7F keep their codes, a character of
// the code page is decoded by its table, and a byte that the table leaves
// undefined or that starts a cut-off double-byte character becomes
// U+DC80 to U+DCFF, so the byte it came from is never lost.
QString DecodeAnsi(const QByteArray& bytes, int codePage);
QString DecodeAnsi(const QByteArray& bytes);

// The byte that the first character of decoded text came from; -1 for an
// empty text.
int AnsiByteOf(const QString& text, int codePage);
int AnsiByteOf(const QString& text);
