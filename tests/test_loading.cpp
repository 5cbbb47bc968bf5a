// Loading a firmware image through "Open file..." of the real window: what a
// load puts in the image buffer, the size and the log box, and what a
// cancelled, refused or failed load leaves alone.

#include "support/Privilege.h"
#include "support/Window.h"

#include "platform/Errors.h"
#include "platform/FileStream.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

// Readable failure output for texts.
[[maybe_unused]] static void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Distinct bytes, every value among them, differing with the seed.
QByteArray Pattern(qsizetype size, int seed)
{
    // Byte i is (i*7 + i/251 + seed) & 0xFF, so with seed 1, byte 0 is 1, byte 1 is 8 and byte 251
    // is 1759 & 255 = 223. Because 7 is odd, i*7 alone runs through all 256 values every 256
    // bytes. The i/251 term makes byte i+256 differ from byte i by 1 or 2, so bytes copied to a
    // wrong offset still show up.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}

// The three log lines that a successful load leaves, with the loaded size filled into the second.
QStringList LoadedLines(qsizetype size)
{
    return {
        QStringLiteral("Firmware file loaded."),
        QStringLiteral("Program size: %1 bytes.").arg(size),
        QStringLiteral("Now push Update button to write Firmware into Quorvane Doser memory."),
    };
}

// The system's text for an errno value in the local 8-bit encoding, which is the form the expected
// error messages embed.
QString SystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What a load may change.
struct Image {
    QString AFileName;
    int32_t FileSize = 0;
    // The whole buffer, not just FileSize bytes, so that bytes left beyond the size are compared
    // too.
    std::vector<uint8_t> Buffer;
    QStringList Log;
};

// Copies the state by value, so a later load cannot alter a snapshot taken before it.
Image Snapshot(WindowFixture& f)
{
    const TForm4& w = f.W();
    return {w.AFileName, w.FileSize, {w.FileBuffer.begin(), w.FileBuffer.end()}, f.LogLines()};
}

// The names of the fields that differ.
QStringList Changed(const Image& before, const Image& after)
{
    // An empty list means nothing changed; the tests compare against QStringList{} so that a
    // failure prints the names of the fields that moved.
    QStringList names;
    if (before.AFileName != after.AFileName)
        names << QStringLiteral("AFileName");
    if (before.FileSize != after.FileSize)
        names << QStringLiteral("FileSize");
    if (before.Buffer != after.Buffer)
        names << QStringLiteral("FileBuffer");
    if (before.Log != after.Log)
        names << QStringLiteral("log");
    return names;
}

// True when the buffer starts with the bytes.
bool BufferStartsWith(const TForm4& w, const QByteArray& bytes)
{
    // The three-iterator std::equal reads bytes.size() entries from FileBuffer, so the buffer must
    // be at least that long; the 255999-byte case relies on this. QByteArray's char may be signed,
    // so it is cast to uint8_t before comparing.
    return std::equal(bytes.begin(), bytes.end(), w.FileBuffer.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; });
}

// Each test gets a fresh fixture and window, so no state carries over between tests.
class Loading : public ::testing::Test {
protected:
    // A first image, so that "unchanged" means more than the start-up state.
    void LoadFirst()
    {
        // An ASSERT in a void helper returns only from the helper, so a failing LoadFirst lets the
        // calling test run on.
        f.Load(f.MakeFile(QStringLiteral("first.bin"), first));
        ASSERT_EQ(w.FileSize, first.size());
        ASSERT_TRUE(f.Errors.isEmpty());
    }

    // Members initialise in declaration order, so f must stay above w, which is built by
    // f.Create().
    WindowFixture f;
    TForm4& w = f.Create();
    const QByteArray first = Pattern(1000, 1);
};

TEST_F(Loading, CancelChangesNothing)
{
    const Image start = Snapshot(f);
    EXPECT_EQ(start.FileSize, 0);
    EXPECT_TRUE(start.AFileName.isEmpty());
    EXPECT_TRUE(std::all_of(start.Buffer.begin(), start.Buffer.end(), [](uint8_t b) { return b == 0; }));
    // A dialog answered with no path, as a cancel, while nothing has been loaded yet.
    f.AnswerDialog(std::nullopt);
    WindowFixture::Click(w.CornerButton1);
    EXPECT_EQ(Changed(start, Snapshot(f)), QStringList{});

    // Repeats the cancel after a real load, so that the loaded name, size, bytes and log must all
    // survive it.
    LoadFirst();
    const Image loaded = Snapshot(f);
    f.AnswerDialog(std::nullopt);
    WindowFixture::Click(w.CornerButton1);
    EXPECT_EQ(Changed(loaded, Snapshot(f)), QStringList{});
    EXPECT_TRUE(f.Errors.isEmpty());
}

TEST_F(Loading, PutsTheFileAtTheStartOfTheBufferAndReportsItsSize)
{
    const QString path = f.MakeFile(QStringLiteral("image.bin"), first);
    f.Load(path);
    EXPECT_TRUE(f.Errors.isEmpty());
    EXPECT_EQ(w.AFileName, path);
    EXPECT_EQ(w.FileSize, 1000);
    EXPECT_TRUE(BufferStartsWith(w, first));
    // A fresh window's buffer is zero past the 1000 loaded bytes.
    EXPECT_TRUE(std::all_of(w.FileBuffer.begin() + 1000, w.FileBuffer.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(f.LogLines(), LoadedLines(1000));
}

TEST_F(Loading, AnyNameOrLinkLoadsTheBytesBehindIt)
{
    // Non-ASCII directory and file names, plus a symlink to that file. AFileName must hold the
    // path as given, the link itself and not its target.
    const QString dir = f.Home() + QStringLiteral("/Прошивка ü");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString unicode = dir + QStringLiteral("/насос-ファーム.hex");
    {
        QFile file(unicode);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(first);
    }
    const QString link = f.Home() + QStringLiteral("/link");
    ASSERT_EQ(::symlink(unicode.toUtf8().constData(), link.toUtf8().constData()), 0);

    for (const QString& path : {unicode, link}) {
        // Loading a different pattern first means a match on first can only come from this
        // iteration's load.
        f.Load(f.MakeFile(QStringLiteral("other"), Pattern(1000, 2)));
        f.Load(path);
        EXPECT_TRUE(f.Errors.isEmpty()) << path.toStdString();
        EXPECT_EQ(w.AFileName, path);
        EXPECT_EQ(w.FileSize, 1000) << path.toStdString();
        EXPECT_TRUE(BufferStartsWith(w, first)) << path.toStdString();
    }
}

TEST_F(Loading, EmptyFileLoadsAsNothingAndUpdateThenDoesNothing)
{
    LoadFirst();
    const Image before = Snapshot(f);
    // A zero-byte file still replaces the name and logs size 0, but leaves the earlier 1000 bytes
    // in the buffer.
    const QString path = f.MakeFile(QStringLiteral("empty.bin"), {});
    f.Load(path);
    EXPECT_TRUE(f.Errors.isEmpty());
    EXPECT_EQ(w.AFileName, path);
    EXPECT_EQ(w.FileSize, 0);
    EXPECT_EQ(Snapshot(f).Buffer, before.Buffer);
    EXPECT_EQ(f.LogLines(), LoadedLines(0));

    // An Update that did anything would open this port, which fails.
    w.XComPort1->DeviceName = f.Home() + QStringLiteral("/no-such-port");
    // With size 0, Update must neither open the port nor report an error nor change the image.
    const Image loaded = Snapshot(f);
    WindowFixture::Click(w.CornerButton2);
    EXPECT_TRUE(f.Errors.isEmpty());
    EXPECT_FALSE(w.XComPort1->Active());
    EXPECT_EQ(Changed(loaded, Snapshot(f)), QStringList{});
}

TEST_F(Loading, ShorterImageKeepsTheBytesOfTheLongerBeyondItsSize)
{
    LoadFirst();
    const QByteArray second = Pattern(100, 2);
    f.Load(f.MakeFile(QStringLiteral("second.bin"), second));
    EXPECT_EQ(w.FileSize, 100);
    EXPECT_EQ(f.LogLines(), LoadedLines(100));
    // second holds 100 bytes, so bytes 0..99 come from it and bytes 100..999 are still those of
    // first.
    EXPECT_TRUE(BufferStartsWith(w, second + first.mid(100)));
    // Past the 1000 bytes of first, the buffer was never written and stays zero.
    EXPECT_TRUE(std::all_of(w.FileBuffer.begin() + first.size(), w.FileBuffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Loading, ImageOfUpTo255999BytesLoadsLargerIsRefused)
{
    LoadFirst();
    struct Case {
        qsizetype size;
        bool loads;
    };
    // 255999 is the largest size that loads; 256000 is the first size refused, and the two larger
    // sizes check that refusal holds beyond the boundary.
    const Case cases[] = {{255999, true}, {256000, false}, {256004, false}, {1000000, false}};
    for (const Case& c : cases) {
        const QByteArray bytes = Pattern(c.size, 3);
        f.Errors.clear();
        const Image before = Snapshot(f);
        f.Load(f.MakeFile(QStringLiteral("image-%1.bin").arg(c.loads ? QLatin1String("fits") : QLatin1String("big")), bytes));
        if (c.loads) {
            EXPECT_TRUE(f.Errors.isEmpty()) << c.size;
            EXPECT_EQ(w.FileSize, c.size);
            EXPECT_TRUE(BufferStartsWith(w, bytes)) << c.size;
            EXPECT_EQ(f.LogLines(), LoadedLines(c.size));
            // Without this, the next before-snapshot would hold a 255999-byte image.
            LoadFirst();  // the refusals start from a small image again
        } else {
            // ASSERT ends the whole test here, since indexing Errors[0] below needs one entry.
            ASSERT_EQ(f.Errors.size(), 1) << c.size;
            EXPECT_TRUE(f.Errors[0].contains(QStringLiteral("255999"))) << f.Errors[0].toStdString();
            // A refusal must leave name, size, bytes and log as they were, so the size check comes
            // before anything is written.
            EXPECT_EQ(Changed(before, Snapshot(f)), QStringList{}) << c.size;
        }
    }
}

TEST_F(Loading, FileThatCannotBeOpenedRaisesAndChangesNothing)
{
    LoadFirst();
    struct Case {
        const char* what;
        QString path;
        int error;
    };
    const QString dir = f.Home() + QStringLiteral("/folder.bin");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString dangling = f.Home() + QStringLiteral("/dangling.bin");
    // A link to a path that was never created fails with ENOENT, just like a missing file.
    ASSERT_EQ(::symlink((f.Home() + QStringLiteral("/gone")).toUtf8().constData(), dangling.toUtf8().constData()), 0);
    const Case cases[] = {
        {"missing", f.Home() + QStringLiteral("/removed.bin"), ENOENT},
        {"directory", dir, EISDIR},
        {"dangling link", dangling, ENOENT},
    };
    for (const Case& c : cases) {
        f.Errors.clear();
        const Image before = Snapshot(f);
        f.Load(c.path);
        // The expected text quotes the path and ends with the system text plus a full stop.
        const QString expected = QStringLiteral("Cannot open file \"%1\". %2.").arg(c.path, SystemText(c.error));
        EXPECT_EQ(f.Errors, QStringList{expected}) << c.what;
        EXPECT_EQ(Changed(before, Snapshot(f)), QStringList{}) << c.what;
    }
}

// Anything but a regular file is refused before a byte is read, and never
// waits: a FIFO without a writer would block an open for good, the others
// never end or have no size.
TEST_F(Loading, OnlyARegularFileLoadsAndNothingWaits)
{
    LoadFirst();
    const QString fifo = f.Home() + QStringLiteral("/pipe.bin");
    const QString busyFifo = f.Home() + QStringLiteral("/busy-pipe.bin");
    for (const QString& path : {fifo, busyFifo})
        ASSERT_EQ(::mkfifo(path.toUtf8().constData(), 0600), 0);
    // A writer with bytes in the pipe.
    const int writer = ::open(busyFifo.toUtf8().constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "firmware", 8), 8);
    const QString zeroLink = f.Home() + QStringLiteral("/zero.bin");
    // A link to a character device, so the type check must look at the target and not the link.
    ASSERT_EQ(::symlink("/dev/zero", zeroLink.toUtf8().constData()), 0);

    // Should an open wait on the bare FIFO after all, a writer comes after
    // 5 s, so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    // Polls every 10 ms up to 500 times, about 5 s. An O_WRONLY|O_NONBLOCK open succeeds only when
    // a reader is waiting. Closing it at once lets a blocked open return and its read see end of
    // file.
    std::thread rescue([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            const int fd = ::open(fifo.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });

    const QString notRegular = QStringLiteral("It is not a regular file");
    struct Case {
        QString path;
        QString error;
    };
    const Case cases[] = {
        {fifo, QStringLiteral("Cannot open file \"%1\". %2.").arg(fifo, notRegular)},
        {busyFifo, QStringLiteral("Cannot open file \"%1\". %2.").arg(busyFifo, notRegular)},
        {QStringLiteral("/dev/zero"), QStringLiteral("Cannot open file \"/dev/zero\". %1.").arg(notRegular)},
        {QStringLiteral("/dev/urandom"), QStringLiteral("Cannot open file \"/dev/urandom\". %1.").arg(notRegular)},
        {zeroLink, QStringLiteral("Cannot open file \"%1\". %2.").arg(zeroLink, notRegular)},
        // A regular file of the kernel's whose size reads 0.
        {QStringLiteral("/proc/self/status"),
         QStringLiteral("Cannot read file \"/proc/self/status\". It holds more than the 0 bytes that its size gives.")},
    };
    for (const Case& c : cases) {
        f.Errors.clear();
        const Image before = Snapshot(f);
        const auto start = std::chrono::steady_clock::now();
        f.Load(c.path);
        // Each case must finish within 2 s, well under the rescue's 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path.toStdString() << " waited";
        EXPECT_EQ(f.Errors, QStringList{c.error});
        EXPECT_EQ(Changed(before, Snapshot(f)), QStringList{}) << c.path.toStdString();
    }
    // Set before join, otherwise join would wait out the full 5 s.
    done = true;
    rescue.join();
    ::close(writer);
}

// A file with mode 0 opened straight through TFileStream. The open runs through
// RunUnprivilegedWithMessage, since root ignores file modes.
TEST(FileStream, UnreadableFileGivesThePermissionError)
{
    // A directory others may enter, holding a file that nobody may read.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // QTemporaryDir creates its directory with mode 0700, and an unprivileged process could not
    // even enter it.
    ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
    const QString path = dir.path() + QStringLiteral("/locked.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("firmware");
    }
    ASSERT_EQ(::chmod(path.toUtf8().constData(), 0), 0);

    const ChildResult result = RunUnprivilegedWithMessage([&](std::string& message) {
        try {
            TFileStream stream(path);
            message = "opened";
            return 1;
        } catch (const EFOpenError& error) {
            message = error.Message.toStdString();
            return 0;
        }
    });
    EXPECT_EQ(result.ExitCode, 0) << result.Message;
    // The exception's Message ends with the system text and no final full stop.
    EXPECT_EQ(result.Message, QStringLiteral("Cannot open file \"%1\". %2").arg(path, SystemText(EACCES)).toStdString());
}

// A file of the kernel's that reports a size of a whole page but holds only
// a few bytes: any readable module parameter or kernel attribute.
std::optional<QString> FileShorterThanItsSize()
{
    // Searches module parameters first, then kernel attributes, and returns the first match.
    for (const char* pattern : {"/sys/module/*/parameters/*", "/sys/kernel/*"}) {
        glob_t found{};
        // A nonzero glob result, such as no match, skips the pattern.
        if (::glob(pattern, 0, nullptr, &found) != 0)
            continue;
        std::optional<QString> result;
        for (size_t i = 0; i < found.gl_pathc && !result; ++i) {
            const char* path = found.gl_pathv[i];
            struct stat st {};
            // The size must be positive and within the 255999 limit, so the load is not refused
            // for its size before it reads.
            if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > 255999)
                continue;
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            // One byte more than the size is read, so a full read gives got >= size and only a
            // read that ends early is picked.
            std::vector<char> content(size_t(st.st_size) + 1);
            const ssize_t got = ::read(fd, content.data(), content.size());
            ::close(fd);
            if (got > 0 && got < st.st_size)
                result = QString::fromLocal8Bit(path);
        }
        ::globfree(&found);
        if (result)
            return result;
    }
    return std::nullopt;
}

TEST_F(Loading, ShortReadIsReportedAndLeavesTheImage)
{
    const std::optional<QString> path = FileShorterThanItsSize();
    // GTEST_SKIP returns from the test, so *path below is only reached with a value.
    if (!path)
        GTEST_SKIP() << "no file here reads shorter than its size";
    LoadFirst();
    const Image before = Snapshot(f);
    f.Load(*path);
    ASSERT_EQ(f.Errors.size(), 1) << path->toStdString();
    // Only the path is required in the message; its wording is not fixed here.
    EXPECT_TRUE(f.Errors[0].contains(*path)) << f.Errors[0].toStdString();
    EXPECT_EQ(Changed(before, Snapshot(f)), QStringList{}) << path->toStdString();
}

}  // namespace
