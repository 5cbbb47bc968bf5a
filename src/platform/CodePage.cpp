#include "platform/CodePage.h"

#include "platform/ByteText.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <optional>

int CodePageForLocale(const QString& locale)
{
    // "ll_CC.charset@modifier": the language, and the country where it matters.
    QString name = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QString language = name.section(QLatin1Char('_'), 0, 0).toLower();
    const QString country = name.section(QLatin1Char('_'), 1, 1).toUpper();

    struct Mapping {
        const char* languages;
        int codePage;
    };
    static const Mapping table[] = {
        {"th", 874},
        {"ja", 932},
        {"ko", 949},
        {"cs hu pl ro sk sl hr sq bs", 1250},
        {"ru uk be bg mk sr kk ky tt mn", 1251},
        {"el", 1253},
        {"tr az uz", 1254},
        {"he iw yi", 1255},
        {"ar fa ur", 1256},
        {"et lv lt", 1257},
        {"vi", 1258},
    };
    if (language == QLatin1String("zh"))
        return (country == QLatin1String("TW") || country == QLatin1String("HK") || country == QLatin1String("MO")) ? 950 : 936;
    for (const Mapping& m : table) {
        if (QString::fromLatin1(m.languages).split(QLatin1Char(' ')).contains(language))
            return m.codePage;
    }
    return 1252;
}

int SystemCodePage()
{
    static const int codePage = [] {
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value && *value)
                return CodePageForLocale(QString::fromLocal8Bit(value));
        }
        return 1252;
    }();
    return codePage;
}

namespace {

bool DoubleByte(int codePage)
{
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

QByteArray ConverterName(int codePage)
{
    return "windows-" + QByteArray::number(codePage);
}

// One character of the code page from exactly these bytes, or nothing. The
// character must encode back to the same bytes: the converter's substitutes
// for bytes it cannot map (U+FFFD, SUB) never count as characters.
std::optional<QString> DecodeCharacter(QByteArrayView unit, int codePage)
{
    const QByteArray name = ConverterName(codePage);
    QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    const QString text = decoder.decode(unit);
    const bool one = text.size() == 1 || (text.size() == 2 && text[0].isHighSurrogate() && text[1].isLowSurrogate());
    if (decoder.hasError() || !one)
        return std::nullopt;
    QStringEncoder encoder(name.constData(), QStringConverter::Flag::Stateless);
    const QByteArray back = encoder.encode(text);
    if (back != unit || encoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace

QString DecodeAnsi(const QByteArray& bytes, int codePage)
{
    // Each poll is decoded on its own, byte by byte, so that a reply byte
    // can always be told from the character it became.
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = uint8_t(bytes[i]);
        if (byte < 0x80) {
            text.append(QChar(byte));
            continue;
        }
        if (DoubleByte(codePage) && i + 1 < bytes.size()) {
            if (const auto pair = DecodeCharacter(QByteArrayView(bytes).sliced(i, 2), codePage)) {
                text.append(*pair);
                ++i;
                continue;
            }
        }
        if (const auto single = DecodeCharacter(QByteArrayView(bytes).sliced(i, 1), codePage))
            text.append(*single);
        else
            text.append(EscapedByte(byte));
    }
    return text;
}

QString DecodeAnsi(const QByteArray& bytes)
{
    return DecodeAnsi(bytes, SystemCodePage());
}

int AnsiByteOf(const QString& text, int codePage)
{
    if (text.isEmpty())
        return -1;
    const char16_t first = text[0].unicode();
    if (first < 0x80)
        return first;
    if (const int byte = ByteOfEscape(text[0]); byte >= 0)
        return byte;
    // Any other character came from the code page's table, which gives it
    // back its bytes.
    const qsizetype length = text[0].isHighSurrogate() && text.size() > 1 ? 2 : 1;
    QStringEncoder encoder(ConverterName(codePage).constData(), QStringConverter::Flag::Stateless);
    const QByteArray bytes = encoder.encode(QStringView(text).left(length));
    return bytes.isEmpty() || encoder.hasError() ? -1 : uint8_t(bytes[0]);
}

int AnsiByteOf(const QString& text)
{
    return AnsiByteOf(text, SystemCodePage());
}
