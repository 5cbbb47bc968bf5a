#include "platform/CodePage.h"

#include <QStringDecoder>
#include <QStringList>

#include <cstdlib>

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

QString DecodeAnsi(const QByteArray& bytes, int codePage)
{
    // A fresh decoder per call: every poll is decoded on its own.
    const QByteArray name = "windows-" + QByteArray::number(codePage);
    QStringDecoder decoder(name.constData());
    if (!decoder.isValid())
        return QString::fromLatin1(bytes);
    QString text = decoder.decode(bytes);
    if (codePage == 932) {
        // ICU's table for 932 swaps three control codes (0x1A, 0x1C, 0x7F);
        // ASCII bytes must keep their codes. None of them occurs inside a
        // double-byte character, so swapping back is exact.
        for (QChar& c : text) {
            switch (c.unicode()) {
            case 0x1C: c = QChar(0x1A); break;
            case 0x7F: c = QChar(0x1C); break;
            case 0x1A: c = QChar(0x7F); break;
            default: break;
            }
        }
    }
    return text;
}

QString DecodeAnsi(const QByteArray& bytes)
{
    return DecodeAnsi(bytes, SystemCodePage());
}
