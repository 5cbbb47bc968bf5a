// The settings file: what is read from a file's bytes, what a save writes
// back, the home directory, and the errors of unreadable and unwritable
// files.
#include "platform/ByteText.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/SafeFile.h"
#include "support/Privilege.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// Two different defaults, one for each start-up read, so that a round trip can tell which read
// fell back: when the file gives no COM value, each read must return its own default and not the
// other's.
const QString kPortDefault = QStringLiteral("/dev/tty.Morvik-SPPDev");
const QString kFieldDefault = QStringLiteral("/dev/cu.usbserial-A901S44C");
// Not ASCII, so that each encoding shows in the bytes written.
const QString kNewPath = QString::fromUtf8("/dev/cu.Bl\xC3\xA4ser");
// The bytes that expected UTF-8 output splices in for the new value; a UTF-8 save writes the value
// as exactly these bytes.
const QByteArray kNewPathUtf8 = kNewPath.toUtf8();
// The mark that Utf8File puts first. Every expected UTF-8 output starts with it, including those
// for a missing file, an empty file and a file read without a mark, so a save adds it where it was
// absent.
const QByteArray kUtf8Mark("\xEF\xBB\xBF");

// Bytes of a literal, embedded NULs included.
template <std::size_t N>
QByteArray Bytes(const char (&text)[N])
{
    // N counts the NUL that ends the literal, so N - 1 keeps every written byte, inner NULs
    // included; building from a plain char pointer would stop at the first NUL. Example:
    // Bytes("a\0b") has N = 4 and gives 3 bytes.
    return QByteArray(text, N - 1);
}

// The bytes of a UTF-8 file that carries its mark: the mark, then the text unchanged.
QByteArray Utf8File(const QByteArray& text)
{
    return kUtf8Mark + text;
}

// Builds a UTF-16 file by hand: a two-byte mark that gives the byte order, then each code unit as
// two bytes. A surrogate pair is two code units and so becomes four bytes, and no line end is
// changed. Example: 'A' (0x0041) appends 41 00 for little-endian and 00 41 for big-endian.
QByteArray Utf16File(const QString& text, bool bigEndian)
{
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar c : text) {
        // Splits one code unit into its high and low byte; the order in which they are appended is
        // the only difference between the two byte orders.
        const char hi = char(c.unicode() >> 8);
        const char lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
    return out;
}

// ASSERT inside a void helper returns only from the helper, so a caller goes on after a failed
// write unless it checks for a fatal failure, as the not-regular test does after its Make step.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncate so that a file left by an earlier loop pass or row is wholly replaced, not partly
    // overwritten.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives a marker text rather than failing, so a missing or unreadable file shows up as a readable
// mismatch in the comparison that uses it.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Hidden and system entries are listed too, sorted by name, so any file a save leaves behind shows
// up in the "no temporary file" checks, whatever its name.
QStringList DirEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Only the permission bits: the mask drops the type bits. lstat reports a link's own mode rather
// than its target's. On failure it gives all bits set, which differs from every mode the tests
// expect.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

// realpath resolves links, "." and ".." into the absolute name the open errors are expected to
// report; an unresolvable path gives an empty string, which matches no expected message.
std::string RealPath(const QString& path)
{
    char resolved[PATH_MAX];
    return ::realpath(QFile::encodeName(path).constData(), resolved) ? std::string(resolved) : std::string();
}

// Converts to std::string so that gtest prints both sides as text when a comparison fails.
std::string Text(const QString& s) { return s.toStdString(); }

// What a symbolic link holds; empty when the path is no link.
std::string LinkText(const QString& path)
{
    char buffer[PATH_MAX];
    // readlink does not end the buffer with a NUL, so the string is built from the returned length
    // n only.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, std::size_t(n));
}

// stat follows links, so this is the inode of the file a path names; 0 when there is none. Equal
// inodes before and after a save show the file was written in place, a different one that it was
// replaced.
ino_t InodeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The file type as lstat sees it: a link stays a link.
mode_t TypeOf(const QString& path)
{
    struct stat st {};
    // 0 when the path names nothing, so a missing entry still compares cleanly against a recorded
    // type.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void ChangeMode(const QString& path, mode_t mode)
{
    // ASSERT here ends only this helper, as in WriteBytes.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << Text(path);
}

// Makes path the unprivileged account's own, as a user's home and settings
// are. Not being root, the caller's files are its own already.
void GiveToUser(const QString& path)
{
    // Ownership is changed only as root, since only root may give a file away; lchown changes a
    // link itself, not its target.
    if (RunningAsRoot()) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), kUnprivilegedUid, kUnprivilegedGid), 0) << Text(path);
    }
}

// "Apply" on path: a fresh object, the new value, the save on release. Gives
// "saved" or the text of the EFCreateError.
std::string SaveNewValue(const QString& path, const QString& value = kNewPath)
{
    // The object is made fresh, so the save writes only what this file held plus the new value.
    // TIniFile::Free saves on release and throws EFCreateError when that fails; the message is
    // turned into text so it can pass from a child process to the parent as the child's message.
    auto ini = std::make_unique<TIniFile>(path);
    ini->WriteString("DOSER", "COM", value);
    try {
        TIniFile::Free(ini);
        return "saved";
    } catch (const EFCreateError& e) {
        return Text(e.Message);
    }
}

// The exact message expected from a failed save: the path in quotes, then the reason.
std::string CreateError(const QString& path, const QString& reason)
{
    return Text(QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason));
}

// Runs body in a child that can neither hang the suite nor take the
// machine's memory: SIGALRM ends it after a few seconds, and its address
// space may grow by a bounded amount only.
ChildResult RunBounded(const std::function<int(std::string& message)>& body)
{
    // The child reads its current size in pages from the first field of /proc/self/statm. If that
    // read fails, pages stays 0 and no address-space limit is set, but the alarm still applies.
    return RunInChild([&](std::string& message) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        if (pages > 0) {
            // Limit = current size plus 512 MiB. Example: 10000 pages of 4096 bytes is about 41
            // MB, so the child may reach about 41 MB + 512 MiB before allocations fail.
            const rlim_t bytes = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
            const rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::alarm(5);
        return body(message);
    });
}

// Each test gets a fresh temporary directory, removed with the fixture; every file a test makes
// lies inside it.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a directory every path would be invalid, so the test stops here.
        ASSERT_TRUE(FDir.isValid());
        // The unprivileged child has to reach into it.
        ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0755), 0);
    }

    QString Dir() const { return FDir.path(); }
    // The default name is the settings file's own name; other names are for the extra entries some
    // tests make beside it.
    QString Path(const QString& name = QStringLiteral("quordev.conf")) const { return FDir.filePath(name); }

private:
    QTemporaryDir FDir;
};

// ---------------------------------------------------------------------------
// A file's bytes -> the two start-up reads -> the bytes "Apply" writes.

struct RoundTrip {
    // The row's name, used both as the gtest parameter name and by PrintTo.
    const char* Name;
    std::optional<QByteArray> In;  // nullopt: no file
    std::optional<QString> Com;    // nullopt: both reads give their defaults
    TIniEncoding Encoding;
    QByteArray Out;                // after WriteString("DOSER", "COM", kNewPath)
};

// Each row goes from a file's bytes to the two reads and to the bytes written after COM is set.
// Across the rows: comments, blank lines and lines before the first header are dropped; repeated
// sections are merged into the first; each section ends with a blank line; and DOSER is added at
// the end when the file lacks it.
std::vector<RoundTrip> RoundTrips()
{
    // The COM line a UTF-8 save writes. It takes the place of the last COM line of the section, or
    // is added at the section's end, as in KeyAppendedToItsSection, where it goes before [X].
    const QByteArray newLine = "COM=" + kNewPathUtf8 + "\n";
    // The same line as text, for UTF-16 output, which Utf16File encodes in the row's byte order.
    const QString newLine16 = QStringLiteral("COM=") + kNewPath + QStringLiteral("\n");
    // A path that is not ASCII, used in the marked UTF-8 and UTF-16 rows so that decoding shows in
    // what the reads return.
    const QString u = QString::fromUtf8("/dev/cu.\xC3\xBC");
    // In DuplicateKeys the read gives the last COM and the write replaces that last line. A bare
    // key line counts as the key with no value: the read falls back to the default, but the write
    // fills that line and keeps its spelling, as BareLineAfterKeyLine shows.
    return {
        {"MissingFile", std::nullopt, std::nullopt, TIniEncoding::None, Utf8File("[DOSER]\n" + newLine + "\n")},
        {"EmptyFile", Bytes(""), std::nullopt, TIniEncoding::Utf8, Utf8File("[DOSER]\n" + newLine + "\n")},
        {"LetterCaseAndSpaces", Bytes("[ doser ]\n  Com  =  /dev/cu.old  \n"), QStringLiteral("/dev/cu.old"),
         TIniEncoding::Utf8, Utf8File("[doser]\nCom=" + kNewPathUtf8 + "\n\n")},
        {"ControlCharactersTrimmed", Bytes("\t[\x01" "DOSER\x1f]\x02\nCOM\x1f=\x03/dev/a\x04\n"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\n" + newLine + "\n")},
        {"DuplicateKeys", Bytes("[DOSER]\nCOM=/dev/a\nBAUD=1\nCOM=/dev/b\n"), QStringLiteral("/dev/b"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\nCOM=/dev/a\nBAUD=1\n" + newLine + "\n")},
        {"BareKeyLine", Bytes("[DOSER]\nCOM\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[DOSER]\n" + newLine + "\n")},
        {"BareLineAfterKeyLine", Bytes("[DOSER]\nCOM=/dev/a\ncom\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[DOSER]\nCOM=/dev/a\ncom=" + kNewPathUtf8 + "\n\n")},
        {"EmptyValue", Bytes("[DOSER]\nCOM =  \n"), QString(), TIniEncoding::Utf8,
         Utf8File("[DOSER]\n" + newLine + "\n")},
        {"SimilarNamesAndEqualsInValue", Bytes("[DOSER]\nCOMPORT=1\nCOM = a=b\nXCOM=2\n"), QStringLiteral("a=b"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\nCOMPORT=1\n" + newLine + "XCOM=2\n\n")},
        {"BracketLineThatIsNoHeader", Bytes("[DOSER]\n[X] y\nCOM=/dev/a\n"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\n[X] y\n" + newLine + "\n")},
        {"CommentsAndPreambleDropped",
         Bytes("top=1\n[DOSER\n; c\n[A]\nx = 1\n;COM=/dev/a\n\n   \n[B]\nplain text\n"), std::nullopt,
         TIniEncoding::Utf8, Utf8File("[A]\nx=1\n\n[B]\nplain text\n\n[DOSER]\n" + newLine + "\n")},
        {"EmptySectionName", Bytes("[]\nCOM=/dev/a\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[]\nCOM=/dev/a\n\n[DOSER]\n" + newLine + "\n")},
        {"KeyAppendedToItsSection", Bytes("[DOSER]\nA=1\n[X]\nB=2\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[DOSER]\nA=1\n" + newLine + "\n[X]\nB=2\n\n")},
        {"RepeatedSectionsMerged", Bytes("[DOSER]\nA=1\n[X]\nB=2\n[doser]\nCOM=/dev/a\n[x]\nC=3\n"),
         QStringLiteral("/dev/a"), TIniEncoding::Utf8,
         Utf8File("[DOSER]\nA=1\n" + newLine + "\n[X]\nB=2\nC=3\n\n")},
        {"CrLfWithoutMark", Bytes("[DOSER]\r\nCOM=/dev/a\r\n[X]\r\nk=v\r\n"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\n" + newLine + "\n[X]\nk=v\n\n")},
        {"LoneCrAndNoFinalBreak", Bytes("[X]\rk=v\r\r[DOSER]\n\rCOM=/dev/a"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[X]\nk=v\n\n[DOSER]\n" + newLine + "\n")},
        {"Utf8Mark", Utf8File("[DOSER]\nCOM=/dev/cu.\xC3\xBC\n"), u, TIniEncoding::Utf8,
         Utf8File("[DOSER]\n" + newLine + "\n")},
        {"SecondMarkIsText", Utf8File(Utf8File("[DOSER]\nCOM=/dev/a\n")), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[DOSER]\n" + newLine + "\n")},
        {"Utf16LE", Utf16File("[DOSER]\r\nCOM=" + u + "\r\n[X]\r\nk=v\r\n", false), u, TIniEncoding::Utf16LE,
         Utf16File("[DOSER]\n" + newLine16 + "\n[X]\nk=v\n\n", false)},
        {"Utf16BE", Utf16File("[DOSER]\r\nCOM=" + u + "\r\n[X]\r\nk=v\r\n", true), u, TIniEncoding::Utf16BE,
         Utf16File("[DOSER]\n" + newLine16 + "\n[X]\nk=v\n\n", true)},
        // Bytes that are no UTF-8 are another program's: each comes back as it was.
        {"Latin1WithoutMark", Bytes("[Printer]\nowner=M\xFC" "ller\npath=/home/\xE9t\xE9\n[DOSER]\nCOM=/dev/a\n"),
         QStringLiteral("/dev/a"), TIniEncoding::Utf8,
         Utf8File("[Printer]\nowner=M\xFC" "ller\npath=/home/\xE9t\xE9\n\n[DOSER]\n" + newLine + "\n")},
        {"Latin1AfterMark", Utf8File("[Printer]\r\nowner=M\xFC" "ller\r\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[Printer]\nowner=M\xFC" "ller\n\n[DOSER]\n" + newLine + "\n")},
        {"Latin1InNamesAndInTheValue", Bytes("[\xC4rger]\n\xF6l=1\n[DOSER]\nCOM=/dev/cu.\xFC\nNOTE=\xE9\n"),
         QStringLiteral("/dev/cu.") + EscapedByte(0xFC), TIniEncoding::Utf8,
         Utf8File("[\xC4rger]\n\xF6l=1\n\n[DOSER]\n" + newLine + "NOTE=\xE9\n\n")},
        {"StrayContinuationBytes", Bytes("[X]\na=\x80\nb=x\xBF\xBFy\n"), std::nullopt, TIniEncoding::Utf8,
         Utf8File("[X]\na=\x80\nb=x\xBF\xBFy\n\n[DOSER]\n" + newLine + "\n")},
        {"LeadBytesCutOff", Bytes("[X]\na=\xC3x\nb=\xE2\x82\nc=\xF0\x9F\x98=\nd=\xC3\xC3\xA9\n"), std::nullopt,
         TIniEncoding::Utf8,
         Utf8File("[X]\na=\xC3x\nb=\xE2\x82\nc=\xF0\x9F\x98=\nd=\xC3\xC3\xA9\n\n[DOSER]\n" + newLine + "\n")},
        {"OverlongForms", Bytes("[X]\na=\xC0\xAF\nb=\xC1\xBF\nc=\xE0\x80\xAF\nd=\xF0\x80\x80\xAF\n"), std::nullopt,
         TIniEncoding::Utf8,
         Utf8File("[X]\na=\xC0\xAF\nb=\xC1\xBF\nc=\xE0\x80\xAF\nd=\xF0\x80\x80\xAF\n\n[DOSER]\n" + newLine + "\n")},
        {"EncodedSurrogates", Bytes("[X]\na=\xED\xA0\x80\nb=\xED\xBF\xBF\nc=\xED\xA0\xBD\xED\xB8\x80\n"), std::nullopt,
         TIniEncoding::Utf8,
         Utf8File("[X]\na=\xED\xA0\x80\nb=\xED\xBF\xBF\nc=\xED\xA0\xBD\xED\xB8\x80\n\n[DOSER]\n" + newLine + "\n")},
        {"BytesF5ToFFAndBeyondU10FFFF", Bytes("[X]\na=\xF5\x80\x80\x80\nb=\xF8\x88\x80\x80\x80\nc=\xFE\xFF\nd=\xF4\x90\x80\x80\n"),
         std::nullopt, TIniEncoding::Utf8,
         Utf8File("[X]\na=\xF5\x80\x80\x80\nb=\xF8\x88\x80\x80\x80\nc=\xFE\xFF\nd=\xF4\x90\x80\x80\n\n[DOSER]\n" + newLine
                  + "\n")},
        {"SequenceCutOffAtEndOfFile", Bytes("[DOSER]\nCOM=/dev/a\n[X]\nk=\xE2\x82"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\n" + newLine + "\n[X]\nk=\xE2\x82\n\n")},
        // The odd last byte of a UTF-16 file is no character and stays last.
        {"Utf16LEOddLength", Utf16File("[DOSER]\r\nCOM=" + u + "\r\n[X]\r\nk=v\r\n", false) + "\x7A", u,
         TIniEncoding::Utf16LE, Utf16File("[DOSER]\n" + newLine16 + "\n[X]\nk=v\n\n", false) + "\x7A"},
        {"Utf16BEOddLength", Utf16File("[X]\nk=v", true) + "\xD8", std::nullopt, TIniEncoding::Utf16BE,
         Utf16File("[X]\nk=v\n\n[DOSER]\n" + newLine16 + "\n", true) + "\xD8"},
    };
}

// gtest prints a parameter with this, so a failure names the row rather than dumping its bytes.
void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.Name;
}

// The fixture's temporary directory combined with one RoundTrip row per test.
class IniRoundTrip : public IniFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(IniRoundTrip, ReadsThenWritesBack)
{
    const RoundTrip& c = GetParam();
    // A row without bytes leaves the directory empty, so the read sees no file.
    if (c.In)
        WriteBytes(Path(), *c.In);

    auto ini = std::make_unique<TIniFile>(Path());
    // The encoding is decided from the bytes when the object is made: None for no file, UTF-8
    // unless a UTF-16 mark is found.
    EXPECT_EQ(ini->Encoding(), c.Encoding);
    // The port's read, in the section's and key's given spelling.
    EXPECT_EQ(Text(ini->ReadString("DOSER", "COM", kPortDefault)), Text(c.Com.value_or(kPortDefault)));
    // The field's read, in other letter cases and with its own default, so it checks both the
    // case-blind lookup and the default it falls back to.
    EXPECT_EQ(Text(ini->ReadString("doser", "com", kFieldDefault)), Text(c.Com.value_or(kFieldDefault)));
    // Even an empty value comes back as an empty string, not a null one.
    EXPECT_EQ(ini->ReadString("DOSER", "COM", kPortDefault).isNull(), false);
    // Reads never mark the object modified; only WriteString does.
    EXPECT_FALSE(ini->Modified());

    ini->WriteString("DOSER", "COM", kNewPath);
    EXPECT_TRUE(ini->Modified());
    // FileBytes gives the bytes a save would write, before anything is saved. Comparing hex dumps
    // makes any difference in marks, NULs or line ends visible in the failure output.
    EXPECT_EQ(ini->FileBytes().toHex(' ').toStdString(), c.Out.toHex(' ').toStdString());

    // Free saves because the object is modified, then releases it and resets the pointer, which
    // the next line checks.
    TIniFile::Free(ini);
    EXPECT_EQ(ini, nullptr);
    EXPECT_EQ(ReadBytes(Path()).toHex(' ').toStdString(), c.Out.toHex(' ').toStdString());
    // The save leaves only the settings file in the directory, whichever way it was written.
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"}) << "no temporary file left behind";

    // A fresh read must return the new value, so what was written parses back to it.
    const TIniFile again(Path());
    EXPECT_EQ(Text(again.ReadString("DOSER", "COM", kPortDefault)), Text(kNewPath));
}

INSTANTIATE_TEST_SUITE_P(Files, IniRoundTrip, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Reading and changing in memory.

TEST_F(IniFileTest, PathsThatNameNoFileReadAsEmpty)
{
    // Two of the cases are entries that exist but are not regular files: a directory and a link to
    // nothing.
    ASSERT_TRUE(QDir(Dir()).mkdir("adir"));
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(Path("dangling")).constData()), 0);
    // A path below a missing directory is included too; each case must read exactly like an absent
    // file.
    for (const char* name : {"absent", "adir", "dangling", "absent/below"}) {
        SCOPED_TRACE(name);
        const TIniFile ini(Path(name));
        EXPECT_EQ(ini.Encoding(), TIniEncoding::None);
        EXPECT_EQ(Text(ini.ReadString("DOSER", "COM", kPortDefault)), Text(kPortDefault));
        EXPECT_FALSE(ini.Modified());
    }
}

TEST_F(IniFileTest, NamesMatchIgnoringLetterCaseBeyondAscii)
{
    // The names are written as UTF-8 in one spelling of letter case and looked up below in
    // another, so the match ignores case beyond ASCII.
    WriteBytes(Path(), QString::fromUtf8("[\xC3\x84rger]\n\xC3\xB6l=1\n[Other]\nk=2\n").toUtf8());
    const TIniFile ini(Path());
    EXPECT_EQ(Text(ini.ReadString(QString::fromUtf8("\xC3\xA4RGER"), QString::fromUtf8("\xC3\x96L"), "d")), "1");
    // Keys are looked up only in the section that is named, so a key of [Other] is not found under
    // this section.
    EXPECT_EQ(Text(ini.ReadString(QString::fromUtf8("\xC3\x84rger"), "k", "d")), "d") << "key of another section";
    EXPECT_EQ(Text(ini.ReadString("Missing", "k", "d")), "d");
}

TEST_F(IniFileTest, WriteStringKeepsGivenSpellingOfNewNamesAndAlwaysMarksModified)
{
    // The file already holds the value written below, so only the modified flag can show the
    // write.
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    auto ini = std::make_unique<TIniFile>(Path());
    ini->WriteString("doser", "COM", "/dev/a");
    EXPECT_TRUE(ini->Modified()) << "an unchanged value marks too";
    // A new section takes the spelling of its first write; the later write in lower case goes to
    // the same section, and its new key keeps the spelling given to it.
    ini->WriteString("New", "Key", "v");
    ini->WriteString("new", "other", "w");
    EXPECT_EQ(ini->FileBytes(), Utf8File("[DOSER]\nCOM=/dev/a\n\n[New]\nKey=v\nother=w\n\n"));
    // UpdateFile saves at once and clears the modified flag, so a later Free would write nothing.
    ini->UpdateFile();
    EXPECT_FALSE(ini->Modified());
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=/dev/a\n\n[New]\nKey=v\nother=w\n\n"));
}

TEST_F(IniFileTest, FreeOfUnchangedObjectWritesNothing)
{
    // CRLF line ends, which a save would turn into LF; finding them unchanged shows that no save
    // took place.
    const QByteArray original = "[DOSER]\r\nCOM=/dev/a\r\n";
    WriteBytes(Path(), original);
    // Both an existing file and an absent one: after reads alone neither may be written or
    // created.
    for (const QString& path : {Path(), Path("absent")}) {
        SCOPED_TRACE(Text(path));
        auto ini = std::make_unique<TIniFile>(path);
        (void)ini->ReadString("DOSER", "COM", kPortDefault);
        TIniFile::Free(ini);
        EXPECT_EQ(ini, nullptr);
    }
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_FALSE(QFile::exists(Path("absent")));

    // Free on an empty pointer neither throws nor writes anything.
    std::unique_ptr<TIniFile> none;
    TIniFile::Free(none);
    EXPECT_EQ(none, nullptr);
}

// ---------------------------------------------------------------------------
// Saving: what the new file is, and what a failed save leaves.

TEST_F(IniFileTest, SaveKeepsPermissionBitsOfOldFile)
{
    // 0604 is an unusual mix, so a mode taken from the umask or from a fixed default would not
    // match it by chance.
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604)}) {
        SCOPED_TRACE(mode);
        WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), mode), 0);
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", kNewPath);
        TIniFile::Free(ini);
        // The content is new, yet the file keeps the old mode, whether it was written in place or
        // replaced.
        EXPECT_EQ(ModeOf(Path()), mode);
        EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n"));
        ASSERT_TRUE(QFile::remove(Path()));
    }
}

TEST_F(IniFileTest, NewFileGetsModeFromUmask)
{
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE(mask);
        // umask returns the mask it replaces; that mask is put back before the checks, so later
        // tests see the process's own mask.
        const mode_t old = ::umask(mask);
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", kNewPath);
        TIniFile::Free(ini);
        ::umask(old);
        // A new file gets 0666 with the umask bits cleared. Example: mask 027 gives 0640, mask 0
        // gives 0666.
        EXPECT_EQ(ModeOf(Path()), 0666 & ~mask);
        ASSERT_TRUE(QFile::remove(Path()));
    }
}

TEST_F(IniFileTest, SaveThroughSymlinkReplacesItsTargetAndKeepsTheLink)
{
    ASSERT_TRUE(QDir(Dir()).mkdir("real"));
    WriteBytes(Path("real/settings"), "[DOSER]\nCOM=/dev/a\n");
    const struct {
        const char* Link;
        const char* Target;  // as the link holds it
        const char* File;    // what it names, from the test directory
    } links[] = {
        {"relative", "real/settings", "real/settings"},
        {"chained", "relative", "real/settings"},
        {"dangling", "real/created", "real/created"},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.Link);
        // Each link is made only now, so the "chained" link points at the "relative" one made in
        // the pass before.
        ASSERT_EQ(::symlink(l.Target, QFile::encodeName(Path(l.Link)).constData()), 0);
        auto ini = std::make_unique<TIniFile>(Path(l.Link));
        // The value is the link's name, so each file's content shows which save wrote it.
        ini->WriteString("DOSER", "COM", QString::fromLatin1(l.Link));
        TIniFile::Free(ini);
        EXPECT_EQ(LinkText(Path(l.Link)), l.Target) << "the link itself is left as it was";
        EXPECT_EQ(ReadBytes(Path(l.File)), Utf8File(QByteArray("[DOSER]\nCOM=") + l.Link + "\n\n"));
    }
    // The dangling link's save created its target, and no other entry is left in the folder where
    // the targets lie.
    EXPECT_EQ(DirEntries(Path("real")), (QStringList{"created", "settings"}));
}

TEST_F(IniFileTest, DirectoryAtPathFailsSaveAndChangesNothing)
{
    // The directory holds an entry, so the check at the end can show that nothing inside it was
    // removed.
    ASSERT_TRUE(QDir(Dir()).mkpath("quordev.conf/inside"));
    auto ini = std::make_unique<TIniFile>(Path());
    ini->WriteString("DOSER", "COM", kNewPath);
    try {
        TIniFile::Free(ini);
        ADD_FAILURE() << "no error";
    } catch (const EFCreateError& e) {
        // The reason given is the system text for EISDIR.
        EXPECT_EQ(Text(e.Message),
                  Text(QStringLiteral("Cannot create file \"%1\". %2").arg(Path(), SysErrorMessage(EISDIR))));
    }
    // Free releases the object even when the save throws.
    EXPECT_EQ(ini, nullptr) << "released although the save failed";
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
    EXPECT_EQ(DirEntries(Path()), QStringList{"inside"});
}

TEST_F(IniFileTest, WriteFailingHalfwayKeepsOldFile)
{
    const QByteArray original = "; kept\n[DOSER]\nCOM=/dev/a\n[X]\nk=v\n";
    WriteBytes(Path(), original);
    // A file size limit of 4096 bytes for the child.
    constexpr rlim_t kLimit = 4096;
    // The value is 8192 characters long, so the new file cannot fit under the limit and the write
    // stops partway.
    const QString longPath = QStringLiteral("/dev/") + QString(2 * kLimit, QLatin1Char('p'));
    // A file size limit makes the write stop partway: the first write call
    // is cut short, the next one fails.
    const ChildResult r = RunInChild([&](std::string& message) {
        // Ignoring SIGXFSZ makes a write beyond the limit fail with EFBIG instead of ending the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        // Exit code 2 shows that the limit could not be set; the check on the exit code then fails
        // with it.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", longPath);
        try {
            TIniFile::Free(ini);
            message = "no error";
            return 1;
        } catch (const EFCreateError& e) {
            message = Text(e.Message);
            return 0;
        }
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, Text(QStringLiteral("Cannot create file \"%1\". %2").arg(Path(), SysErrorMessage(EFBIG))));
    // The original file is unchanged, and the next line shows that the partly written temporary
    // file was removed.
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// A file far larger than any settings file (a sparse one costs nothing) is
// refused before it is read, not read until memory runs out.
TEST_F(IniFileTest, FileTooLargeToHoldRaisesOpenError)
{
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    // The file is extended to 2^40 bytes (1 TiB); the extension is sparse, so the disk holds
    // almost nothing.
    ASSERT_EQ(::truncate(QFile::encodeName(Path()).constData(), off_t(1) << 40), 0);
    try {
        const TIniFile ini(Path());
        ADD_FAILURE() << "no error";
    } catch (const EFOpenError& e) {
        // Opening is refused with EFBIG before anything is read.
        EXPECT_EQ(Text(e.Message), "Cannot open file \"" + Text(Path()) + "\". " + Text(SysErrorMessage(EFBIG)));
    }
}

// As root every file is readable and every directory writable; these checks
// run in a child that has given up root.

TEST_F(IniFileTest, UnreadableFileRaisesOpenErrorWithAbsolutePath)
{
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    // Mode 0200: the owner may write but not read.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0200), 0);
    // Both cases expect the same absolute name: a relative path is reported with the working
    // directory resolved in front of it.
    const std::string expected =
        "Cannot open file \"" + RealPath(Dir()) + "/quordev.conf\". " + Text(SysErrorMessage(EACCES));
    const struct {
        const char* Name;
        QString Path;
        QString WorkDir;
    } cases[] = {
        {"absolute", QFile::decodeName(RealPath(Dir()).c_str()) + "/quordev.conf", QStringLiteral("/")},
        {"relative", QStringLiteral("quordev.conf"), Dir()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
            // Exit code 2 marks a failed change of directory, distinct from 1 for a missing error.
            if (::chdir(QFile::encodeName(c.WorkDir).constData()) != 0)
                return 2;
            try {
                const TIniFile ini(c.Path);
                message = "no error";
                return 1;
            } catch (const EFOpenError& e) {
                message = Text(e.Message);
                return 0;
            }
        });
        EXPECT_EQ(r.ExitCode, 0) << r.Message;
        EXPECT_EQ(r.Message, expected);
    }
}

TEST_F(IniFileTest, UnwritableDirectoryRaisesCreateErrorAndKeepsOldFile)
{
    const QByteArray original = "; kept\n[DOSER]\r\nCOM=/dev/a\r\n";
    WriteBytes(Path(), original);
    // The unprivileged child may neither write this file nor create entries in the 0755 directory,
    // so no way of saving is left to it.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0644), 0);
    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", kNewPath);
        try {
            TIniFile::Free(ini);
            message = "no error";
            return 1;
        } catch (const EFCreateError& e) {
            message = Text(e.Message);
            // Exit code 3 shows that the object was not released when the save failed.
            return ini ? 3 : 0;
        }
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, "Cannot create file \"" + Text(Path()) + "\". " + Text(SysErrorMessage(EACCES)));
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

TEST_F(IniFileTest, WriteProtectedFileIsRefusedForAnOrdinaryAccountButNotForRoot)
{
    const QByteArray original = "; kept\n[DOSER]\r\nCOM=/dev/a\r\n";
    WriteBytes(Path(), original);
    // The account's own home and file: it could replace the file by a rename,
    // so only asking the file itself refuses the save.
    GiveToUser(Dir());
    GiveToUser(Path());
    // The file is read-only even for its owner, who could still rename a new file over it in a
    // folder that is also its own.
    ChangeMode(Path(), 0444);
    // Recorded so that the checks below can show the file was neither replaced nor rewritten.
    const ino_t inode = InodeOf(Path());

    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        message = SaveNewValue(Path());
        return 0;
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, CreateError(Path(), SysErrorMessage(EACCES)));
    EXPECT_EQ(ReadBytes(Path()), original);
    // The same inode: the refused save did not replace the file by a rename.
    EXPECT_EQ(InodeOf(Path()), inode);
    EXPECT_EQ(ModeOf(Path()), mode_t(0444));
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});

    // The rest needs root, who may write a file whatever its mode.
    if (!RunningAsRoot())
        GTEST_SKIP() << "root's own save needs root";
    EXPECT_EQ(SaveNewValue(Path()), "saved");
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n"));
    // Root's save keeps the read-only mode of the file.
    EXPECT_EQ(ModeOf(Path()), mode_t(0444));
}

// A file that may be written is saved even where the temporary file or the
// rename is refused: it is then overwritten in place.
struct InPlace {
    const char* Name;
    mode_t DirMode;
    mode_t FileMode;
    // When false, the folder and the file stay with the test process rather than the unprivileged
    // account.
    bool UsersOwn;  // the folder and the file belong to the account
    QByteArray Old;
};

void PrintTo(const InPlace& c, std::ostream* os)
{
    *os << c.Name;
}

class IniSaveInPlace : public IniFileTest, public ::testing::WithParamInterface<InPlace> {};

TEST_P(IniSaveInPlace, WritesTheFileItself)
{
    const InPlace& c = GetParam();
    WriteBytes(Path(), c.Old);
    if (c.UsersOwn) {
        GiveToUser(Dir());
        GiveToUser(Path());
    }
    ChangeMode(Path(), c.FileMode);
    // The folder's mode is set last, since the sticky case needs it to be 01777 while the file
    // remains in place.
    ChangeMode(Dir(), c.DirMode);
    const ino_t inode = InodeOf(Path());

    // SaveNewValue's text crosses from the child as its message; exit code 0 only shows that the
    // child got that far.
    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        message = SaveNewValue(Path());
        return 0;
    });
    // The folder is made writable again before any check, so the fixture's temporary directory can
    // be removed whatever the outcome.
    ChangeMode(Dir(), 0755);

    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, "saved");
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n"));
    // The same inode: the file was rewritten where it is, not replaced.
    EXPECT_EQ(InodeOf(Path()), inode);
    EXPECT_EQ(ModeOf(Path()), c.FileMode);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// A 0555 folder lets no new entry be made. The shorter row also needs the old content's tail cut
// away, and the longer row needs the file to grow.
INSTANTIATE_TEST_SUITE_P(
    Folders, IniSaveInPlace,
    ::testing::Values(InPlace{"NoNewFilesAndShorterContent", 0555, 0644, true,
                              QByteArray("; a comment that the save drops, so the file gets shorter\n[DOSER]\nCOM=/dev/a\n")},
                      InPlace{"NoNewFilesAndLongerContent", 0555, 0644, true, QByteArray("[DOSER]\n")},
                      // Another's file in a sticky folder: the temporary file is
                      // made, but it may not be renamed over the file.
                      InPlace{"StickyFolderRefusesRename", 01777, 0666, false, QByteArray("[DOSER]\nCOM=/dev/a\n")}),
    [](const ::testing::TestParamInfo<InPlace>& info) { return std::string(info.param.Name); });

TEST_F(IniFileTest, InPlaceWriteFailingHalfwayPutsOldContentBack)
{
    const QByteArray original = "; kept\n[DOSER]\nCOM=/dev/a\n[X]\nk=v\n";
    WriteBytes(Path(), original);
    GiveToUser(Dir());
    GiveToUser(Path());
    // The account's own folder made 0555, so the save has to write in place.
    ChangeMode(Dir(), 0555);
    constexpr rlim_t kLimit = 4096;
    const QString longPath = QStringLiteral("/dev/") + QString(2 * kLimit, QLatin1Char('p'));
    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        // The long value makes the in-place write fail partway under the size limit.
        message = SaveNewValue(Path(), longPath);
        return 0;
    });
    ChangeMode(Dir(), 0755);
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, CreateError(Path(), SysErrorMessage(EFBIG)));
    // After the partial in-place write, the old bytes are back as they were.
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// What a new file would not have (a second name, an extended attribute) is
// kept: such a file is written in place. Any other file is replaced.
TEST_F(IniFileTest, FileWithASecondNameIsSavedUnderBothNames)
{
    WriteBytes(Path("shared.conf"), "[DOSER]\nCOM=/dev/a\n[X]\nk=v\n");
    // A second name for the same file makes its link count 2.
    ASSERT_EQ(::link(QFile::encodeName(Path("shared.conf")).constData(), QFile::encodeName(Path()).constData()), 0)
        << std::strerror(errno);
    const ino_t inode = InodeOf(Path());

    // Saved under one name; the other name must see the same new bytes.
    EXPECT_EQ(SaveNewValue(Path()), "saved");
    const QByteArray saved = Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n[X]\nk=v\n\n");
    EXPECT_EQ(ReadBytes(Path()), saved);
    EXPECT_EQ(ReadBytes(Path("shared.conf")), saved) << "the other name sees the new settings";
    // The same inode: a file with two names is written in place, not replaced.
    EXPECT_EQ(InodeOf(Path()), inode);
    EXPECT_EQ(DirEntries(Dir()), (QStringList{"quordev.conf", "shared.conf"}));

    // With one name left, a save makes a new file again.
    ASSERT_TRUE(QFile::remove(Path("shared.conf")));
    EXPECT_EQ(SaveNewValue(Path(), "/dev/b"), "saved");
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=/dev/b\n\n[X]\nk=v\n\n"));
    // With one name left the save replaces the file, so its inode changes.
    EXPECT_NE(InodeOf(Path()), inode);
}

TEST_F(IniFileTest, ExtendedAttributeSurvivesASave)
{
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    const QByteArray native = QFile::encodeName(Path());
    // Some file systems refuse user attributes; the test is skipped there.
    if (::setxattr(native.constData(), "user.origin", "editor", 6, 0) != 0)
        GTEST_SKIP() << "this file system takes no user. attributes: " << std::strerror(errno);
    ChangeMode(Path(), 0640);

    EXPECT_EQ(SaveNewValue(Path()), "saved");
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n"));
    // getxattr does not add a NUL, so the zeroed buffer ends the 6-byte value for STREQ.
    char value[16] = {};
    EXPECT_EQ(::getxattr(native.constData(), "user.origin", value, sizeof value), 6) << std::strerror(errno);
    EXPECT_STREQ(value, "editor");
    EXPECT_EQ(ModeOf(Path()), mode_t(0640));
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// ---------------------------------------------------------------------------
// Paths that hold something other than a regular file.

struct NotRegular {
    const char* Name;
    // Make may fail an ASSERT or skip the test; either ends only the lambda, which the test then
    // checks for.
    std::function<void(const QDir& dir)> Make;  // puts it at quordev.conf in dir
    // The name of the kind that the create error is expected to give.
    const char* Kind;                              // nullptr: the save is not tried
};

void PrintTo(const NotRegular& c, std::ostream* os)
{
    *os << c.Name;
}

class IniNotRegular : public IniFileTest, public ::testing::WithParamInterface<NotRegular> {};

// A FIFO would wait for a writer, a zero device never ends: each case runs in
// a bounded child, so that a regression fails instead of hanging.
TEST_P(IniNotRegular, ReadsAsNoFileAndIsLeftAsItWas)
{
    const NotRegular& c = GetParam();
    c.Make(QDir(Dir()));
    // Stops here when Make failed or skipped, since the checks would then be about the wrong
    // entry.
    if (HasFatalFailure() || IsSkipped())
        return;
    // The type, the link text and the folder's entries are recorded first; all three must be the
    // same after the child has run.
    const mode_t type = TypeOf(Path());
    const std::string link = LinkText(Path());
    const QStringList entries = DirEntries(Dir());

    const ChildResult r = RunBounded([&](std::string& message) {
        auto ini = std::make_unique<TIniFile>(Path());
        // The path must read like no file at all: no encoding and the default value.
        if (ini->Encoding() != TIniEncoding::None || ini->ReadString("DOSER", "COM", kPortDefault) != kPortDefault) {
            message = "read as a file";
            return 1;
        }
        // The save is tried only where Kind is set; otherwise reading alone is checked.
        message = c.Kind ? SaveNewValue(Path()) : "";
        return 0;
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    if (c.Kind) {
        EXPECT_EQ(r.Message, CreateError(Path(), QStringLiteral("It is %1, not a regular file").arg(c.Kind)));
    }
    EXPECT_EQ(TypeOf(Path()), type);
    EXPECT_EQ(LinkText(Path()), link);
    EXPECT_EQ(DirEntries(Dir()), entries) << "no temporary file left behind";
}

void MakeFifo(const QString& path)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0) << std::strerror(errno);
}

void MakeLink(const char* target, const QString& path)
{
    ASSERT_EQ(::symlink(target, QFile::encodeName(path).constData()), 0) << std::strerror(errno);
}

// A save is never tried through a link to a device of the system: a
// regression would replace the machine's /dev/zero.
const NotRegular kNotRegular[] = {
    {"Fifo", [](const QDir& dir) { MakeFifo(dir.filePath("quordev.conf")); }, "a named pipe"},
    {"LinkToFifo",
     [](const QDir& dir) {
         MakeFifo(dir.filePath("pipe"));
         MakeLink("pipe", dir.filePath("quordev.conf"));
     },
     "a named pipe"},
    {"ZeroDevice",
     [](const QDir& dir) {
         // Making a device node needs privilege, so without it the row is skipped.
         if (::mknod(QFile::encodeName(dir.filePath("quordev.conf")).constData(), S_IFCHR | 0644, makedev(1, 5)) != 0)
             GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
     },
     "a character device"},
    {"LinkToDevZero", [](const QDir& dir) { MakeLink("/dev/zero", dir.filePath("quordev.conf")); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, IniNotRegular, ::testing::ValuesIn(kNotRegular),
                         [](const ::testing::TestParamInfo<NotRegular>& info) { return std::string(info.param.Name); });

TEST_F(IniFileTest, FolderThatCannotBeSearchedRaisesOpenError)
{
    // Without search permission nobody can tell whether the file exists.
    const struct {
        const char* Folder;
        mode_t Mode;
        bool WithFile;
    } cases[] = {{"listable", 0644, true}, {"closed", 0000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Folder);
        ASSERT_TRUE(QDir(Dir()).mkdir(c.Folder));
        const QString path = Path(QString::fromLatin1(c.Folder) + "/quordev.conf");
        if (c.WithFile)
            WriteBytes(path, "[DOSER]\nCOM=/dev/a\n");
        // The mode is set after the file is written, since the write needs search permission on
        // the folder.
        ChangeMode(Path(c.Folder), c.Mode);
        const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
            try {
                const TIniFile ini(path);
                message = "no error";
                return 1;
            } catch (const EFOpenError& e) {
                message = Text(e.Message);
                return 0;
            }
        });
        // Search permission is given back before the checks, so the temporary directory can be
        // removed.
        ChangeMode(Path(c.Folder), 0755);
        EXPECT_EQ(r.ExitCode, 0) << r.Message;
        // Both cases report EACCES for the file's path, even where the file was never made.
        EXPECT_EQ(r.Message, Text(QStringLiteral("Cannot open file \"%1\". %2").arg(path, SysErrorMessage(EACCES))));
    }
}

// ---------------------------------------------------------------------------
// A file that was not read to its end is not saved: the save would drop
// the rest.

struct ReadShort {
    const char* Name;
    QByteArray In;        // the file's bytes, unless LinkTo is set
    // nullptr when the file's own bytes are written.
    const char* LinkTo;   // a link to this file instead
    // What the read gives: the value before the point where reading stopped, or the default when
    // nothing usable was read.
    QString Com;          // what the reads give
    // The text the error puts after "up to", naming the byte where reading stopped.
    const char* Stopped;  // how the message says where reading stopped
};

void PrintTo(const ReadShort& c, std::ostream* os)
{
    *os << c.Name;
}

std::vector<ReadShort> ReadShorts()
{
    // Dropping the first two bytes removes the mark, so the file starts with '[' followed by a
    // zero byte.
    QByteArray utf16NoMark = Utf16File(QStringLiteral("[DOSER]\r\nCOM=/dev/a\r\n[X]\r\nk=v\r\n"), false);
    utf16NoMark.remove(0, 2);
    // The byte positions count from the file's start, mark included. NulInUtf8: "[DOSER]\n" is
    // bytes 0-7 and "COM=/dev/a" bytes 8-17, so the NUL is at 18. With the 3-byte mark that moves
    // to 22. In UTF-16 the mark takes 2 bytes and 18 characters take 36, so the NUL is at 38.
    return {
        {"NulInUtf8", Bytes("[DOSER]\nCOM=/dev/a\0junk\n[X]\nk=v\n"), nullptr, QStringLiteral("/dev/a"),
         "the NUL character at byte 18"},
        {"NulAfterMark", Utf8File(Bytes("[DOSER]\nCOM=/dev/a\n\0")), nullptr, QStringLiteral("/dev/a"),
         "the NUL character at byte 22"},
        {"NulInUtf16", Utf16File(QStringLiteral("[DOSER]\nCOM=/dev/a") + QChar(0) + QStringLiteral("\n[X]\n"), true),
         nullptr, QStringLiteral("/dev/a"), "the NUL character at byte 38"},
        {"Utf16WithoutMark", utf16NoMark, nullptr, kPortDefault, "the NUL character at byte 1"},
        // A file whose size says 0 but that holds text.
        {"LongerThanItsSize", {}, "/proc/self/status", kPortDefault, "byte 0, but it is longer"},
    };
}

class IniReadShort : public IniFileTest, public ::testing::WithParamInterface<ReadShort> {};

TEST_P(IniReadShort, SaveIsRefusedAndFileKept)
{
    const ReadShort& c = GetParam();
    if (c.LinkTo)
        MakeLink(c.LinkTo, Path());
    else
        WriteBytes(Path(), c.In);
    // Recorded before the save so the bytes can be compared after the refused save.
    const QByteArray before = ReadBytes(Path());

    auto ini = std::make_unique<TIniFile>(Path());
    EXPECT_EQ(Text(ini->ReadString("DOSER", "COM", kPortDefault)), Text(c.Com));
    ini->WriteString("DOSER", "COM", kNewPath);
    try {
        TIniFile::Free(ini);
        ADD_FAILURE() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(Text(e.Message),
                  "The file \"" + Text(Path()) + "\" was read only up to " + c.Stopped
                      + "; it is left as it is, since saving it would lose the rest.");
    }
    EXPECT_EQ(ini, nullptr);
    // A file under /proc shows the reading process's own state, so its bytes are not compared.
    if (!c.LinkTo) {
        EXPECT_EQ(ReadBytes(Path()).toHex(' ').toStdString(), before.toHex(' ').toStdString());
    }
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

INSTANTIATE_TEST_SUITE_P(Files, IniReadShort, ::testing::ValuesIn(ReadShorts()),
                         [](const ::testing::TestParamInfo<ReadShort>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Which values the file gives back as they were: the rule and the file agree.

struct Value {
    const char* Name;
    QString Text;
    // The expected text from IniValueProblem.
    const char* Problem;  // "" when the value can be stored
};

void PrintTo(const Value& c, std::ostream* os)
{
    *os << c.Name;
}

std::vector<Value> Values()
{
    const QString a = QStringLiteral("/dev/cu.a");
    // Values that begin or end with a blank, or hold a break, NUL or lone surrogate, are expected
    // to come back changed; blanks inside, INI syntax, noncharacters and whole surrogate pairs
    // come back unchanged.
    return {
        {"Plain", a, ""},
        {"Empty", QString(), ""},
        {"InnerBlanks", QStringLiteral("/dev/cu.a b\tc"), ""},
        {"IniSyntaxInside", QStringLiteral("/dev/a=b;[c]"), ""},
        {"NoBreakSpaceAtEnd", a + QChar(0xA0), ""},
        {"SurrogatePair", a + QString::fromUtf8("\xF0\x9F\x98\x80"), ""},
        {"MarkCharacterFirst", QChar(0xFEFF) + a, ""},
        {"Noncharacter", a + QChar(0xFFFF), ""},
        {"LineBreakAddsSection", QStringLiteral("/dev/null\n[OTHER]\nkeep=INJECTED"), "it holds a line break"},
        {"CarriageReturn", QStringLiteral("/dev/a\rb"), "it holds a line break"},
        {"Nul", a + QChar(0) + QStringLiteral("b"), "it holds a NUL character"},
        {"LeadingSpace", QStringLiteral(" ") + a, "it begins or ends with a space or control character"},
        {"TrailingTab", a + QStringLiteral("\t"), "it begins or ends with a space or control character"},
        {"TrailingControl", a + QChar(0x1F), "it begins or ends with a space or control character"},
        {"LoneHighSurrogate", a + QChar(0xD83D), "it holds half of a surrogate pair, which is no character"},
        {"LoneLowSurrogate", QChar(0xDE00) + a, "it holds half of a surrogate pair, which is no character"},
        {"PairInWrongOrder", a + QChar(0xDE00) + QChar(0xD83D) + QStringLiteral("x"),
         "it holds half of a surrogate pair, which is no character"},
        // A byte that is no UTF-8, as a start-up read gives it, is stored as that byte.
        {"ByteThatIsNoUtf8", a + EscapedByte(0xFC) + EscapedByte(0x80), ""},
        // These two bytes would come back as one character.
        {"BytesThatFormACharacter", a + EscapedByte(0xC3) + EscapedByte(0xA9),
         "it holds half of a surrogate pair, which is no character"},
    };
}

class IniValue : public IniFileTest, public ::testing::WithParamInterface<Value> {};

// The rule and the file must agree: a problem is reported exactly when saving the value and
// reading it back gives a different string.
TEST_P(IniValue, ProblemIsReportedExactlyWhenTheFileChangesIt)
{
    const Value& c = GetParam();
    EXPECT_EQ(Text(IniValueProblem(c.Text)), c.Problem);

    // The save succeeds even for a value with a problem; only the text read back differs.
    ASSERT_EQ(SaveNewValue(Path(), c.Text), "saved");
    const TIniFile again(Path());
    const QString back = again.ReadString("DOSER", "COM", kPortDefault);
    // Problem is empty exactly when the value should come back unchanged.
    EXPECT_EQ(back == c.Text, *c.Problem == '\0') << "read back: " << back.toUtf8().toHex(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Values, IniValue, ::testing::ValuesIn(Values()),
                         [](const ::testing::TestParamInfo<Value>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Sections are found by their upper-cased names.

TEST_F(IniFileTest, SectionsMatchByUpperCasedNameAcrossManySections)
{
    // Upper-casing may change a name's length: "ß" becomes "SS".
    QByteArray bytes = QString::fromUtf8("[stra\xC3\x9F" "e]\na=1\n[\xC4\xB1]\nc=3\n[STRASSE]\nb=2\n[I]\nd=4\n").toUtf8();
    // Enough sections that a lookup by name has to be right across a large table, not only among a
    // few.
    constexpr int kMany = 3000;
    for (int i = 0; i < kMany; ++i)
        bytes += "[S" + QByteArray::number(i) + "]\nk=" + QByteArray::number(i) + "\n";
    // The odd indices are repeated in lower case, from 2999 down to 1, which makes 1500 repeats;
    // each merges into its first section, so the last k read there is "again" plus its number.
    for (int i = kMany - 1; i >= 0; i -= 2)
        bytes += "[s" + QByteArray::number(i) + "]\nk=again" + QByteArray::number(i) + "\n";
    WriteBytes(Path(), bytes);

    auto ini = std::make_unique<TIniFile>(Path());
    // Lookups in other letter cases find sections whose names change length when upper-cased.
    EXPECT_EQ(Text(ini->ReadString("STRASSE", "A", "-")), "1");
    EXPECT_EQ(Text(ini->ReadString(QString::fromUtf8("Stra\xC3\x9F" "e"), "b", "-")), "2");
    EXPECT_EQ(Text(ini->ReadString("i", "C", "-")), "3");
    EXPECT_EQ(Text(ini->ReadString(QString::fromUtf8("\xC4\xB1"), "d", "-")), "4");
    for (int i = 0; i < kMany; ++i) {
        const QString expected = (i % 2 == 1 ? QStringLiteral("again") : QString()) + QString::number(i);
        ASSERT_EQ(Text(ini->ReadString("S" + QString::number(i), "K", "-")), Text(expected)) << i;
    }
    // One past the last section: not found, so the default comes back.
    EXPECT_EQ(Text(ini->ReadString("S" + QString::number(kMany), "k", "-")), "-");

    // Merged sections keep the first header's spelling and their place.
    ini->WriteString("strasse", "e", "5");
    const QByteArray saved = ini->FileBytes();
    // Merged sections keep the first header's spelling and place, and their keys appear in file
    // order, so [S1] holds both of its k lines.
    EXPECT_TRUE(saved.startsWith(Utf8File(QString::fromUtf8("[stra\xC3\x9F" "e]\na=1\nb=2\ne=5\n\n[\xC4\xB1]\nc=3\nd=4\n\n[S0]\nk=0\n\n[S1]\nk=1\nk=again1\n\n").toUtf8())))
        << saved.left(120).toStdString();
}

// ---------------------------------------------------------------------------
// The home directory and absolute paths.

class HomePathTest : public ::testing::Test {
protected:
    // HOME is saved when set and restored in TearDown, or unset again if it was missing, so the
    // changes made here do not reach other tests.
    void SetUp() override
    {
        if (const char* home = std::getenv("HOME"))
            FSaved = home;
    }
    void TearDown() override
    {
        if (FSaved)
            ::setenv("HOME", FSaved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // The home that the passwd entry of the current user ID gives; empty without an entry.
    static QString AccountHome()
    {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? QFile::decodeName(pw->pw_dir) : QString();
    }

private:
    std::optional<std::string> FSaved;
};

TEST_F(HomePathTest, HomeVariableWinsAndIsTakenAsItIs)
{
    // The value is returned as it stands: a trailing slash is kept and a relative path is not made
    // absolute.
    for (const char* home : {"/home/someone", "/home/someone/", "relative/dir"}) {
        ::setenv("HOME", home, 1);
        EXPECT_EQ(Text(GetHomePath()), home);
    }
}

TEST_F(HomePathTest, EmptyOrUnsetHomeFallsBackToAccount)
{
    // Without a passwd entry the fallback could not be told apart from the empty result.
    ASSERT_FALSE(AccountHome().isEmpty()) << "the test account has no passwd entry";
    ::setenv("HOME", "", 1);
    EXPECT_EQ(Text(GetHomePath()), Text(AccountHome()));
    ::unsetenv("HOME");
    EXPECT_EQ(Text(GetHomePath()), Text(AccountHome()));
}

TEST_F(HomePathTest, NoAccountEntryGivesEmptyText)
{
    // A user ID taken without a passwd entry; the check below skips the test when this machine has
    // one.
    constexpr uid_t kUnusedId = 54321;
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root to take a user ID without a passwd entry";
    if (::getpwuid(kUnusedId))
        GTEST_SKIP() << "user ID " << kUnusedId << " has a passwd entry here";
    // The child runs under that ID with HOME unset, so neither source gives a home.
    const ChildResult r = RunAsUser(kUnusedId, kUnusedId, [](std::string& message) {
        ::unsetenv("HOME");
        message = Text(GetHomePath());
        return 0;
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, "");
}

// A home folder whose name is no UTF-8 (the account's, as the system gives
// it) holds the settings file that is read and saved: not some other path.
TEST_F(HomePathTest, HomeThatIsNoUtf8NamesItsOwnFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder's name holds bytes that are not UTF-8.
    const QByteArray home = QFile::encodeName(dir.path()) + "/M\xFC" "ller";
    ASSERT_EQ(::mkdir(home.constData(), 0755), 0) << std::strerror(errno);
    const QByteArray file = home + "/quordev.conf";
    const QByteArray original = "[DOSER]\nCOM=/dev/cu.\xE9\n";
    // Created with raw calls on the bytes, so the file is made at exactly this name.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, original.constData(), std::size_t(original.size())), original.size());
    ::close(fd);
    ::setenv("HOME", home.constData(), 1);

    const QString path = GetHomePath() + QStringLiteral("/quordev.conf");
    // The path built from the home must map back to the same bytes, so the folder is not renamed
    // on the way.
    EXPECT_EQ(NativeBytes(path), std::optional<QByteArray>(file));
    const QString com = TIniFile(path).ReadString("DOSER", "COM", QString());
    // A value byte that is not UTF-8 must map back to the same byte.
    EXPECT_EQ(NativeBytes(com), std::optional<QByteArray>("/dev/cu.\xE9"));

    auto ini = std::make_unique<TIniFile>(path);
    // Writes the read value with "2" added, so the saved bytes show that the original byte was
    // kept.
    ini->WriteString("DOSER", "COM", com + QStringLiteral("2"));
    TIniFile::Free(ini);
    // Qt's own file names cannot spell this folder; read it by its bytes.
    const int in = ::open(file.constData(), O_RDONLY);
    ASSERT_GE(in, 0) << std::strerror(errno);
    // 256 bytes is more than the expected file, so a single read gets it all.
    char buffer[256];
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    ::close(in);
    ASSERT_GE(got, 0);
    EXPECT_EQ(QByteArray(buffer, qsizetype(got)).toHex(' ').toStdString(),
              Utf8File("[DOSER]\nCOM=/dev/cu.\xE9" "2\n\n").toHex(' ').toStdString());
}

TEST(ExpandFileName, RelativePathsGetWorkingDirectoryWithoutNormalising)
{
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const QString base = QFile::decodeName(cwd);
    // The slash is added only when missing, so a working directory of "/" does not give a double
    // slash.
    const QString prefix = base.endsWith('/') ? base : base + '/';
    // An absolute path is returned unchanged: ".." and the double slash stay.
    EXPECT_EQ(Text(ExpandFileName("/a/../b//c")), "/a/../b//c");
    // A relative path gets the working directory in front, with ".." left in place.
    EXPECT_EQ(Text(ExpandFileName("x/../y")), Text(prefix + "x/../y"));
    EXPECT_EQ(Text(ExpandFileName("./quordev.conf")), Text(prefix + "./quordev.conf"));
}

}  // namespace
