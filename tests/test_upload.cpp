// The upload through the real window against a simulated controller: the
// bytes on the line, every state of the log box, the progress bar, and the
// waits where their pacing is the protocol; the handshake variants, block
// errors, one upload at a time, Close during an upload and serial errors.

#include "support/Controller.h"
#include "support/Pty.h"
#include "support/Window.h"

#include "platform/CodePage.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

// Readable failure output for the log's lines.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = Controller::Kind;
using Item = Controller::Item;
using ResetAnswer = Controller::ResetAnswer;
using StartAnswer = Controller::StartAnswer;
using BlockAnswer = Controller::BlockAnswer;

// Each reset try writes this request once, so expected streams repeat it once per try, and a block
// error ends with one more copy.
const QByteArray ResetRequest = QByteArrayLiteral("#100\r");
// One copy goes out per start-byte poll, so a controller that answers the Nth poll leaves N copies
// on the line; the Handshake table relies on this.
const QByteArray StartByte = QByteArrayLiteral("\x7B");
// Goes out only after every frame is acknowledged; streams for block errors, a vanished device and
// a close before saving end without it.
const QByteArray EndOfTransfer = QByteArrayLiteral("\x04");
// Rig::Load creates the image file under this name, and the log's "Used file - " line and the
// AFileName check end with it.
const QString FileName = QStringLiteral("pump.bin");
// The second line after any error line; ExpectedLog::Error shows it one state after the error line
// itself.
const QString Advice = QStringLiteral(
    "\rThere is problem with Device firmware upload. Please use \"Rescue mode\" check option, than push Update button "
    "and push Reset switch on device to optional rescue upload process.");

// Truncates to whole milliseconds so the timing bounds compare as integers; 999.9 ms counts as
// 999, which is why lower bounds sit a little under the waits.
long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<milliseconds>(d).count();
}

// An image whose bytes run through all values, the protocol's own among them.
QByteArray Image(int size)
{
    // No zero fill is needed, since the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // The i / 256 term shifts the pattern every 256 bytes so that later blocks do not repeat
    // earlier ones: i = 0 gives 11, i = 1 gives 48, and i = 256 gives 12 instead of 11.
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 37 + 11 + i / 256) & 0xFF);
    return bytes;
}

// The image as the blocks carry it: 0x1A up to the end of the last block, a
// whole block of it when the size is a multiple of 128.
QByteArray Padded(const QByteArray& image)
{
    // 100 bytes gain 28 fill bytes to reach 128; 128 bytes gain a full 128 to reach 256, which is
    // why PadImage's case {128, 2} expects two blocks; an empty image becomes one block of fill.
    return image + QByteArray(128 - image.size() % 128, '\x1A');
}

int BlockCountOf(const QByteArray& image)
{
    // The padded size is always a multiple of 128, so the division is exact; 300 bytes pad to 384,
    // which is 3 blocks.
    return int(Padded(image).size() / 128);
}

// SOH, number, complement, 128 data bytes, low 8 bits of their sum.
QByteArray Frame(const QByteArray& padded, int blockIdx)
{
    // blockIdx counts from 1 without limit, while the number on the wire wraps: index 256 sends 0
    // and index 257 sends 1, as NumbersWrapAfter255 checks.
    const int number = blockIdx % 256;
    // Block 1 takes bytes 0 to 127 of the padded image, block 2 bytes 128 to 255, and so on.
    const QByteArray data = padded.mid(qsizetype(blockIdx - 1) * 128, 128);
    // The sum of 128 unsigned bytes is at most 32640, so an int holds it, and % 256 keeps its low
    // 8 bits.
    int sum = 0;
    for (const char b : data)
        sum += static_cast<uint8_t>(b);
    QByteArray frame;
    // Each frame is 132 bytes; the complement of number 0 is 255 and that of 255 is 0.
    frame.append('\x01').append(char(number)).append(char(255 - number)).append(data).append(char(sum % 256));
    return frame;
}

// Builds blocks first to last inclusive, counted from 1, padding the image once for all of them.
QByteArray Frames(const QByteArray& image, int first, int last)
{
    const QByteArray padded = Padded(image);
    QByteArray frames;
    for (int k = first; k <= last; ++k)
        frames += Frame(padded, k);
    return frames;
}

// On a mismatch, reports the first differing offset and 24 bytes of each stream, starting up to 8
// bytes before that offset and never before 0.
testing::AssertionResult SameBytes(const QByteArray& actual, const QByteArray& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    // When one stream is a prefix of the other, `at` stops at the shorter length, so a truncated
    // stream reports its own size as the offset.
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const qsizetype from = std::max<qsizetype>(0, at - 8);
    return testing::AssertionFailure() << "the streams differ at offset " << at << " (" << actual.size() << " bytes sent, "
                                       << expected.size() << " expected)\n  sent:     ..." << actual.mid(from, 24).toHex(' ').toStdString()
                                       << "\n  expected: ..." << expected.mid(from, 24).toHex(' ').toStdString();
}

// Every state the log box passes through, with the progress bar's value and
// the time at that moment.
class LogRecorder {
public:
    // A snapshot of the log box: its lines, the progress bar's value and the time, all taken in
    // the same textChanged call.
    struct State {
        QStringList Lines;
        double Progress;
        Clock::time_point At;
    };

    explicit LogRecorder(TForm4& w)
    {
        // FContext is the connection's context object, so the lambda that captures `this` cannot
        // run once the recorder is destroyed.
        QObject::connect(w.Memo1, &QPlainTextEdit::textChanged, &FContext, [this, &w] {
            const QStringList lines = w.Memo1->Lines()->Items();
            // Repeats of the same text are dropped, the same rule ExpectedLog::Show keeps, so the
            // two lists compare state by state.
            if (States.empty() || States.back().Lines != lines)
                States.push_back({lines, w.ProgressBar1->Value(), Clock::now()});
        });
    }

    // Only the lines, without progress or time, so the result compares directly with
    // ExpectedLog::States.
    std::vector<QStringList> Lines() const
    {
        std::vector<QStringList> lines;
        for (const State& s : States)
            lines.push_back(s.Lines);
        return lines;
    }

    // The first state whose lines are these; the test fails without one.
    const State& At(const QStringList& lines) const
    {
        // Returns the earliest match, so a state that appears again later gives the time of its
        // first appearance.
        const auto found = std::find_if(States.begin(), States.end(), [&](const State& s) { return s.Lines == lines; });
        if (found == States.end()) {
            ADD_FAILURE() << "the log never showed " << testing::PrintToString(lines);
            // After recording the failure, it hands back a default-constructed state so the caller
            // can go on; that state has no lines and a zero time point.
            static const State none{};
            return none;
        }
        return *found;
    }

    // Public so that tests can read the progress and time of every state.
    std::vector<State> States;

private:
    QObject FContext;  // ends the connection with the recorder
};

// The four lines shown once the reset is answered, or at once in rescue mode;
// ExpectedLog::Announce adds them one line per state.
QStringList Announced()
{
    return {QStringLiteral("Device resetted"), QStringLiteral("firmware update in progress..."),
            QStringLiteral("Used file - ") + FileName, QStringLiteral("Please wait...")};
}

// The whole log while blocks go out; the count is in whole padded blocks, so a 300-byte image ends
// at "Write: 384 bytes".
QStringList Written(int blockIdx)
{
    return Announced() << QString() << QStringLiteral("Write: %1 bytes").arg(blockIdx * 128);
}

// The line after "OK" when no block goes out.
QString TooSmall(int size)
{
    return QStringLiteral("Firmware file too small (%1 bytes), nothing written to Device.").arg(size);
}
// Shown after "OK" when the image is over ten bytes but neither a NAK nor rescue mode lets the
// blocks start; see Handshake's choice between this line and TooSmall.
const QString NoAnswer = QStringLiteral(
    "No answer from Device, nothing written. Please use \"Rescue mode\" check option, then push Update button and push "
    "Reset switch on device.");

// Number on the wire, then index, then reply code; a NAK at the 257th block gives "1 257 21".
QString ErrorLine(int blockNo, int blockIdx, int code)
{
    return QStringLiteral("%1 %2 %3 CRC ERROR").arg(blockNo).arg(blockIdx).arg(code);
}

// The log's states as an upload should show them, built phase by phase.
class ExpectedLog {
public:
    // The log is cleared, then the request line naming the device, then one more dot per try; five
    // tries make five dotted states. Show({}) adds nothing when the log is already empty.
    ExpectedLog& Reset(const QString& device, int tries)
    {
        Show({});
        const QString line = QStringLiteral("Sending RESET request to communication port... ") + device;
        Show({line});
        for (int i = 1; i <= tries; ++i)
            Show({line + QString(i, QLatin1Char('.'))});
        return *this;
    }
    // The log is cleared again, then each announced line is its own state.
    ExpectedLog& Announce()
    {
        Show({});
        QStringList lines;
        for (const QString& line : Announced())
            Show(lines << line);
        return *this;
    }
    // Each dot joins the last line. Handshake passes the answered start byte plus the NAK passes;
    // the happy path passes 2.
    ExpectedLog& Dots(int count)
    {
        for (int i = 0; i < count; ++i)
            Append(QStringLiteral("."));
        return *this;
    }
    // Joins "OK" to the line that carries the dots.
    ExpectedLog& Ok() { return Append(QStringLiteral("OK")); }
    // Adds a new line below the current state's lines, leaving those lines as they are.
    ExpectedLog& Line(const QString& line)
    {
        QStringList lines = States.back();
        Show(lines << line);
        return *this;
    }
    // Each state is the whole log, so the first block's state also drops the dots and "OK" that
    // were joined to "Please wait...".
    ExpectedLog& Blocks(int first, int last)
    {
        for (int k = first; k <= last; ++k)
            Show(Written(k));
        return *this;
    }
    // The log is cleared, then "Saving configuration...", two empty lines and "Firmware updated",
    // each as its own state.
    ExpectedLog& Finish()
    {
        Show({});
        QStringList lines;
        for (const QString& line : {QStringLiteral("Saving configuration..."), QString(), QString(), QStringLiteral("Firmware updated")})
            Show(lines << line);
        return *this;
    }
    // The log is cleared, then the error line, then the advice under it.
    ExpectedLog& Error(const QString& line)
    {
        Show({});
        Show({line});
        Show({line, Advice});
        return *this;
    }

    // Public so that tests can compare it with LogRecorder::Lines.
    std::vector<QStringList> States;

private:
    // Needs a state with at least one line, so call it only after Reset, Announce, Line or Blocks.
    ExpectedLog& Append(const QString& text)
    {
        QStringList lines = States.back();
        lines.back() += text;
        Show(lines);
        return *this;
    }
    // Equal consecutive states are kept once, as in LogRecorder.
    void Show(const QStringList& lines)
    {
        if (States.empty() || States.back() != lines)
            States.push_back(lines);
    }
};

// The window with its port on a pty that a controller plays.
class Rig {
public:
    // Creates a pty at once, so every test has a device path before its first Play.
    Rig() { Replug(); }

    // A new device in place of the old one, under a new path.
    void Replug()
    {
        // The controller is built on *pty, so it is released before that pty is replaced.
        c.reset();
        pty = std::make_unique<Pty>();
        // The window opens the new slave path on its next upload.
        w.XComPort1->DeviceName = pty->SlavePath();
    }
    void Play(Controller::Script script)
    {
        c.reset();  // one reader on the line at a time
        c = std::make_unique<Controller>(*pty, std::move(script));
    }
    // Loads through the window's own load path, from a file created with this name.
    void Load(const QByteArray& image) { f.Load(f.MakeFile(FileName, image)); }
    // Clicks "Update", which returns when the upload is over, and lets the
    // controller take the last bytes.
    void Update()
    {
        // Play must run before Update, because c->Stop() is called on the controller.
        WindowFixture::Click(w.CornerButton2);
        c->Stop();
    }
    QString Device() const { return pty->SlavePath(); }

    WindowFixture f;
    // Members are initialized in declaration order; f comes first, so f.Create() is valid here.
    TForm4& w = f.Create();
    std::unique_ptr<Pty> pty;
    std::unique_ptr<Controller> c;
};

// The zero buffer is used only to count blocks; size 10 gives end 128, so bytes 10 to 127 must be
// 0x1A.
bool FilledToBlockEnd(const TForm4& w, int size)
{
    const int end = BlockCountOf(QByteArray(size, 0)) * 128;
    return std::all_of(w.FileBuffer.begin() + size, w.FileBuffer.begin() + end, [](uint8_t b) { return b == 0x1A; });
}

// The progress bar at each "Write: " state stands at the last data byte sent.
void ExpectProgressAtEachBlock(const LogRecorder& log)
{
    for (const LogRecorder::State& s : log.States) {
        // Only states shaped like Written(k) count: the same number of lines, with the last one
        // starting "Write: ".
        if (s.Lines.size() != Written(1).size() || !s.Lines.back().startsWith(QStringLiteral("Write: ")))
            continue;
        // "Write: 256 bytes" gives 256, so the bar must stand at 255.
        const int bytes = s.Lines.back().section(QLatin1Char(' '), 1, 1).toInt();
        EXPECT_EQ(s.Progress, bytes - 1) << s.Lines.back().toStdString();
    }
}

// --- The image fill -------------------------------------------------------------

TEST(PadImage, FillsToTheEndOfTheLastBlockAndNoFurther)
{
    struct Case {
        int32_t Size;
        int32_t Blocks;
    };
    // Exact multiples get one whole extra block (128 gives 2, and 32640, which is 255 × 128, gives
    // 256); 255999 pads to 256000, which is 2000 blocks.
    const Case cases[] = {{1, 1}, {100, 1}, {127, 1}, {128, 2}, {129, 2}, {256, 3}, {32640, 256}, {255999, 2000}};
    WindowFixture f;
    TForm4& w = f.Create();
    // Checks the half-open range [from, to) of the window's buffer.
    const auto all = [&w](int from, int to, uint8_t value) {
        return std::all_of(w.FileBuffer.begin() + from, w.FileBuffer.begin() + to, [value](uint8_t b) { return b == value; });
    };
    for (const auto& [size, blocks] : cases) {
        SCOPED_TRACE(size);
        // Beforehand, fill the whole buffer so that leftover bytes and bytes written past the last
        // block both show up.
        w.FileBuffer.fill(0xEE);  // what a longer image left behind
        w.FileSize = size;
        ASSERT_EQ(w.PadImage(), blocks);
        const int end = blocks * 128;
        EXPECT_TRUE(all(0, size, 0xEE)) << "the image itself changed";
        EXPECT_TRUE(all(size, end, 0x1A)) << "the fill";
        EXPECT_TRUE(all(end, int(w.FileBuffer.size()), 0xEE)) << "written behind the last block";
        // A second run must give the same count and leave the same bytes.
        EXPECT_EQ(w.PadImage(), blocks) << "a second run";
        EXPECT_TRUE(all(size, end, 0x1A) && all(end, int(w.FileBuffer.size()), 0xEE)) << "a second run";
        EXPECT_EQ(w.FileSize, size);
    }
}

// --- A whole upload ------------------------------------------------------------

class HappyPath : public testing::TestWithParam<int> {};

TEST_P(HappyPath, EveryBlockAcknowledged)
{
    // The upload runs three times, for 100, 128 and 300 bytes: one partial block, an exact
    // multiple with a fill block, and three blocks.
    const QByteArray image = Image(GetParam());
    const int blocks = BlockCountOf(image);
    Rig r;
    r.Load(image);
    r.Play({});
    LogRecorder log(r.w);
    // Taken before the click, so the wait before the first byte can be measured.
    const auto clicked = Clock::now();
    r.Update();

    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, blocks) + EndOfTransfer));
    // Two dots: one for the answered start byte and one for the NAK pass.
    EXPECT_EQ(log.Lines(), ExpectedLog().Reset(r.Device(), 1).Announce().Dots(2).Ok().Blocks(1, blocks).Finish().States);
    ExpectProgressAtEachBlock(log);
    // The bar's maximum is the image size, not the padded size; its value is back at 0 after the
    // finish.
    EXPECT_EQ(r.w.ProgressBar1->Max(), image.size());
    EXPECT_EQ(r.w.ProgressBar1->Value(), 0);
    EXPECT_TRUE(r.f.Errors.isEmpty()) << r.f.Errors.join('|').toStdString();
    EXPECT_TRUE(r.w.XComPort1->Active()) << "the port stays open";

    // The re-open's two waits come before anything is written; the end waits 3 s.
    const auto bytes = r.c->Bytes();
    ASSERT_FALSE(bytes.empty());
    // The first byte on the line comes at least about a second after the click.
    EXPECT_GE(Ms(bytes.front().At - clicked), 990);
    const auto saving = log.At({QStringLiteral("Saving configuration...")}).At;
    const auto updated = log.States.back().At;
    // From the saving line to "Firmware updated" is at least about 3 s, and the test caps it at 6
    // s.
    EXPECT_GE(Ms(updated - saving), 2990);
    EXPECT_LT(Ms(updated - saving), 6000);
}

// Names the cases Bytes100, Bytes128 and Bytes300.
INSTANTIATE_TEST_SUITE_P(Image, HappyPath, testing::Values(100, 128, 300),
                         [](const testing::TestParamInfo<int>& info) { return "Bytes" + std::to_string(info.param); });

// --- Reset request, start byte, NAK wait and the go-on decision ---------------

struct HandshakeCase {
    // Both the test's name and what PrintTo prints.
    const char* Name;
    int Size;
    // When set, "Rescue mode" is ticked before the click, and no reset request is sent or logged
    // (Tries is 0).
    bool RescueAtClick;
    bool SwitchAtStartByte;  // "Rescue mode" clicked when the first start byte arrives
    // How the controller answers reset requests and start bytes.
    ResetAnswer Reset;
    StartAnswer Start;
    // Which start byte gets the answer, which is also how many start bytes go out.
    int AnswerStartByte;
    // What should follow.
    int Tries;
    // Dots beyond those of the start bytes.
    int NakPasses;
    bool BlocksSent;
};

void PrintTo(const HandshakeCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Handshake : public testing::TestWithParam<HandshakeCase> {};

// Each case checks the bytes on the line, every log state, the bar, the padding and the pacing of
// resets and start bytes.
TEST_P(Handshake, BytesAndLog)
{
    const HandshakeCase& p = GetParam();
    const QByteArray image = Image(p.Size);
    Rig r;
    r.Load(image);
    // Ticks the box through a real click, so the window sees the same change a user would make.
    if (p.RescueAtClick)
        WindowFixture::Click(r.w.CheckBox1);
    ASSERT_EQ(r.w.CheckBox1->isChecked(), p.RescueAtClick);
    // Only the first start byte triggers the switch, and ClickLater makes it land while the upload
    // is waiting.
    r.Play({.Reset = p.Reset,
            .Start = p.Start,
            .AnswerStartByte = p.AnswerStartByte,
            .OnItem =
                [&](const Item& item, Controller&) {
                    if (p.SwitchAtStartByte && item.What == Kind::StartByte && item.Ordinal == 1)
                        WindowFixture::ClickLater(r.w.CheckBox1);
                }});
    // Read before the upload, to show the bar is untouched when no block goes out.
    const double value = r.w.ProgressBar1->Value();
    const double max = r.w.ProgressBar1->Max();
    LogRecorder log(r.w);
    r.Update();

    // Checked exactly when one of the two clicks happened; two clicks cancel out.
    EXPECT_EQ(r.w.CheckBox1->isChecked(), p.RescueAtClick != p.SwitchAtStartByte);
    const int blocks = BlockCountOf(image);
    // ThirdStartByteAnswered expects one reset request and three start bytes.
    QByteArray expected = ResetRequest.repeated(p.Tries) + StartByte.repeated(p.AnswerStartByte);
    if (p.BlocksSent)
        expected += Frames(image, 1, blocks) + EndOfTransfer;
    EXPECT_TRUE(SameBytes(r.c->Stream(), expected));

    ExpectedLog lines;
    // In rescue mode the log starts with the announcement.
    if (!p.RescueAtClick)
        lines.Reset(r.Device(), p.Tries);
    // NakAfterTwoCharsIsNotSeen gives 1 + 10 = 11 dots.
    lines.Announce().Dots(p.AnswerStartByte + p.NakPasses).Ok();
    if (p.BlocksSent) {
        lines.Blocks(1, blocks).Finish();
        EXPECT_EQ(r.w.ProgressBar1->Max(), p.Size);
        EXPECT_EQ(r.w.ProgressBar1->Value(), 0);
    } else {
        // Ten bytes or fewer give the TooSmall line; larger images that did not start give
        // NoAnswer.
        lines.Line(p.Size <= 10 ? TooSmall(p.Size) : NoAnswer);
        EXPECT_EQ(r.w.ProgressBar1->Value(), value) << "the bar is untouched";
        EXPECT_EQ(r.w.ProgressBar1->Max(), max);
    }
    EXPECT_EQ(log.Lines(), lines.States);
    // The padding is checked after the upload, also in cases that ended before the first block.
    EXPECT_TRUE(FilledToBlockEnd(r.w, p.Size)) << "the image is padded also when no block goes out";
    EXPECT_TRUE(r.f.Errors.isEmpty()) << r.f.Errors.join('|').toStdString();

    // Each reset try takes 300 + 100 ms, each start byte 100 ms.
    const auto spacing = [](const std::vector<Item>& items, int least) {
        for (size_t i = 1; i < items.size(); ++i) {
            EXPECT_GE(Ms(items[i].At - items[i - 1].At), least) << "item " << i;
            EXPECT_LT(Ms(items[i].At - items[i - 1].At), least + 1000) << "item " << i;
        }
    };
    // 390 and 95 leave a few milliseconds of slack under 400 and 100.
    spacing(r.c->Items(Kind::ResetRequest), 390);
    spacing(r.c->Items(Kind::StartByte), 95);
}

// In this table, lower-case and junk-prefixed reset answers take five tries, like no answer at
// all, while a split answer needs two; eleven bytes is the smallest image that is sent.
const HandshakeCase HandshakeCases[] = {
    // name, size, rescue, switch, reset answer, start answer, answered start byte, tries, NAK passes, blocks
    {"ResetAnsweredAtOnce_TenBytesStopAfterOk", 10, false, false, ResetAnswer::AtOnce, StartAnswer::NakAlone, 1, 1, 1, false},
    {"ElevenBytesAreSent", 11, false, false, ResetAnswer::AtOnce, StartAnswer::NakAlone, 1, 1, 1, true},
    {"ResetAnswerSplitOverTwoPolls", 10, false, false, ResetAnswer::Split, StartAnswer::NakAlone, 1, 2, 1, false},
    {"ResetAnswerInLowerCase", 10, false, false, ResetAnswer::LowerCase, StartAnswer::NakAlone, 1, 5, 1, false},
    {"ResetAnswerAfterJunk", 10, false, false, ResetAnswer::AfterJunk, StartAnswer::NakAlone, 1, 5, 1, false},
    {"ResetNeverAnswered", 10, false, false, ResetAnswer::Never, StartAnswer::NakAlone, 1, 5, 1, false},
    {"ThirdStartByteAnswered", 10, false, false, ResetAnswer::AtOnce, StartAnswer::NakAlone, 3, 1, 1, false},
    // The start byte has no limit of its own.
    {"ThirtiethStartByteAnswered", 200, false, false, ResetAnswer::AtOnce, StartAnswer::NakAlone, 30, 1, 1, true},
    {"NakAfterOneCharIsSeen", 11, false, false, ResetAnswer::AtOnce, StartAnswer::CharThenNak, 1, 1, 1, true},
    {"NakAfterTwoCharsIsNotSeen", 100, false, false, ResetAnswer::AtOnce, StartAnswer::TwoCharsThenNak, 1, 1, 10, false},
    {"LaterNakAloneIsSeen", 10, false, false, ResetAnswer::AtOnce, StartAnswer::LaterNak, 1, 1, 3, false},
    {"RescueWithNak", 100, true, false, ResetAnswer::AtOnce, StartAnswer::NakAlone, 1, 0, 1, true},
    {"RescueWithoutNak", 100, true, false, ResetAnswer::AtOnce, StartAnswer::OtherChar, 1, 0, 10, true},
    {"RescueWithoutNak_TenBytes", 10, true, false, ResetAnswer::AtOnce, StartAnswer::OtherChar, 1, 0, 10, false},
    {"NoRescueWithoutNak", 100, false, false, ResetAnswer::AtOnce, StartAnswer::OtherChar, 1, 1, 10, false},
    {"RescueSwitchedOnDuringTheWaits", 100, false, true, ResetAnswer::AtOnce, StartAnswer::OtherChar, 1, 1, 10, true},
    {"RescueSwitchedOffDuringTheWaits", 100, true, true, ResetAnswer::AtOnce, StartAnswer::OtherChar, 1, 0, 10, false},
    {"RescueSwitchedOffDuringTheWaits_Nak", 100, true, true, ResetAnswer::AtOnce, StartAnswer::NakAlone, 1, 0, 1, true},
};

// Each case is named after its Name field.
INSTANTIATE_TEST_SUITE_P(Cases, Handshake, testing::ValuesIn(HandshakeCases),
                         [](const testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.Name); });

// First clicks Update before any load, then again with an empty file; both times the port stays
// closed and the log keeps what it showed.
TEST(Update, DoesNothingWithoutAnImage)
{
    Rig r;
    r.Play({});
    const QStringList startup = r.f.LogLines();
    WindowFixture::Click(r.w.CornerButton2);
    EXPECT_FALSE(r.w.XComPort1->Active());
    EXPECT_EQ(r.f.LogLines(), startup);

    r.Load(QByteArray());  // an empty file
    ASSERT_EQ(r.w.FileSize, 0);
    const QStringList loaded = r.f.LogLines();
    WindowFixture::Click(r.w.CornerButton2);
    r.c->Stop();
    EXPECT_FALSE(r.w.XComPort1->Active());
    // No descriptor on the slave side means the device was never opened.
    EXPECT_TRUE(r.pty->SlaveDescriptors().empty()) << "the device was opened";
    EXPECT_EQ(r.f.LogLines(), loaded);
    EXPECT_TRUE(r.c->Stream().isEmpty());
    // Byte 0 is still 0, so a zero-size image got no fill, though Padded would give it a whole
    // block.
    EXPECT_EQ(r.w.FileBuffer[0], 0) << "no fill";
    EXPECT_TRUE(r.f.Errors.isEmpty());
}

// A port path that does not exist gives one message box with the system's ENOENT text; the log,
// the buffer and the busy state stay as they were.
TEST(Update, MissingDeviceRaisesAndChangesNothing)
{
    Rig r;
    r.Load(Image(100));
    const QStringList loaded = r.f.LogLines();
    r.w.XComPort1->DeviceName = QStringLiteral("/dev/cu.no-such-adapter-here");
    WindowFixture::Click(r.w.CornerButton2);
    EXPECT_EQ(r.f.Errors, QStringList{MessageBoxText(SysErrorMessage(ENOENT))});
    EXPECT_FALSE(r.w.XComPort1->Active());
    EXPECT_EQ(r.f.LogLines(), loaded) << "the log is not cleared";
    // Byte 100 is the first byte after the 100-byte image, where the fill would start.
    EXPECT_EQ(r.w.FileBuffer[100], 0) << "the image is not padded";
    EXPECT_FALSE(r.w.Busy());
}

// The port is closed and opened again, so what the controller sent meanwhile
// is gone; and what the last upload left in the received text does not
// count against the next reset answer.
TEST(Update, SecondUploadStartsAfresh)
{
    // Runs two uploads on one window: the first leaves text behind, and the second must start
    // afresh.
    Rig r;
    r.Load(Image(10));
    r.Play({});
    r.Update();
    // RxText is read as it stands, after the first upload has ended.
    EXPECT_EQ(RxText, QStringLiteral("\x15")) << "a stop after the NAK wait leaves its NAK";

    r.Play({});
    // Sent before the second upload, so it sits unread when the port is closed and opened again.
    r.c->Send(QByteArrayLiteral("stale"));
    // Gives the stale bytes time to arrive before the click.
    QTest::qWait(100);
    LogRecorder log(r.w);
    r.Update();
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte));
    // One reset try, despite the stale text.
    EXPECT_EQ(log.Lines(), ExpectedLog().Reset(r.Device(), 1).Announce().Dots(2).Ok().Line(TooSmall(10)).States);
}

// --- Block replies ---------------------------------------------------------------

struct BlockErrorCase {
    // Name, image size, the block that fails, how it fails, and the code its error line shows.
    const char* Name;
    int Size;
    int FailingBlock;
    BlockAnswer Answer;
    int Code;
    uint8_t ReplyByte = 0;  // for BlockAnswer::Byte
};

void PrintTo(const BlockErrorCase& c, std::ostream* os)
{
    *os << c.Name;
}

class BlockError : public testing::TestWithParam<BlockErrorCase> {};

// Every block before the failing one gets an ACK; the failing block ends the upload with error
// lines and a reset request.
TEST_P(BlockError, EndsWithErrorLinesAndResetRequest)
{
    const BlockErrorCase& p = GetParam();
    const QByteArray image = Image(p.Size);
    Rig r;
    r.Load(image);
    // The script chooses a reply per block index; only FailingBlock gets the case's answer.
    r.Play({.Block = [&p](int k) { return k == p.FailingBlock ? p.Answer : BlockAnswer::Ack; }, .ReplyByte = p.ReplyByte});
    LogRecorder log(r.w);
    r.Update();

    const int k = p.FailingBlock;
    // The stream ends at the failing frame followed by a reset request.
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, k) + ResetRequest)) << "no EOT, no block twice";
    const QString error = ErrorLine(k, k, p.Code);
    EXPECT_EQ(log.Lines(), ExpectedLog().Reset(r.Device(), 1).Announce().Dots(2).Ok().Blocks(1, k).Error(error).States);
    ExpectProgressAtEachBlock(log);
    // For k = 2 the bar stays at 255.
    EXPECT_EQ(r.w.ProgressBar1->Value(), k * 128 - 1) << "the bar keeps the last data byte";
    EXPECT_EQ(r.w.ProgressBar1->Max(), p.Size);
    EXPECT_TRUE(r.f.Errors.isEmpty());
    EXPECT_TRUE(r.w.XComPort1->Active());

    // The reset request follows the advice line after 200 ms.
    const auto resets = r.c->Items(Kind::ResetRequest);
    // Two reset requests: one at the start, one after the advice.
    ASSERT_EQ(resets.size(), 2u);
    const auto advised = log.At({error, Advice}).At;
    // Measured from the start of the second request to the advice state: 190 ms to under 1200 ms.
    EXPECT_GE(Ms(resets.back().From - advised), 190);
    EXPECT_LT(Ms(resets.back().From - advised), 1200);
    // Only silence has a wait of its own, measured from the last frame's checksum to the error
    // line.
    if (p.Answer == BlockAnswer::Silence) {
        // 120 ms and ten polls of 10 ms before giving up.
        const auto checksum = r.c->Items(Kind::Frame).back().At;
        // 120 ms plus ten 10 ms polls make 220 ms; the bound is 200.
        EXPECT_GE(Ms(log.At({error}).At - checksum), 200);
    }
}

// The code is the reply byte in decimal: 21 for the NAK these cases send, 0 when nothing came; a
// NAK followed by an ACK still fails on the NAK.
const BlockErrorCase BlockErrorCases[] = {
    {"NakAtBlock2", 300, 2, BlockAnswer::Nak, 21},
    {"SilenceAtBlock1", 300, 1, BlockAnswer::Silence, 0},
    {"NakThenAckAtBlock3", 300, 3, BlockAnswer::NakThenAck, 21},
    // The code is the byte that came, whatever character the code page makes of it.
    {"ByteOutsideAsciiAtBlock1", 100, 1, BlockAnswer::Byte, 0x80, 0x80},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlockError, testing::ValuesIn(BlockErrorCases),
                         [](const testing::TestParamInfo<BlockErrorCase>& info) { return std::string(info.param.Name); });

// An ACK that comes at the tenth poll still counts, and the next block follows it promptly.
TEST(BlockReply, AckAtTheTenthPollIsAccepted)
{
    const QByteArray image = Image(200);
    Rig r;
    r.Load(image);
    r.Play({.Block = [](int k) { return k == 1 ? BlockAnswer::AckLate : BlockAnswer::Ack; }});
    LogRecorder log(r.w);
    r.Update();

    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 2) + EndOfTransfer));
    EXPECT_EQ(log.States.back().Lines.back(), QStringLiteral("Firmware updated"));
    const auto frames = r.c->Items(Kind::Frame);
    ASSERT_EQ(frames.size(), 2u);
    // Block 2 goes out as soon as the late ACK has been polled.
    EXPECT_GE(Ms(frames[1].From - frames[0].At), Controller::AckLateMs);
    EXPECT_LT(Ms(frames[1].From - frames[0].At), 400);
}

// 257 blocks: the numbers wrap from 255 to 0 while the index counts on, and
// the error line shows both.
TEST(BlockReply, NumbersWrapAfter255)
{
    // 256 × 128 + 100 = 32868 bytes, which pad to 257 blocks.
    const QByteArray image = Image(256 * 128 + 100);
    ASSERT_EQ(BlockCountOf(image), 257);
    Rig r;
    r.Load(image);
    r.Play({.Block = [](int k) { return k == 257 ? BlockAnswer::Nak : BlockAnswer::Ack; }});
    r.Update();

    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 257) + ResetRequest));
    const auto frames = r.c->Items(Kind::Frame);
    ASSERT_EQ(frames.size(), 257u);
    // Number and complement of blocks 255, 256 and 257; frames[254] is block 255 because the
    // vector counts from 0.
    const std::pair<int, int> wire[] = {{0xFF, 0x00}, {0x00, 0xFF}, {0x01, 0xFE}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[254 + i].Number, wire[i].first) << "block " << 255 + i;
        EXPECT_EQ(frames[254 + i].Complement, wire[i].second) << "block " << 255 + i;
    }
    // The log's last state names number 1 and index 257.
    EXPECT_EQ(r.f.LogLines(), (QStringList{ErrorLine(1, 257, 21), Advice}));
    EXPECT_EQ(r.w.ProgressBar1->Value(), 257 * 128 - 1);
}

// Under code pages where other bytes decode to characters whose low 8 bits
// are 6, only the byte 0x06 itself acknowledges a block, and the error line
// names the byte that came. The code page is chosen once per process from
// LANG, so each case runs in a fresh copy of this program.
struct LocaleReply {
    // The locale to set, the code page it must give, and the byte the controller sends for each
    // block.
    const char* Lang;
    int CodePage;
    uint8_t Reply;
};

// Runs in a child process: the locale variables are set before the window exists, and _Exit hands
// the verdict straight to the parent without running destructors.
[[noreturn]] void ExitAfterUploadUnder(const LocaleReply& c)
{
    // Cleared so that LANG alone decides the code page.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", c.Lang, 1);
    const QByteArray image = Image(200);
    Rig r;
    r.Load(image);
    r.Play({.Block = [](int) { return BlockAnswer::Byte; }, .ReplyByte = c.Reply});
    r.Update();
    QStringList expected = {ErrorLine(1, 1, c.Reply), Advice};
    QByteArray stream = ResetRequest + StartByte + Frames(image, 1, 1) + ResetRequest;
    // With 0x06 every block is acknowledged, so both blocks go out and the upload finishes.
    if (c.Reply == 0x06) {
        expected = {QStringLiteral("Saving configuration..."), QString(), QString(), QStringLiteral("Firmware updated")};
        stream = ResetRequest + StartByte + Frames(image, 1, 2) + EndOfTransfer;
    }
    // The code page must match as well, so a locale that falls back to another code page fails the
    // case.
    const bool ok = SystemCodePage() == c.CodePage && r.f.LogLines() == expected && r.c->Stream() == stream;
    // Printed so that a failing child shows its code page and log in the output.
    std::fprintf(stderr, "code page %d, log: %s\n", SystemCodePage(), r.f.LogLines().join(QLatin1Char('|')).toUtf8().constData());
    std::_Exit(ok ? 0 : 1);
}

TEST(BlockReply, OnlyTheByteAckCountsUnderEveryCodePage)
{
    // The threadsafe style starts the test binary afresh for each case, so each child chooses its
    // code page from its own LANG.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LocaleReply cases[] = {
        {"ru_RU.UTF-8", 1251, 0xB2}, {"pl_PL.UTF-8", 1250, 0xC6}, {"th_TH.UTF-8", 874, 0xA6}, {"lt_LT.UTF-8", 1257, 0xC3},
        {"el_GR.UTF-8", 1253, 0xAA},  // a byte the code page leaves undefined
        {"ja_JP.UTF-8", 932, 0x81},   // a lead byte without its second byte
        {"ru_RU.UTF-8", 1251, 0x06},  {"ja_JP.UTF-8", 932, 0x06},
    };
    // The child must exit with 0; the empty pattern accepts any output on stderr.
    for (const LocaleReply& c : cases)
        EXPECT_EXIT(ExitAfterUploadUnder(c), testing::ExitedWithCode(0), "") << c.Lang << " reply " << int(c.Reply);
}

// A load that fails leaves the image and its name: the next upload names
// and sends the image loaded before.
TEST(Update, AfterAFailedLoadNamesAndSendsTheImageLoadedBefore)
{
    // Loads a good image, then a 256000-byte one that is rejected with one error; the upload must
    // still send the first image under its name.
    const QByteArray image = Image(300);
    Rig r;
    r.Load(image);
    r.f.Load(r.f.MakeFile(QStringLiteral("too-big.bin"), Image(256000)));
    ASSERT_EQ(r.f.Errors.size(), 1);
    // Cleared so the final check sees only errors from the upload.
    r.f.Errors.clear();
    r.Play({});
    LogRecorder log(r.w);
    r.Update();
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 3) + EndOfTransfer));
    EXPECT_EQ(log.Lines(), ExpectedLog().Reset(r.Device(), 1).Announce().Dots(2).Ok().Blocks(1, 3).Finish().States);
    EXPECT_TRUE(r.f.Errors.isEmpty());
}

// --- One upload at a time -------------------------------------------------------

struct Moment {
    // A name for the case and the controller item at which the test acts.
    const char* Name;
    Kind At;
};

void PrintTo(const Moment& m, std::ostream* os)
{
    *os << m.Name;
}

class OneUploadAtATime : public testing::TestWithParam<Moment> {};

// While an upload runs, Update, load, port change and settings clicks must change nothing;
// afterwards the load button works again.
TEST_P(OneUploadAtATime, OtherButtonsDoNothingWhileItRuns)
{
    const QByteArray image = Image(200);
    Rig r;
    r.Load(image);
    // A ready file for the open dialog and another port name, so any button that did act would
    // leave a visible change.
    const QString other = r.f.MakeFile(QStringLiteral("other.bin"), Image(50));
    r.f.AnswerDialog(other);
    r.w.ComboEdit1->SetText(QStringLiteral("/dev/cu.another-adapter"));
    // Only the first item of the chosen kind triggers the clicks, queued with ClickLater so they
    // arrive while the upload waits.
    r.Play({.OnItem = [&](const Item& item, Controller&) {
        if (item.What == GetParam().At && item.Ordinal == 1)
            for (QAbstractButton* b : {static_cast<QAbstractButton*>(r.w.CornerButton2), static_cast<QAbstractButton*>(r.w.CornerButton1),
                                       static_cast<QAbstractButton*>(r.w.CornerButton3), static_cast<QAbstractButton*>(r.w.Button1)})
                WindowFixture::ClickLater(b);
    }});
    r.Update();

    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 2) + EndOfTransfer));
    // FileSize, the file name, the buffer and the port path all still belong to the first image
    // and device.
    EXPECT_EQ(r.w.FileSize, image.size());
    EXPECT_TRUE(r.w.AFileName.endsWith(QLatin1Char('/') + FileName));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), r.w.FileBuffer.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));
    EXPECT_EQ(r.w.XComPort1->DeviceName, r.Device());
    // No settings file was written.
    EXPECT_FALSE(QFile::exists(r.f.SettingsPath())) << "\"Apply\" ran";
    EXPECT_EQ(r.f.LogLines().last(), QStringLiteral("Firmware updated"));
    EXPECT_TRUE(r.f.Errors.isEmpty()) << r.f.Errors.join('|').toStdString();

    // The rule ends with the upload.
    WindowFixture::Click(r.w.CornerButton1);
    // Once the upload is over, the same load button takes the 50-byte file from the prepared
    // dialog answer.
    EXPECT_EQ(r.w.FileSize, 50);
}

// Acts while waiting for the start reply and while waiting for a block reply.
INSTANTIATE_TEST_SUITE_P(Moments, OneUploadAtATime,
                         testing::Values(Moment{"AwaitingStartReply", Kind::StartByte}, Moment{"AwaitingBlockReply", Kind::Frame}),
                         [](const testing::TestParamInfo<Moment>& info) { return std::string(info.param.Name); });

// --- Close during an upload -----------------------------------------------------

// Should a close not stop the start-byte loop, which has no limit of its
// own, a late NAK ends it so that the test fails instead of hanging.
void AnswerRunawayStartLoop(Controller& c, const Item& item)
{
    // The 50th start byte gets a NAK.
    if (item.What == Kind::StartByte && item.Ordinal == 50)
        c.Send(QByteArrayLiteral("\x15"));
}

class CloseDuringUpload : public testing::TestWithParam<Moment> {};

// A close during a wait ends the upload at that wait; nothing more is sent and the log keeps its
// last state.
TEST_P(CloseDuringUpload, StopsAtTheWaitAndSendsNothingMore)
{
    const Kind at = GetParam().At;
    const QByteArray image = Image(300);
    Rig r;
    r.Load(image);
    // A close during frames comes at frame 2; the other moments use the first item.
    const int closeAt = at == Kind::Frame ? 2 : 1;
    // With the start byte never answered, the start loop keeps polling until the close or the 50th
    // byte.
    r.Play({.Start = at == Kind::StartByte ? StartAnswer::Never : StartAnswer::NakAlone, .OnItem = [&](const Item& item, Controller& c) {
                if (item.What == at && item.Ordinal == closeAt)
                    WindowFixture::ClickLater(r.w.CornerButton4);
                AnswerRunawayStartLoop(c, item);
            }});
    r.Update();
    // Taken right after the upload returns, then compared after 500 ms to show the log did not
    // change in between.
    const QStringList shown = r.f.LogLines();
    QTest::qWait(500);
    r.c->Stop();

    // The expected bytes and last log state differ by moment: after the start byte, after frame 2,
    // or after all three frames and EOT.
    QByteArray expected = ResetRequest + StartByte;
    QStringList last = Announced();
    if (at == Kind::Frame) {
        expected += Frames(image, 1, closeAt);
        last = Written(closeAt);
    } else if (at == Kind::Eot) {
        expected += Frames(image, 1, 3) + EndOfTransfer;
        last = {QStringLiteral("Saving configuration...")};
    }
    EXPECT_TRUE(SameBytes(r.c->Stream(), expected));
    EXPECT_EQ(shown, last);
    EXPECT_EQ(r.f.LogLines(), shown);
    // The window is hidden after the close.
    EXPECT_FALSE(r.w.isVisible());
    EXPECT_TRUE(r.f.Errors.isEmpty()) << r.f.Errors.join('|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Moments, CloseDuringUpload,
                         testing::Values(Moment{"StartByteLoop", Kind::StartByte}, Moment{"BlockReplyWait", Kind::Frame},
                                         Moment{"SavingConfiguration", Kind::Eot}),
                         [](const testing::TestParamInfo<Moment>& info) { return std::string(info.param.Name); });

// Update runs inside QApplication::exec; a close during the start loop must end exec with status
// 0.
TEST(CloseInEventLoop, DuringAnUploadEndsTheLoopWithStatusZero)
{
    Rig r;
    r.Load(Image(100));
    r.Play({.Start = StartAnswer::Never, .OnItem = [&](const Item& item, Controller& c) {
                if (item.What == Kind::StartByte && item.Ordinal == 3)
                    WindowFixture::ClickLater(r.w.CornerButton4);
                AnswerRunawayStartLoop(c, item);
            }});
    // Queued, so that the click runs once exec's loop is turning.
    QTimer::singleShot(0, &r.w, [&r] { WindowFixture::Click(r.w.CornerButton2); });
    // A way out should the closed window not end the loop.
    QTimer::singleShot(30000, &r.w, [] { QCoreApplication::exit(3); });
    // Exit status 3 would mean the 30 s timer ended the loop.
    EXPECT_EQ(QApplication::exec(), 0);
    QTest::qWait(300);
    r.c->Stop();
    // Three start bytes; the close at the third stops the loop.
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte.repeated(3)));
    EXPECT_FALSE(r.w.isVisible());
    EXPECT_TRUE(r.f.Errors.isEmpty());
}

// --- Serial errors --------------------------------------------------------------

TEST(SerialError, DeviceGoneMidTransferIsReportedAndALaterUpdateWorks)
{
    // The device vanishes after block 2. This gives one EIO message box, the log left as it was
    // and the window not busy; after a replug the next upload completes.
    const QByteArray image = Image(300);
    Rig r;
    r.Load(image);
    r.Play({.Block = [](int k) { return k == 2 ? BlockAnswer::Vanish : BlockAnswer::Ack; }});
    r.Update();
    ASSERT_TRUE(r.c->Vanished());
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 2)));
    EXPECT_EQ(r.f.Errors, QStringList{MessageBoxText(SysErrorMessage(EIO))});
    // The log still shows the state at block 2.
    EXPECT_EQ(r.f.LogLines(), Written(2)) << "the log keeps what it showed";
    EXPECT_EQ(r.w.ProgressBar1->Value(), 2 * 128 - 1);
    EXPECT_FALSE(r.w.Busy());

    // A new pty under a new path stands in for the lost device.
    r.Replug();
    r.Play({});
    LogRecorder log(r.w);
    r.Update();
    EXPECT_TRUE(SameBytes(r.c->Stream(), ResetRequest + StartByte + Frames(image, 1, 3) + EndOfTransfer));
    EXPECT_EQ(log.Lines(), ExpectedLog().Reset(r.Device(), 1).Announce().Dots(2).Ok().Blocks(1, 3).Finish().States);
    // The single error is still the earlier EIO one; the second upload added none.
    EXPECT_EQ(r.f.Errors.size(), 1);
}

} // namespace
