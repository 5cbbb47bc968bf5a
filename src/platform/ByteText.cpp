#include "platform/ByteText.h"

#include <cstring>

namespace {

constexpr char16_t EscapeBase = 0xDC00;

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0
// when the byte at p starts none. The second byte's range rules out overlong
// forms, encoded surrogates and code points above U+10FFFF.
int SequenceLength(const uint8_t* p, qsizetype n)
{
    const uint8_t lead = p[0];
    int length;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (!IsContinuation(p[i]))
            return 0;
    }
    return length;
}

}  // namespace

QChar EscapedByte(uint8_t byte)
{
    return QChar(char16_t(EscapeBase + byte));
}

int ByteOfEscape(QChar c)
{
    const char16_t u = c.unicode();
    return u >= EscapeBase + 0x80 && u <= EscapeBase + 0xFF ? int(u - EscapeBase) : -1;
}

QString DecodeUtf8Keeping(QByteArrayView bytes)
{
    // Never more characters than bytes: a four-byte sequence gives two.
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    char16_t* const begin = out;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        // Settings files are mostly ASCII: take eight such bytes at a time.
        uint64_t word;
        if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0)) {
            for (int i = 0; i < 8; ++i)
                *out++ = p[i];
            p += 8;
            continue;
        }
        if (*p < 0x80) {
            *out++ = *p++;
            continue;
        }
        const int length = SequenceLength(p, end - p);
        if (length == 0) {
            *out++ = EscapedByte(*p++).unicode();
            continue;
        }
        char32_t cp = *p & (0x7F >> length);
        for (int i = 1; i < length; ++i)
            cp = cp << 6 | (p[i] & 0x3F);
        p += length;
        if (cp >= 0x10000) {
            *out++ = QChar::highSurrogate(cp);
            *out++ = QChar::lowSurrogate(cp);
        } else {
            *out++ = char16_t(cp);
        }
    }
    text.truncate(out - begin);
    return text;
}

namespace {

// One character of text from position i on: the code point it encodes, or a
// byte of its own (an escape) as -1 - byte; i moves past it. A lone
// surrogate that is no escape gives U+FFFD and clears exact.
long long NextUnit(QStringView text, qsizetype& i, bool& exact)
{
    const char16_t u = text[i++].unicode();
    if (u < 0x80 || !QChar::isSurrogate(u))
        return u;
    if (QChar::isHighSurrogate(u) && i < text.size() && text[i].isLowSurrogate())
        return QChar::surrogateToUcs4(u, text[i++].unicode());
    if (const int byte = ByteOfEscape(QChar(u)); byte >= 0)
        return -1 - byte;
    exact = false;
    return QChar::ReplacementCharacter;
}

int EncodedLength(long long unit)
{
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit < 0x10000 ? 3 : 4;
}

}  // namespace

QByteArray EncodeUtf8Keeping(QStringView text, bool* exact)
{
    // Measured first, so that a long text is not copied as it grows.
    bool allExact = true;
    qsizetype length = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        if (text[i].unicode() < 0x80) {
            ++length;
            ++i;
            continue;
        }
        length += EncodedLength(NextUnit(text, i, allExact));
    }
    if (exact)
        *exact = allExact;

    QByteArray bytes(length, Qt::Uninitialized);
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    for (qsizetype i = 0; i < size;) {
        if (const char16_t u = text[i].unicode(); u < 0x80) {
            *out++ = uint8_t(u);
            ++i;
            continue;
        }
        const long long unit = NextUnit(text, i, allExact);
        if (unit < 0) {
            *out++ = uint8_t(-1 - unit);
            continue;
        }
        const auto cp = char32_t(unit);
        switch (EncodedLength(unit)) {
        case 1:
            *out++ = uint8_t(cp);
            break;
        case 2:
            *out++ = uint8_t(0xC0 | cp >> 6);
            *out++ = uint8_t(0x80 | (cp & 0x3F));
            break;
        case 3:
            *out++ = uint8_t(0xE0 | cp >> 12);
            *out++ = uint8_t(0x80 | (cp >> 6 & 0x3F));
            *out++ = uint8_t(0x80 | (cp & 0x3F));
            break;
        default:
            *out++ = uint8_t(0xF0 | cp >> 18);
            *out++ = uint8_t(0x80 | (cp >> 12 & 0x3F));
            *out++ = uint8_t(0x80 | (cp >> 6 & 0x3F));
            *out++ = uint8_t(0x80 | (cp & 0x3F));
            break;
        }
    }
    return bytes;
}

std::optional<QByteArray> NativeBytes(QStringView path)
{
    bool exact = true;
    QByteArray bytes = EncodeUtf8Keeping(path, &exact);
    if (!exact)
        return std::nullopt;
    return bytes;
}

QString NativeText(QByteArrayView bytes)
{
    return DecodeUtf8Keeping(bytes);
}
