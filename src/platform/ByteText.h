#pragma once
// Text that keeps every byte it was decoded from. A byte that is no part of a
// character is held as U+DC80..U+DCFF: a lone low surrogate, which no valid
// text contains, so the byte can always be told apart and given back.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// The character that stands for byte 0x80..0xFF.
QChar EscapedByte(uint8_t byte);

// The byte that c stands for, or -1 when c is no escaped byte.
int ByteOfEscape(QChar c);

// UTF-8 where the bytes form valid sequences; every other byte (a stray
// continuation byte, a cut-off or overlong sequence, an encoded surrogate,
// 0xF5..0xFF) becomes its escape.
QString DecodeUtf8Keeping(QByteArrayView bytes);

// The inverse: characters as UTF-8, escapes as their bytes, so that
// EncodeUtf8Keeping(DecodeUtf8Keeping(b)) == b for all bytes b. A lone
// surrogate that is no escape has no bytes; it is written as U+FFFD and
// *exact, when given, is set false.
QByteArray EncodeUtf8Keeping(QStringView text, bool* exact = nullptr);

// The bytes of a file or device path: std::nullopt when the text holds a
// character that no bytes give back.
std::optional<QByteArray> NativeBytes(QStringView path);

// Text of a path or other bytes that the system gives.
QString NativeText(QByteArrayView bytes);
