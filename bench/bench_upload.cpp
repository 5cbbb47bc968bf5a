// Times whole uploads through the real window against the simulated
// controller on a pty and sets them against the least time the protocol's own
// waits allow. Prints measurements only; nothing here passes or fails.
//
// Usage: bench_upload [blocks ...]   (each 1 to 2000; default 1 100 2000)

#include "support/Controller.h"
#include "support/Pty.h"
#include "support/Window.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Controller::Kind;
using Item = Controller::Item;

// Data bytes in one frame. A whole frame is SOH, number, complement, 128 data bytes and checksum,
// which makes the 132 bytes of FrameBytes.
constexpr int BlockSize = 128;
constexpr int FrameBytes = 132;
// Upper bound for the block counts accepted on the command line. At 2000 blocks the image is
// 255999 bytes.
constexpr int MaxBlocks = 2000;
// 10 bits a character at 19200 baud.
constexpr double CharacterMs = 10.0 * 1000.0 / 19200.0;
// Both goals are only printed as met or MISSED. The exit code depends on whether each upload
// completed, not on these goals.
constexpr double RatioGoal = 1.02;
constexpr double CpuGoalPercent = 5.0;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The result of clock_gettime is not checked. A failing call leaves ts zeroed and gives 0.
double CpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The upload runs on this thread alone; the process also holds the
// simulator's thread, which is not the uploader's cost.
double ThreadCpu()
{
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Counts every thread, the simulator's included. It is only printed beside the thread figure.
double ProcessCpu()
{
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// With an even count, the two middle values are averaged: {1,2,3,4} gives 2.5. An empty set gives
// 0, so a figure with no samples prints as 0.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank on the sorted values, at index p·(n−1) rounded. With 10 values and p=0.1 the index
// is 0.9+0.5, truncated to 1. The min keeps the index inside the vector.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double Max(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double Sum(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s;
}

// Uses the Linux /proc file. Where it cannot be opened, the report shows "unknown".
QByteArray LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().trimmed();
}

const char* Met(bool met)
{
    return met ? "met" : "MISSED";
}

struct UDelayTiming {
    double WallMs = 0;  // median of single calls
    double MaxMs = 0;
    // Thread CPU is read once around the whole loop, so this figure is a mean, while WallMs is a
    // median.
    double CpuMs = 0;   // thread CPU per call, mean over the runs
};

// Single calls, so that a preempted one moves the median little.
UDelayTiming TimeUDelay(TForm4& w, int runs)
{
    std::vector<double> wall;
    wall.reserve(size_t(runs));
    const double cpu0 = ThreadCpu();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        w.uDelay(500);
        wall.push_back(Ms(Clock::now() - t0));
    }
    const double cpu = ThreadCpu() - cpu0;
    return {Median(wall), Max(wall), cpu * 1000.0 / runs};
}

// Times uDelay throughout an upload: the pause's length follows the load on
// the machine, so one timed beforehand can be far off by the end. It runs
// inside the upload's waits, which absorb it unless it crosses their end
// (then by at most its own length, well under a millisecond); its own time
// and CPU are kept apart from the upload's.
class UDelaySampler {
public:
    // Every 100 ms the timer times four uDelay(500) calls. Timers fire only while the uploader's
    // Delay processes events, so the samples fall inside its waits. Their CPU and wall time are
    // accumulated so that RunUpload can subtract them.
    explicit UDelaySampler(TForm4& w)
    {
        FTimer.setInterval(100);
        QObject::connect(&FTimer, &QTimer::timeout, [this, &w] {
            const auto s0 = Clock::now();
            const double c0 = ThreadCpu();
            for (int i = 0; i < 4; ++i) {
                const auto t0 = Clock::now();
                w.uDelay(500);
                WallMs.push_back(Ms(Clock::now() - t0));
            }
            CpuS += ThreadCpu() - c0;
            OwnS += Seconds(Clock::now() - s0);
        });
    }
    void Start() { FTimer.start(); }
    void Stop() { FTimer.stop(); }
    // Mean thread CPU of one sampled call, or 0 when the timer never fired.
    double CpuMsPerCall() const { return WallMs.empty() ? 0 : CpuS * 1000.0 / double(WallMs.size()); }

    std::vector<double> WallMs;
    double CpuS = 0;  // thread CPU of the samples
    double OwnS = 0;  // wall time of the samples

private:
    // A member, so the timer and its connection end with the sampler. This keeps the lambda from
    // outliving the captured this.
    QTimer FTimer;
};

struct DelayTiming {
    double MedianMs = 0;
    double MaxMs = 0;
};

// Delay loops until the tick difference reaches ms, so the median and max show how far it
// overshoots on this machine.
DelayTiming TimeDelay(TForm4& w, uint32_t ms, int runs)
{
    std::vector<double> wall;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        w.Delay(ms);
        wall.push_back(Ms(Clock::now() - t0));
    }
    return {Median(wall), Max(wall)};
}

// Share of one core that Delay's waiting costs with nothing else to do.
double IdleCpuPercent(TForm4& w, int runs)
{
    std::vector<double> share;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const double cpu0 = ThreadCpu();
        w.Delay(1000);
        // Thread CPU over wall time for one Delay(1000). For example, 0.02 s of CPU over 1.0 s
        // gives 2 %.
        share.push_back(100.0 * (ThreadCpu() - cpu0) / Seconds(Clock::now() - t0));
    }
    return Median(share);
}

// Image bytes running through all values, the protocol's own among them.
QByteArray Image(int size)
{
    // Because 37 is odd, i·37 runs through all 256 values every 256 bytes, and i/256 shifts each
    // round. Every byte value, SOH, EOT, ACK and NAK included, therefore occurs in the image. For
    // example, i=0 gives 11, i=1 gives 48 and i=256 gives 12.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 37 + 11 + i / 256) & 0xFF);
    return bytes;
}

struct Phase {
    const char* Name;
    double MandatedMs;
    double MeasuredMs;
};

void PrintPhase(const Phase& p)
{
    std::printf("    %-44s %10.1f %10.1f %+9.1f\n", p.Name, p.MandatedMs, p.MeasuredMs, p.MeasuredMs - p.MandatedMs);
}

struct Outcome {
    int Blocks = 0;
    bool Ok = false;
    double Ratio = 0;
    double CpuPercent = 0;
};

Outcome RunUpload(WindowFixture& f, int blocks)
{
    TForm4& w = f.W();
    Outcome out;
    out.Blocks = blocks;
    // N·128 − 1 bytes: the fill is one byte and the image exactly N blocks.
    const int size = blocks * BlockSize - 1;

    // A fresh pty and simulator for each upload. The port is pointed at the pty's slave side
    // before the click opens it.
    Pty pty;
    w.XComPort1->DeviceName = pty.SlavePath();
    Controller controller(pty, Controller::Script{});
    // Cleared so that only this upload's errors decide Ok.
    f.Errors.clear();
    f.Load(f.MakeFile(QStringLiteral("bench.bin"), Image(size)));

    // The NAK-wait passes leave no trace on the line: count the dots on the
    // log's last line when "OK" ends it (start bytes plus passes).
    int dots = -1;
    // Announce writes "Please wait..." as the last line, and AppendToLog adds dots and then "OK"
    // to it. The count is the length minus the 14 characters of that text and the 2 of "OK":
    // "Please wait.....OK" gives 2. The dots of the reset tries were cleared before that line, so
    // they are not counted. The first match is kept.
    const QMetaObject::Connection watch = QObject::connect(w.Memo1, &QPlainTextEdit::textChanged, [&w, &dots] {
        if (dots >= 0)
            return;
        const QStringList& lines = w.Memo1->Lines()->Items();
        static const QString wait = QStringLiteral("Please wait...");
        if (!lines.isEmpty() && lines.back().startsWith(wait) && lines.back().endsWith(QStringLiteral("OK")))
            dots = int(lines.back().size() - wait.size() - 2);
    });

    // Fallback figures, used only if the sampler saw no call during the upload.
    const UDelayTiming before = TimeUDelay(w, 2000);
    const QByteArray load = LoadAverage();

    // The sampler starts before the clock and CPU readings are taken, so its ticks fall inside the
    // measured span. Its CPU is subtracted from both readings below.
    UDelaySampler sampler(w);
    sampler.Start();
    const auto t0 = Clock::now();
    const double cpu0 = ThreadCpu();
    const double proc0 = ProcessCpu();
    // The click runs the whole upload handler, which includes the final 3 s wait after EOT, before
    // it returns.
    WindowFixture::Click(w.CornerButton2);
    const double proc = ProcessCpu() - proc0 - sampler.CpuS;
    const double cpu = ThreadCpu() - cpu0 - sampler.CpuS;
    const auto t1 = Clock::now();
    sampler.Stop();

    QObject::disconnect(watch);
    // The simulator is stopped before the timing after the upload, so that timing runs without the
    // simulator working.
    controller.Stop();
    const UDelayTiming after = TimeUDelay(w, 2000);
    w.XComPort1->SetActive(false);

    const std::vector<Item> items = controller.Items();
    std::vector<Item> resets, starts, frames, eots;
    for (const Item& i : items) {
        switch (i.What) {
        case Kind::ResetRequest: resets.push_back(i); break;
        case Kind::StartByte: starts.push_back(i); break;
        case Kind::Frame: frames.push_back(i); break;
        case Kind::Eot: eots.push_back(i); break;
        case Kind::Command:
        case Kind::Other: break;
        }
    }
    const QStringList log = w.Memo1->Lines()->Items();
    // A reset request appears only with rescue mode off, and "Firmware updated" is written only
    // after EOT. Both therefore have to be present for a completed run.
    out.Ok = int(frames.size()) == blocks && eots.size() == 1 && !resets.empty() && !starts.empty() && dots > 0 &&
             f.Errors.isEmpty() && !log.isEmpty() && log.back() == QStringLiteral("Firmware updated");

    std::printf("\n%d block%s (image of %d bytes), load average before: %s\n", blocks, blocks == 1 ? "" : "s", size,
                load.constData());
    if (!out.Ok) {
        std::printf("  the upload did not run to \"Firmware updated\": %zu frames, %zu EOT, log ends \"%s\"\n",
                    frames.size(), eots.size(), log.isEmpty() ? "" : qPrintable(log.back()));
        for (const QString& e : f.Errors)
            std::printf("  error: %s\n", qPrintable(e));
        return out;
    }

    // The simulator answers each reset request, the first start byte and each
    // frame at once, so each reply wait ends at its first poll.
    const int tries = int(resets.size());
    const int startBytes = int(starts.size());
    // Each start byte and each NAK-wait pass appends one dot. With 3 dots and 2 start bytes, that
    // leaves 1 pass.
    const int nakPasses = dots - startBytes;
    // SendBlocks polls after its 120 ms wait, and an immediate reply ends the loop after one 10 ms
    // poll.
    const int repliesPolls = 1;

    // The samples taken during the upload when there are any: they saw the
    // load the upload ran under.
    const bool sampled = !sampler.WallMs.empty();
    // Median of the calls sampled during the upload. Without samples, the mean of the timings
    // before and after is used.
    const double ud = sampled ? Median(sampler.WallMs) : (before.WallMs + after.WallMs) / 2;
    const double udCpu = sampled ? sampler.CpuMsPerCall() : (before.CpuMs + after.CpuMs) / 2;
    const double pauses = double(blocks) * BlockSize;
    // The wait sum is built as follows. ReopenPort contributes 2×500 ms. Each reset try adds 400
    // ms, and Announce adds 10 ms. Each start byte and each NAK pass adds 100 ms, and SendBlocks
    // adds 10 ms before the first SOH. Each block adds 10 + 10 + 120 + 10 ms, and EOT is followed
    // by 3000 ms. For 1 block, 1 try, 1 start byte and 1 pass this gives 4770 ms.
    const double waitsMs = 500 + 500 + tries * (300 + 100) + 10 + startBytes * 100 + nakPasses * 100 + 10 +
                           blocks * (10 + 10 + 120 + 10 * repliesPolls) + 3000;
    // One uDelay runs before each data byte. For example, 100 blocks at 0.4 ms give 12800 × 0.4 =
    // 5120 ms.
    const double pausesMs = pauses * ud;
    const double charsMs = double(blocks) * FrameBytes * CharacterMs;
    const double floorMs = waitsMs + pausesMs;
    const double wallMs = Ms(t1 - t0);
    out.Ratio = wallMs / floorMs;
    // A pty delivers at once, so the line's character time is added to both sides to project the
    // ratio a real 19200-baud line would give.
    const double ratioReal = (wallMs + charsMs) / (floorMs + charsMs);

    // The CPU spent in uDelay is estimated as the pause count times the per-call CPU. The rest,
    // over the wall time outside the pauses and the sampler, is the uploader's share. For example,
    // 0.05 s over 5 s gives 1 %.
    const double udCpuS = pauses * udCpu / 1000.0;
    const double outside = cpu - udCpuS;
    const double wallOutsideS = (wallMs - pausesMs) / 1000.0 - sampler.OwnS;
    out.CpuPercent = 100.0 * outside / wallOutsideS;

    std::printf("  counted: %d reset tr%s, %d start byte%s, %d NAK-wait pass%s, %d reply poll a block\n", tries,
                tries == 1 ? "y" : "ies", startBytes, startBytes == 1 ? "" : "s", nakPasses, nakPasses == 1 ? "" : "es",
                repliesPolls);
    std::printf("  uDelay(500) during the upload: median %.4f ms of %zu calls (10th-90th percentile %.4f-%.4f);\n"
                "    before %.4f ms, after %.4f ms; the samples took %.3f s of CPU, kept out of the figures below\n",
                ud, sampler.WallMs.size(), Percentile(sampler.WallMs, 0.1), Percentile(sampler.WallMs, 0.9),
                before.WallMs, after.WallMs, sampler.CpuS);
    std::printf("  wall time, click to return         %12.3f s\n", wallMs / 1000);
    std::printf("  floor                              %12.3f s  = waits %.3f s + %.0f uDelay pauses %.3f s\n",
                floorMs / 1000, waitsMs / 1000, pauses, pausesMs / 1000);
    std::printf("  character times of a real line     %12.3f s  (%d x 132 x 10 bits / 19200 baud; not in the floor)\n",
                charsMs / 1000, blocks);
    std::printf("  ratio wall / floor                 %12.4f    goal <= %.2f: %s\n", out.Ratio, RatioGoal,
                Met(out.Ratio <= RatioGoal));
    std::printf("  ratio on a real line (projected)   %12.4f    (character times added to wall and floor)\n", ratioReal);
    std::printf("  CPU of the uploader's thread       %12.3f s  (process, simulator thread included: %.3f s)\n", cpu, proc);
    std::printf("  CPU in uDelay (estimated)          %12.3f s  (%.0f x %.4f ms)\n", udCpuS, pauses, udCpu);
    std::printf("  CPU outside uDelay                 %12.3f s\n", outside);
    std::printf("  CPU share outside uDelay           %12.2f %%  of one core, over %.3f s; goal < %.0f %%: %s\n",
                out.CpuPercent, wallOutsideS, CpuGoalPercent, Met(out.CpuPercent < CpuGoalPercent));

    // Where the time beyond the floor goes, from the arrival times on the
    // line. A frame runs from its SOH to its checksum.
    std::vector<double> frameExcess, gapExcess;
    // From a frame's first byte to its last, the mandated time is the two 10 ms Delays plus 128
    // uDelay pauses. Between frames it is the 120 ms wait plus the reply polls.
    const double frameMandated = 10 + 10 + BlockSize * ud;
    const double gapMandated = 120 + 10 * repliesPolls;
    for (size_t k = 0; k < frames.size(); ++k) {
        frameExcess.push_back(Ms(frames[k].At - frames[k].From) - frameMandated);
        if (k + 1 < frames.size())
            gapExcess.push_back(Ms(frames[k + 1].From - frames[k].At) - gapMandated);
    }
    // Each phase's mandated time comes from the waits between its two events. For example, the
    // first phase is ReopenPort's two 500 ms Delays. For the summed phases, measured is the summed
    // excess plus the mandated total, which is the summed real duration.
    const std::vector<Phase> phases = {
        {"click -> first reset request (reopen)", 1000, Ms(resets.front().From - t0)},
        {"first reset request -> first start byte", tries * 400.0 + 10, Ms(starts.front().From - resets.front().From)},
        {"first start byte -> SOH of block 1", startBytes * 100.0 + nakPasses * 100.0 + 10,
         Ms(frames.front().From - starts.front().From)},
        {"frames, SOH -> checksum (sum)", blocks * frameMandated, Sum(frameExcess) + blocks * frameMandated},
        {"checksum -> next SOH (sum)", double(blocks - 1) * gapMandated,
         Sum(gapExcess) + double(blocks - 1) * gapMandated},
        {"last checksum -> EOT", gapMandated, Ms(eots.front().From - frames.back().At)},
        {"EOT -> return", 3000, Ms(t1 - eots.front().At)},
    };
    std::printf("  where the time goes (ms)                         mandated   measured    excess\n");
    for (const Phase& p : phases)
        PrintPhase(p);
    // Inside the frames, from each byte's arrival: what follows the number,
    // the complement, each data byte and the last one.
    const std::vector<Controller::Received> bytes = controller.Bytes();
    // Running byte offsets of the items. They index Bytes() only while the items cover that byte
    // list in the same order.
    std::vector<size_t> offsets;
    size_t offset = 0;
    for (const Item& i : items) {
        if (i.What == Kind::Frame)
            offsets.push_back(offset);
        offset += size_t(i.Bytes.size());
    }
    struct Section {
        const char* Name;
        int From, To;        // byte offsets inside the frame
        double MandatedMs;
        std::vector<double> Excess;
    };
    // Offsets inside a frame: 0 is SOH, 1 the number, 2 the complement, 3 to 130 the data bytes
    // and 131 the checksum. Nothing waits between SOH and the number, or between the last data
    // byte and the checksum.
    std::vector<Section> sections = {
        {"SOH -> number", 0, 1, 0, {}},
        {"number -> complement (Delay 10)", 1, 2, 10, {}},
        {"complement -> data 1 (Delay 10, uDelay)", 2, 3, 10 + ud, {}},
        {"data 1 -> data 128 (127 x uDelay)", 3, 130, 127 * ud, {}},
        {"data 128 -> checksum (log update)", 130, 131, 0, {}},
    };
    for (size_t at : offsets) {
        // A frame whose 132 bytes have not all arrived is left out of these figures.
        if (at + FrameBytes > bytes.size())
            continue;
        for (Section& s : sections)
            s.Excess.push_back(Ms(bytes[at + size_t(s.To)].At - bytes[at + size_t(s.From)].At) - s.MandatedMs);
    }
    std::printf("  inside a frame, excess (ms)                   sum     median       99th        max\n");
    for (const Section& s : sections)
        std::printf("    %-40s %9.1f %10.3f %10.3f %10.3f\n", s.Name, Sum(s.Excess), Median(s.Excess),
                    Percentile(s.Excess, 0.99), Max(s.Excess));
    std::vector<double> perByte;
    for (size_t at : offsets)
        if (at + FrameBytes <= bytes.size())
            perByte.push_back(Ms(bytes[at + 130].At - bytes[at + 3].At) * 1000.0 / 127);
    std::printf("  a data byte on the line: median %.1f us, against %.1f us for uDelay(500) alone\n", Median(perByte),
                ud * 1000.0);
    std::printf("  excess a frame (ms): median %.3f, 99th %.3f, max %.3f\n", Median(frameExcess),
                Percentile(frameExcess, 0.99), Max(frameExcess));
    if (!gapExcess.empty())
        std::printf("  excess between frames (ms): median %.3f, 99th %.3f, max %.3f\n", Median(gapExcess),
                    Percentile(gapExcess, 0.99), Max(gapExcess));
    std::fflush(stdout);
    return out;
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_upload [blocks ...]   (each from 1 to %d; default 1 100 2000)\n", MaxBlocks);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Offscreen unless the caller chose a platform, so the window needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::vector<int> counts;
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (const QString& arg : args) {
        bool ok = false;
        const int n = arg.toInt(&ok);
        // Any argument that is not a whole number from 1 to MaxBlocks stops the run with exit code
        // 2.
        if (!ok || n < 1 || n > MaxBlocks)
            return Usage();
        counts.push_back(n);
    }
    if (counts.empty())
        counts = {1, 100, MaxBlocks};

    try {
        WindowFixture f;
        TForm4& w = f.Create();

        std::printf("Upload benchmark: the real window (Qt platform \"%s\") against the simulated controller on a pty;\n"
                    "%u cores, load average %s\n",
                    qPrintable(QGuiApplication::platformName()), std::thread::hardware_concurrency(),
                    LoadAverage().constData());
        std::printf("A pty does not pace bytes: the 132 character times of each frame (%.3f ms at 19200 baud)\n"
                    "belong in the floor only on a real line, so the floor below leaves them out; the projected\n"
                    "ratio adds them to both sides.\n",
                    FrameBytes * CharacterMs);

        // Baseline waits on an idle window, printed before the uploads.
        const UDelayTiming ud = TimeUDelay(w, 5000);
        const DelayTiming d10 = TimeDelay(w, 10, 50);
        const DelayTiming d100 = TimeDelay(w, 100, 20);
        const double idle = IdleCpuPercent(w, 3);
        std::printf("\nWaits on this machine\n");
        std::printf("  uDelay(500)  median %.4f ms, max %.4f ms, CPU %.4f ms a call (5000 calls)\n", ud.WallMs, ud.MaxMs,
                    ud.CpuMs);
        std::printf("  Delay(10)    median %.3f ms, max %.3f ms (50 runs)\n", d10.MedianMs, d10.MaxMs);
        std::printf("  Delay(100)   median %.3f ms, max %.3f ms (20 runs)\n", d100.MedianMs, d100.MaxMs);
        std::printf("  CPU while in Delay(1000): %.2f %% of one core (median of 3); goal < %.0f %%: %s\n", idle,
                    CpuGoalPercent, Met(idle < CpuGoalPercent));
        std::fflush(stdout);

        std::vector<Outcome> outcomes;
        for (int n : counts)
            outcomes.push_back(RunUpload(f, n));

        std::printf("\nSummary (goals: ratio <= %.2f, CPU outside uDelay < %.0f %% of one core)\n", RatioGoal,
                    CpuGoalPercent);
        std::printf("  %8s %10s %10s\n", "blocks", "ratio", "CPU %");
        for (const Outcome& o : outcomes) {
            if (o.Ok)
                std::printf("  %8d %10.4f %10.2f   %s, %s\n", o.Blocks, o.Ratio, o.CpuPercent,
                            Met(o.Ratio <= RatioGoal), Met(o.CpuPercent < CpuGoalPercent));
            else
                std::printf("  %8d   upload did not complete\n", o.Blocks);
        }
        const bool all = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.Ok; });
        // Exit code 1 means some upload did not complete. A missed goal does not change the code.
        return all ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_upload: %s\n", error.what());
        return 1;
    }
}
