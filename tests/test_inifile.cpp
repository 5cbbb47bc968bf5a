// The settings file: what is read from a file's bytes, what a save writes
// back, the home directory, and the errors of unreadable and unwritable
// files.
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "support/Privilege.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString kPortDefault = QStringLiteral("/dev/tty.Morvik-SPPDev");
const QString kFieldDefault = QStringLiteral("/dev/cu.usbserial-A901S44C");
// Not ASCII, so that each encoding shows in the bytes written.
const QString kNewPath = QString::fromUtf8("/dev/cu.Bl\xC3\xA4ser");
const QByteArray kNewPathUtf8 = kNewPath.toUtf8();
const QByteArray kUtf8Mark("\xEF\xBB\xBF");

// Bytes of a literal, embedded NULs included.
template <std::size_t N>
QByteArray Bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

QByteArray Utf8File(const QByteArray& text)
{
    return kUtf8Mark + text;
}

QByteArray Utf16File(const QString& text, bool bigEndian)
{
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8);
        const char lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
    return out;
}

void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

QStringList DirEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t ModeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

std::string RealPath(const QString& path)
{
    char resolved[PATH_MAX];
    return ::realpath(QFile::encodeName(path).constData(), resolved) ? std::string(resolved) : std::string();
}

std::string Text(const QString& s) { return s.toStdString(); }

// What a symbolic link holds; empty when the path is no link.
std::string LinkText(const QString& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, std::size_t(n));
}

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // The unprivileged child has to reach into it.
        ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0755), 0);
    }

    QString Dir() const { return FDir.path(); }
    QString Path(const QString& name = QStringLiteral("quordev.conf")) const { return FDir.filePath(name); }

private:
    QTemporaryDir FDir;
};

// ---------------------------------------------------------------------------
// A file's bytes -> the two start-up reads -> the bytes "Apply" writes.

struct RoundTrip {
    const char* Name;
    std::optional<QByteArray> In;  // nullopt: no file
    std::optional<QString> Com;    // nullopt: both reads give their defaults
    TIniEncoding Encoding;
    QByteArray Out;                // after WriteString("DOSER", "COM", kNewPath)
};

std::vector<RoundTrip> RoundTrips()
{
    const QByteArray newLine = "COM=" + kNewPathUtf8 + "\n";
    const QString newLine16 = QStringLiteral("COM=") + kNewPath + QStringLiteral("\n");
    const QString u = QString::fromUtf8("/dev/cu.\xC3\xBC");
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
        {"NulEndsText", Bytes("[DOSER]\nCOM=/dev/a\0junk\n[X]\nk=v\n"), QStringLiteral("/dev/a"),
         TIniEncoding::Utf8, Utf8File("[DOSER]\n" + newLine + "\n")},
        {"Utf16NulEndsText", Utf16File(QStringLiteral("[DOSER]\nCOM=/dev/a") + QChar(0) + QStringLiteral("\n[X]\n"), true),
         QStringLiteral("/dev/a"), TIniEncoding::Utf16BE, Utf16File("[DOSER]\n" + newLine16 + "\n", true)},
    };
}

void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.Name;
}

class IniRoundTrip : public IniFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(IniRoundTrip, ReadsThenWritesBack)
{
    const RoundTrip& c = GetParam();
    if (c.In)
        WriteBytes(Path(), *c.In);

    auto ini = std::make_unique<TIniFile>(Path());
    EXPECT_EQ(ini->Encoding(), c.Encoding);
    EXPECT_EQ(Text(ini->ReadString("DOSER", "COM", kPortDefault)), Text(c.Com.value_or(kPortDefault)));
    EXPECT_EQ(Text(ini->ReadString("doser", "com", kFieldDefault)), Text(c.Com.value_or(kFieldDefault)));
    EXPECT_EQ(ini->ReadString("DOSER", "COM", kPortDefault).isNull(), false);
    EXPECT_FALSE(ini->Modified());

    ini->WriteString("DOSER", "COM", kNewPath);
    EXPECT_TRUE(ini->Modified());
    EXPECT_EQ(ini->FileBytes().toHex(' ').toStdString(), c.Out.toHex(' ').toStdString());

    TIniFile::Free(ini);
    EXPECT_EQ(ini, nullptr);
    EXPECT_EQ(ReadBytes(Path()).toHex(' ').toStdString(), c.Out.toHex(' ').toStdString());
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"}) << "no temporary file left behind";

    const TIniFile again(Path());
    EXPECT_EQ(Text(again.ReadString("DOSER", "COM", kPortDefault)), Text(kNewPath));
}

INSTANTIATE_TEST_SUITE_P(Files, IniRoundTrip, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Reading and changing in memory.

TEST_F(IniFileTest, PathsThatNameNoFileReadAsEmpty)
{
    ASSERT_TRUE(QDir(Dir()).mkdir("adir"));
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(Path("dangling")).constData()), 0);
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
    WriteBytes(Path(), QString::fromUtf8("[\xC3\x84rger]\n\xC3\xB6l=1\n[Other]\nk=2\n").toUtf8());
    const TIniFile ini(Path());
    EXPECT_EQ(Text(ini.ReadString(QString::fromUtf8("\xC3\xA4RGER"), QString::fromUtf8("\xC3\x96L"), "d")), "1");
    EXPECT_EQ(Text(ini.ReadString(QString::fromUtf8("\xC3\x84rger"), "k", "d")), "d") << "key of another section";
    EXPECT_EQ(Text(ini.ReadString("Missing", "k", "d")), "d");
}

TEST_F(IniFileTest, WriteStringKeepsGivenSpellingOfNewNamesAndAlwaysMarksModified)
{
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    auto ini = std::make_unique<TIniFile>(Path());
    ini->WriteString("doser", "COM", "/dev/a");
    EXPECT_TRUE(ini->Modified()) << "an unchanged value marks too";
    ini->WriteString("New", "Key", "v");
    ini->WriteString("new", "other", "w");
    EXPECT_EQ(ini->FileBytes(), Utf8File("[DOSER]\nCOM=/dev/a\n\n[New]\nKey=v\nother=w\n\n"));
    ini->UpdateFile();
    EXPECT_FALSE(ini->Modified());
    EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=/dev/a\n\n[New]\nKey=v\nother=w\n\n"));
}

TEST_F(IniFileTest, FreeOfUnchangedObjectWritesNothing)
{
    const QByteArray original = "[DOSER]\r\nCOM=/dev/a\r\n";
    WriteBytes(Path(), original);
    for (const QString& path : {Path(), Path("absent")}) {
        SCOPED_TRACE(Text(path));
        auto ini = std::make_unique<TIniFile>(path);
        (void)ini->ReadString("DOSER", "COM", kPortDefault);
        TIniFile::Free(ini);
        EXPECT_EQ(ini, nullptr);
    }
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_FALSE(QFile::exists(Path("absent")));

    std::unique_ptr<TIniFile> none;
    TIniFile::Free(none);
    EXPECT_EQ(none, nullptr);
}

// ---------------------------------------------------------------------------
// Saving: what the new file is, and what a failed save leaves.

TEST_F(IniFileTest, SaveKeepsPermissionBitsOfOldFile)
{
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604), mode_t(0444)}) {
        SCOPED_TRACE(mode);
        WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), mode), 0);
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", kNewPath);
        TIniFile::Free(ini);
        EXPECT_EQ(ModeOf(Path()), mode);
        EXPECT_EQ(ReadBytes(Path()), Utf8File("[DOSER]\nCOM=" + kNewPathUtf8 + "\n\n"));
        ASSERT_TRUE(QFile::remove(Path()));
    }
}

TEST_F(IniFileTest, NewFileGetsModeFromUmask)
{
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        auto ini = std::make_unique<TIniFile>(Path());
        ini->WriteString("DOSER", "COM", kNewPath);
        TIniFile::Free(ini);
        ::umask(old);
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
        ASSERT_EQ(::symlink(l.Target, QFile::encodeName(Path(l.Link)).constData()), 0);
        auto ini = std::make_unique<TIniFile>(Path(l.Link));
        ini->WriteString("DOSER", "COM", QString::fromLatin1(l.Link));
        TIniFile::Free(ini);
        EXPECT_EQ(LinkText(Path(l.Link)), l.Target) << "the link itself is left as it was";
        EXPECT_EQ(ReadBytes(Path(l.File)), Utf8File(QByteArray("[DOSER]\nCOM=") + l.Link + "\n\n"));
    }
    EXPECT_EQ(DirEntries(Path("real")), (QStringList{"created", "settings"}));
}

TEST_F(IniFileTest, DirectoryAtPathFailsSaveAndChangesNothing)
{
    ASSERT_TRUE(QDir(Dir()).mkpath("quordev.conf/inside"));
    auto ini = std::make_unique<TIniFile>(Path());
    ini->WriteString("DOSER", "COM", kNewPath);
    try {
        TIniFile::Free(ini);
        ADD_FAILURE() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(Text(e.Message),
                  Text(QStringLiteral("Cannot create file \"%1\". %2").arg(Path(), SysErrorMessage(EISDIR))));
    }
    EXPECT_EQ(ini, nullptr) << "released although the save failed";
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
    EXPECT_EQ(DirEntries(Path()), QStringList{"inside"});
}

TEST_F(IniFileTest, WriteFailingHalfwayKeepsOldFile)
{
    const QByteArray original = "; kept\n[DOSER]\nCOM=/dev/a\n[X]\nk=v\n";
    WriteBytes(Path(), original);
    constexpr rlim_t kLimit = 4096;
    const QString longPath = QStringLiteral("/dev/") + QString(2 * kLimit, QLatin1Char('p'));
    // A file size limit makes the write stop partway: the first write call
    // is cut short, the next one fails.
    const ChildResult r = RunInChild([&](std::string& message) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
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
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// As root every file is readable and every directory writable; these checks
// run in a child that has given up root.

TEST_F(IniFileTest, UnreadableFileRaisesOpenErrorWithAbsolutePath)
{
    WriteBytes(Path(), "[DOSER]\nCOM=/dev/a\n");
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0200), 0);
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
            return ini ? 3 : 0;
        }
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, "Cannot create file \"" + Text(Path()) + "\". " + Text(SysErrorMessage(EACCES)));
    EXPECT_EQ(ReadBytes(Path()), original);
    EXPECT_EQ(DirEntries(Dir()), QStringList{"quordev.conf"});
}

// ---------------------------------------------------------------------------
// The home directory and absolute paths.

class HomePathTest : public ::testing::Test {
protected:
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
    for (const char* home : {"/home/someone", "/home/someone/", "relative/dir"}) {
        ::setenv("HOME", home, 1);
        EXPECT_EQ(Text(GetHomePath()), home);
    }
}

TEST_F(HomePathTest, EmptyOrUnsetHomeFallsBackToAccount)
{
    ASSERT_FALSE(AccountHome().isEmpty()) << "the test account has no passwd entry";
    ::setenv("HOME", "", 1);
    EXPECT_EQ(Text(GetHomePath()), Text(AccountHome()));
    ::unsetenv("HOME");
    EXPECT_EQ(Text(GetHomePath()), Text(AccountHome()));
}

TEST_F(HomePathTest, NoAccountEntryGivesEmptyText)
{
    constexpr uid_t kUnusedId = 54321;
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root to take a user ID without a passwd entry";
    if (::getpwuid(kUnusedId))
        GTEST_SKIP() << "user ID " << kUnusedId << " has a passwd entry here";
    const ChildResult r = RunAsUser(kUnusedId, kUnusedId, [](std::string& message) {
        ::unsetenv("HOME");
        message = Text(GetHomePath());
        return 0;
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Message;
    EXPECT_EQ(r.Message, "");
}

TEST(ExpandFileName, RelativePathsGetWorkingDirectoryWithoutNormalising)
{
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const QString base = QFile::decodeName(cwd);
    const QString prefix = base.endsWith('/') ? base : base + '/';
    EXPECT_EQ(Text(ExpandFileName("/a/../b//c")), "/a/../b//c");
    EXPECT_EQ(Text(ExpandFileName("x/../y")), Text(prefix + "x/../y"));
    EXPECT_EQ(Text(ExpandFileName("./quordev.conf")), Text(prefix + "./quordev.conf"));
}

}  // namespace
