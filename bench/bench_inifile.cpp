// Times what the settings file costs with large files: creating the object
// (reading and parsing), the two start-up reads, and the "Apply" save. Prints
// measurements only; nothing here passes or fails.
//
// Usage: bench_inifile [sections ...] [--line MB] [--runs N]
//   each sections figure is a file of that many sections with one key each;
//   --line adds two files whose last section holds one line of that many MB,
//   of ASCII and of Latin-1 letters.
//   Defaults: 10000 200000 --line 100 --runs 3. The files go to TMPDIR.

#include "platform/IniFile.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Sample {
    std::string Name;
    QByteArray Bytes;
};

// DOSER comes last, so a lookup that walks the sections walks all of them.
Sample Sections(long count)
{
    QByteArray bytes;
    bytes.reserve(count * 16 + 64);
    for (long i = 0; i < count; ++i)
        bytes += "[S" + QByteArray::number(qlonglong(i)) + "]\nk=v\n";
    bytes += "[DOSER]\nCOM=/dev/cu.usbserial-A901S44C\n";
    return {std::to_string(count) + " sections", bytes};
}

// The line is ASCII, or Latin-1 letters (0xE9), which are no UTF-8: each
// such byte is kept as a character of its own.
Sample LongLine(long megabytes, char fill = 'a')
{
    QByteArray bytes = "[DOSER]\nCOM=/dev/cu.usbserial-A901S44C\n[LONG]\nx=";
    bytes += QByteArray(qsizetype(megabytes) * 1024 * 1024, fill);
    bytes += "\n";
    return {"one line of " + std::to_string(megabytes) + " MB" + (fill == 'a' ? "" : ", Latin-1"), bytes};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs body runs times and gives the median wall time.
double Time(int runs, const std::function<void()>& body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        body();
        times.push_back(Seconds(Clock::now() - t0));
    }
    return Median(times);
}

bool Measure(const QTemporaryDir& dir, const Sample& sample, int runs)
{
    const QString path = dir.filePath(QStringLiteral("quordev.conf"));
    auto writeSample = [&] {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(sample.Bytes) == sample.Bytes.size();
    };
    if (!writeSample()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }

    QString port;
    const double load = Time(runs, [&] {
        const TIniFile ini(path);
        port = ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/tty.Morvik-SPPDev"));
    });
    const TIniFile ini(path);
    const double reads = Time(runs, [&] {
        (void)ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/tty.Morvik-SPPDev"));
        (void)ini.ReadString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/cu.usbserial-A901S44C"));
    });
    // What "Apply" does: a fresh object, one change, the save on release.
    const double apply = Time(runs, [&] {
        auto object = std::make_unique<TIniFile>(path);
        object->WriteString(QStringLiteral("DOSER"), QStringLiteral("COM"), QStringLiteral("/dev/cu.other"));
        TIniFile::Free(object);
    });

    std::printf("%-24s %9.2f MB  load %9.4f s  two reads %9.6f s  apply %9.4f s  %s\n", sample.Name.c_str(),
                double(sample.Bytes.size()) / 1e6, load, reads, apply,
                port == QStringLiteral("/dev/cu.usbserial-A901S44C") ? "" : "(wrong value read)");
    std::fflush(stdout);
    QFile::remove(path);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> sections;
    long lineMb = -1;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--line") == 0 && i + 1 < argc)
            lineMb = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            sections.push_back(std::atol(argv[i]));
    }
    if (sections.empty() && lineMb < 0) {
        sections = {10000, 200000};
        lineMb = 100;
    }

    const QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    std::printf("files in %s, median of %d runs\n", qPrintable(dir.path()), runs);
    for (long count : sections)
        if (!Measure(dir, Sections(count), runs))
            return 1;
    if (lineMb > 0 && (!Measure(dir, LongLine(lineMb), runs) || !Measure(dir, LongLine(lineMb, '\xE9'), runs)))
        return 1;
    return 0;
}
