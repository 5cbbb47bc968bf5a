// The waits of the main window (Delay, uDelay), the tick counter they rest
// on, the poll of the serial port into RxText, and the code page that decodes
// what the poll reads.
//
// Durations are medians of a few runs where that is possible; lower bounds
// are strict, upper bounds loose, since the machine is shared and noisy.

#include "support/Pty.h"
#include "support/Window.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Ticks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>
#include <thread>
#include <type_traits>
#include <vector>

// Readable failure output for texts.
[[maybe_unused]] static void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << "\" (" << text.size() << " chars:";
    for (const QChar c : text)
        *os << " U+" << std::hex << int(c.unicode()) << std::dec;
    *os << ')';
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Added to an upper bound: other work on the machine may delay us.
constexpr double kSlackMs = 40;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double TimeMs(const std::function<void()>& body)
{
    const auto start = Clock::now();
    body();
    return MsSince(start);
}

// Each run's duration, so that a lower bound can hold for every run.
std::vector<double> TimeRuns(int runs, const std::function<void()>& body)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i)
        ms.push_back(TimeMs(body));
    return ms;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Min(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

// Runs body when the event loop next handles events.
void Queue(std::function<void()> body)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(body), Qt::QueuedConnection);
}

double ProcessCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The counter as if no offset were set.
uint32_t RawTicks()
{
    SetTickOffset(0);
    return GetTickCount();
}

// Restores the unshifted counter whatever the test does.
struct TickOffsetGuard {
    ~TickOffsetGuard() { SetTickOffset(0); }
};

class Waits : public ::testing::Test {
protected:
    WindowFixture f;
    TForm4& w = f.Create();
    TickOffsetGuard guard;
};

// --- Delay -------------------------------------------------------------------

TEST_F(Waits, DelayZeroRunsExactlyOnePassOfEventHandling)
{
    bool first = false;
    bool second = false;
    Queue([&] {
        first = true;
        Queue([&] { second = true; });  // posted during the pass: for the next one
    });
    w.Delay(0);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    w.Delay(0);
    EXPECT_TRUE(second);

    const double idle = Median(TimeRuns(5, [&] { w.Delay(0); }));
    EXPECT_LE(idle, 1 + kSlackMs);
}

TEST_F(Waits, DelayLastsItsLengthWhenIdle)
{
    for (const uint32_t num : {1u, 10u, 50u}) {
        const std::vector<double> runs = TimeRuns(5, [&] { w.Delay(num); });
        EXPECT_GE(Min(runs), double(num) - 1) << "Delay " << num;
        EXPECT_LE(Median(runs), double(num) + kSlackMs) << "Delay " << num;
    }
}

TEST_F(Waits, DelayAcrossTheWrapOfTheCounterLastsAsLong)
{
    // The counter is set this many milliseconds before its wrap to 0.
    for (const uint32_t beforeWrap : {1u, 5u, 15u}) {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) {
            SetTickOffset(uint32_t(0) - RawTicks() - beforeWrap);
            runs.push_back(TimeMs([&] { w.Delay(20); }));
            EXPECT_LT(GetTickCount(), 1000u) << "the counter did not wrap during the wait";
        }
        EXPECT_GE(Min(runs), 19) << beforeWrap << " ms before the wrap";
        EXPECT_LE(Median(runs), 20 + kSlackMs) << beforeWrap << " ms before the wrap";
    }
}

TEST_F(Waits, DelayReturnsAfterAHandlerThatOutlastsIt)
{
    struct Case {
        int handlerAtMs;
        int handlerMs;
        uint32_t delay;
        double expectMs;  // the later of the wait's end and the handler's
    };
    const Case cases[] = {
        {20, 300, 100, 320},  // a long handler delays the return to its own end
        {20, 30, 100, 100},   // a short one leaves the wait's length as it is
    };
    for (const Case& c : cases) {
        bool ran = false;
        const double ms = TimeMs([&] {
            QTimer::singleShot(c.handlerAtMs, Qt::PreciseTimer, QCoreApplication::instance(), [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.handlerMs));
                ran = true;
            });
            w.Delay(c.delay);
        });
        EXPECT_TRUE(ran) << "handler of " << c.handlerMs << " ms";
        EXPECT_GE(ms, c.expectMs - 1) << "handler of " << c.handlerMs << " ms";
        EXPECT_LE(ms, c.expectMs + kSlackMs) << "handler of " << c.handlerMs << " ms";
    }
}

TEST_F(Waits, WindowStaysLiveDuringDelay)
{
    ASSERT_FALSE(w.CheckBox1->isChecked());
    WindowFixture::ClickLater(w.CheckBox1);
    w.Delay(50);
    EXPECT_TRUE(w.CheckBox1->isChecked());

    // A click that comes in the middle of the wait, not only at its start.
    QTimer::singleShot(20, w.CheckBox1, [this] { WindowFixture::Click(w.CheckBox1); });
    w.Delay(80);
    EXPECT_FALSE(w.CheckBox1->isChecked());
}

TEST_F(Waits, DelayDoesNotSpinACore)
{
    const double cpu0 = ProcessCpuMs();
    const double wall = TimeMs([&] { w.Delay(500); });
    const double cpu = ProcessCpuMs() - cpu0;
    EXPECT_GE(wall, 499);
    EXPECT_LT(cpu, 0.5 * wall) << "CPU " << cpu << " ms over " << wall << " ms of waiting";
}

// --- uDelay ------------------------------------------------------------------

TEST_F(Waits, UDelayHandlesNoEvents)
{
    bool ran = false;
    Queue([&] { ran = true; });
    EXPECT_LE(Median(TimeRuns(5, [&] { w.uDelay(0); })), kSlackMs);
    w.uDelay(500);
    EXPECT_FALSE(ran) << "uDelay handled an event";
    w.Delay(0);
    EXPECT_TRUE(ran) << "the event stayed pending for the next pass";
}

TEST_F(Waits, UDelayIterationsAreReallyPerformed)
{
    // 16 million dependent counter updates cannot take less than a millisecond
    // on any processor; a loop that optimisation removed takes nothing.
    EXPECT_GE(TimeMs([&] { w.uDelay(4000); }), 1.0);
}

// --- The tick counter --------------------------------------------------------

TEST(TickCounter, UnsignedThirtyTwoBitMillisecondsOfTheMonotonicClock)
{
    static_assert(std::is_same_v<decltype(GetTickCount()), uint32_t>);
    TickOffsetGuard guard;
    SetTickOffset(0);

    // The monotonic clock's milliseconds, low 32 bits, read between two ticks.
    const uint32_t before = GetTickCount();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint32_t clockMs = uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
    const uint32_t after = GetTickCount();
    EXPECT_LE(uint32_t(clockMs - before), uint32_t(after - before));

    // Never goes back, and advances with the clock.
    const uint32_t first = GetTickCount();
    const auto start = Clock::now();
    uint32_t last = first;
    bool more = true;
    while (more) {
        more = Clock::now() - start < 50ms;
        const uint32_t now = GetTickCount();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_GE(last - first, 49u);
    EXPECT_LE(double(last - first), 50 + kSlackMs);
}

// --- Polling the port --------------------------------------------------------

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int v : values)
        bytes.append(char(v));
    return bytes;
}

QString Chars(std::initializer_list<char16_t> codes)
{
    QString text;
    for (const char16_t c : codes)
        text.append(QChar(c));
    return text;
}

bool SingleByteCodePage(int codePage)
{
    return codePage != 932 && codePage != 936 && codePage != 949 && codePage != 950;
}

class Polling : public ::testing::Test {
protected:
    void SetUp() override
    {
        w.XComPort1->DeviceName = pty.SlavePath();
        w.XComPort1->SetActive(true);
        RxText.clear();
    }

    // Sends bytes as the controller and waits until they are waiting on the
    // port, so that one poll takes them all.
    void Send(const QByteArray& bytes)
    {
        const int waiting = w.XComPort1->InputCount();
        pty.Write(bytes);
        const auto start = Clock::now();
        while (w.XComPort1->InputCount() < waiting + bytes.size()) {
            ASSERT_LT(MsSince(start), 2000) << "the bytes did not arrive";
            std::this_thread::sleep_for(1ms);
        }
    }

    Pty pty;
    WindowFixture f;
    TForm4& w = f.Create();
};

TEST_F(Polling, NothingWaitingLeavesRxTextUnchanged)
{
    w.ComPort1RxChar(nullptr);
    EXPECT_TRUE(RxText.isEmpty());
    RxText = QStringLiteral("prior");
    w.ComPort1RxChar(nullptr);
    EXPECT_EQ(RxText, QStringLiteral("prior"));
}

TEST_F(Polling, AppendsEveryWaitingByteAsOneCharacter)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {"reset answer", QByteArrayLiteral("Resetting...\r\n"), QStringLiteral("Resetting...\r\n")},
        {"NAK, ACK", Bytes({0x15, 0x06}), Chars({21, 6})},
        {"a zero byte", Bytes({'A', 0x00, 'B'}), Chars({u'A', 0, u'B'})},
    };
    for (const Case& c : cases) {
        RxText = QStringLiteral("prior");
        Send(c.bytes);
        w.ComPort1RxChar(nullptr);
        EXPECT_EQ(RxText, QStringLiteral("prior") + c.text) << c.what;
        EXPECT_EQ(RxText.size(), 5 + c.bytes.size()) << c.what;
        w.ComPort1RxChar(nullptr);
        EXPECT_EQ(RxText.size(), 5 + c.bytes.size()) << c.what << ": read twice";
    }
}

TEST_F(Polling, BytesSplitOverTwoPollsGiveTheSameText)
{
    if (!SingleByteCodePage(SystemCodePage()))
        GTEST_SKIP() << "the locale's code page has double-byte characters";
    const QByteArray head = Bytes({'R', 'e', 0xE9, 0x80, 0x00});
    const QByteArray tail = Bytes({'t', 0xC3, 0xA9, 0x15});

    Send(head + tail);
    w.ComPort1RxChar(nullptr);
    const QString once = RxText;
    EXPECT_EQ(once.size(), head.size() + tail.size()) << "one character per byte, never UTF-8";
    EXPECT_EQ(once, DecodeAnsi(head + tail, SystemCodePage()));

    RxText.clear();
    Send(head);
    w.ComPort1RxChar(nullptr);
    Send(tail);
    w.ComPort1RxChar(nullptr);
    EXPECT_EQ(RxText, once);
}

TEST_F(Polling, ClosedPortRaisesAndLeavesRxTextUnchanged)
{
    Send(QByteArrayLiteral("late"));
    w.XComPort1->SetActive(false);
    RxText = QStringLiteral("prior");
    try {
        w.ComPort1RxChar(nullptr);
        ADD_FAILURE() << "no error on a closed port";
    } catch (const EComError& error) {
        EXPECT_EQ(error.ErrorCode, 0);
        EXPECT_EQ(error.Message, QStringLiteral("Can't perform this operation on a closed port"));
    }
    EXPECT_EQ(RxText, QStringLiteral("prior"));
}

// --- The code page -----------------------------------------------------------

TEST(CodePage, FromTheLanguageOfTheLocale)
{
    const std::pair<const char*, int> cases[] = {
        {"en_US.UTF-8", 1252}, {"de_DE", 1252},       {"C", 1252},        {"POSIX", 1252},   {"C.UTF-8", 1252},
        {"", 1252},            {"fr_FR@euro", 1252},  {"ru_RU.UTF-8", 1251}, {"pl_PL", 1250}, {"cs", 1250},
        {"el_GR", 1253},       {"tr_TR", 1254},       {"he_IL", 1255},    {"ar_EG", 1256},   {"lt_LT", 1257},
        {"vi_VN", 1258},       {"th_TH", 874},        {"ja_JP", 932},     {"ko_KR", 949},    {"zh_CN", 936},
        {"zh_TW", 950},
    };
    for (const auto& [locale, codePage] : cases)
        EXPECT_EQ(CodePageForLocale(QString::fromLatin1(locale)), codePage) << '"' << locale << '"';
}

struct Environment {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    int codePage;
};

// In a process that has not chosen its code page yet: sets the variables,
// lets it choose, and exits with 0 when the choice is the expected one.
[[noreturn]] void ExitChoosingCodePage(const Environment& e)
{
    const std::pair<const char*, const char*> variables[] = {{"LC_ALL", e.lcAll}, {"LC_CTYPE", e.lcCtype}, {"LANG", e.lang}};
    for (const auto& [name, value] : variables) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    const int chosen = SystemCodePage();
    std::fprintf(stderr, "code page %d\n", chosen);
    std::exit(chosen == e.codePage ? 0 : 1);
}

// The process's code page is chosen once, so each choice needs a process of
// its own: a re-executed copy of this program.
TEST(CodePage, ProcessTakesTheFirstSetOfLcAllLcCtypeLang)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Environment cases[] = {
        {"ru_RU.UTF-8", "pl_PL.UTF-8", "el_GR.UTF-8", 1251},
        {"", "pl_PL.UTF-8", "el_GR.UTF-8", 1250},  // an empty variable counts as unset
        {nullptr, nullptr, "el_GR.UTF-8", 1253},
        {nullptr, nullptr, nullptr, 1252},
    };
    for (const Environment& c : cases)
        EXPECT_EXIT(ExitChoosingCodePage(c), ::testing::ExitedWithCode(0), "") << "expected " << c.codePage;
}

TEST(CodePage, DecodesByTheTableOfTheCodePage)
{
    struct Case {
        int codePage;
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {1252, Bytes({0x80}), Chars({0x20AC})},
        {1252, Bytes({0xE9}), Chars({0x00E9})},
        {1252, Bytes({0xC3, 0xA9}), Chars({0x00C3, 0x00A9})},  // never UTF-8
        {1251, Bytes({0xE9}), Chars({0x0439})},
        {1250, Bytes({0xB9}), Chars({0x0105})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeAnsi(c.bytes, c.codePage), c.text) << c.codePage << " " << c.bytes.toHex(' ').toStdString();
    EXPECT_EQ(DecodeAnsi(Bytes({0x80}), 1252).at(0).unicode() & 0xFF, 172);

    QByteArray upper;
    QString latin1;
    for (int b = 0xA0; b <= 0xFF; ++b) {
        upper.append(char(b));
        latin1.append(QChar(b));
    }
    EXPECT_EQ(DecodeAnsi(upper, 1252), latin1);
}

// A reply byte must be known from its character: no byte but 0x06 may look
// like ACK, and the byte itself can be told, under every code page, also
// when the table leaves it undefined or a double-byte character is cut off.
TEST(CodePage, EveryByteCanBeToldFromItsCharacter)
{
    const QByteArray followers[] = {QByteArray(), Bytes({0x06}), Bytes({0x40}), Bytes({0xA1}), Bytes({0xFF})};
    for (const int codePage : {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
        for (int b = 0; b <= 0xFF; ++b) {
            for (const QByteArray& next : followers) {
                const QByteArray bytes = QByteArray(1, char(b)) + next;
                const QString text = DecodeAnsi(bytes, codePage);
                ASSERT_FALSE(text.isEmpty()) << codePage << " " << bytes.toHex(' ').toStdString();
                EXPECT_EQ(AnsiByteOf(text, codePage), b) << codePage << " " << bytes.toHex(' ').toStdString();
                EXPECT_EQ(text[0] == QChar(0x06), b == 0x06) << codePage << " " << bytes.toHex(' ').toStdString();
            }
        }
    }
    EXPECT_EQ(AnsiByteOf(QString(), 1252), -1);

    // Double-byte characters stay whole.
    const QString hiragana = DecodeAnsi(Bytes({0x82, 0xA0, 0x06}), 932);
    EXPECT_EQ(hiragana, Chars({0x3042, 0x06}));
    EXPECT_EQ(AnsiByteOf(hiragana, 932), 0x82);
}

TEST(CodePage, AsciiKeepsItsCodesUnderEveryCodePage)
{
    QByteArray ascii;
    QString same;
    for (int b = 0; b < 0x80; ++b) {
        ascii.append(char(b));
        same.append(QChar(b));
    }
    for (const int codePage : {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258})
        EXPECT_EQ(DecodeAnsi(ascii, codePage), same) << "code page " << codePage;
}

}  // namespace
