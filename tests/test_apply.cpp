// The "Settings" tab against a pseudo-terminal: "Apply" (which path it takes,
// the saved settings file, the wait between save and open, its failures, the
// one-at-a-time rule and "Close" during its wait) and the four calibration
// commands behind the hidden buttons.

#include "support/Privilege.h"
#include "support/Pty.h"
#include "support/Window.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMetaObject>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kUtf8Mark("\xEF\xBB\xBF");
const QString kClosedPortError = QStringLiteral("Can't perform this operation on a closed port.");
const QString kNoSuchFile = QStringLiteral("No such file or directory.");

// Runs fn when the window next handles events: inside the wait of a handler
// that is clicked right after this call.
void DuringWait(QObject* context, std::function<void()> fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// The window on the "Settings" tab with a device list chosen by the test,
// and a pty standing in for the controller's serial device. The pty is
// declared first so that it outlives the port that holds it open.
struct Bench {
    Pty pty;
    WindowFixture f;
    TForm4& w;

    // Settings written before start-up reads them, made from the home's path.
    using Settings = std::function<QByteArray(const QString& home)>;

    explicit Bench(const QStringList& devices = {}, const Settings& settings = {}) : w(Start(f, settings))
    {
        w.TabControl1->setCurrentWidget(w.TabItem2);
        // Whatever this machine lists at start-up, the test decides the list.
        w.ComboEdit1->ClearItems();
        for (const QString& device : devices)
            w.ComboEdit1->AddItem(device);
    }

    static TForm4& Start(WindowFixture& f, const Settings& settings)
    {
        if (settings)
            f.WriteSettings(settings(f.Home()));
        return f.Create();
    }

    QString Device() const { return pty.SlavePath(); }
    QString Missing() const { return f.Home() + QStringLiteral("/no-such-device"); }

    // Replaces the field's text key by key, as a user types it.
    void Type(const QString& text)
    {
        QLineEdit* edit = w.ComboEdit1->lineEdit();
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    void Apply() { WindowFixture::Click(w.CornerButton3); }

    // Whether the port is open on the pty: a calibration command sent now
    // arrives there.
    bool CommandReachesPty()
    {
        pty.ReadFor(0);
        WindowFixture::Click(w.Button1);
        return pty.ReadExactly(5, 2000) == QByteArrayLiteral("#150\r");
    }

    // The home directory's names and the settings file's bytes: a failed
    // save must leave both as they were, with no temporary file behind.
    QString Snapshot() const
    {
        return QDir(f.Home()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).join(QLatin1Char(','))
            + QLatin1Char('|') + QString::fromLatin1(f.ReadSettings().toHex());
    }
};

// --- Which path "Apply" takes ------------------------------------------------

TEST(Apply, TypedPathOnEmptyListIsOpenedAndSavedAsNewFile)
{
    Bench b;
    ASSERT_EQ(b.w.ComboEdit1->count(), 0);
    ASSERT_FALSE(QFile::exists(b.f.SettingsPath()));
    const QStringList log = b.f.LogLines();
    RxText = QStringLiteral("kept");

    b.Type(b.Device());
    b.Apply();

    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.w.ComboEdit1->ItemIndex(), -1);
    EXPECT_EQ(b.w.ComboEdit1->Text(), b.Device());
    EXPECT_EQ(b.w.XComPort1->DeviceName, b.Device());
    EXPECT_TRUE(b.w.XComPort1->Active());
    EXPECT_EQ(b.pty.SlaveDescriptors().size(), 1u);
    const termios line = b.pty.Termios();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B19200)) << "opened with the start-up line settings";
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device()));
    EXPECT_EQ(b.f.LogLines(), log) << "Apply shows nothing in the log";
    EXPECT_EQ(RxText, QStringLiteral("kept")) << "Apply leaves the received text alone";
    EXPECT_FALSE(b.w.Busy());
    EXPECT_TRUE(b.CommandReachesPty());
}

// Every row ends with the pty's path taken; a wrong rule takes a path that
// does not open.
struct PathChoice {
    const char* Name;
    // The list, with "%pty" standing for the pty's path and "%missing" for
    // a path that does not exist.
    QStringList Devices;
    std::function<void(Bench&)> Prepare;
    int IndexAfter;
};

QString Expand(const Bench& b, QString text)
{
    return text.replace(QStringLiteral("%pty"), b.Device()).replace(QStringLiteral("%missing"), b.Missing());
}

void PrintTo(const PathChoice& c, std::ostream* os) { *os << c.Name; }

class ApplyPathChoice : public ::testing::TestWithParam<PathChoice> {};

TEST_P(ApplyPathChoice, TakesThePtyPath)
{
    Bench b;
    for (const QString& device : GetParam().Devices)
        b.w.ComboEdit1->AddItem(Expand(b, device));
    ASSERT_EQ(b.w.ComboEdit1->ItemIndex(), -1);
    GetParam().Prepare(b);

    b.Apply();

    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.w.ComboEdit1->ItemIndex(), GetParam().IndexAfter);
    EXPECT_EQ(b.w.ComboEdit1->Text(), b.Device());
    EXPECT_EQ(b.w.XComPort1->DeviceName, b.Device());
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device()));
    EXPECT_TRUE(b.CommandReachesPty());
}

const PathChoice kPathChoices[] = {
    {"NothingSelectedTakesFirstEntry", {"%pty", "%missing"},
     [](Bench& b) { b.Type(b.Missing() + QStringLiteral("-typed")); }, 0},
    {"PickedThenEditedUsesEditedText", {"%missing", "%ptyX"},
     [](Bench& b) {
         b.w.ComboEdit1->setCurrentIndex(1);
         QTest::keyClick(b.w.ComboEdit1->lineEdit(), Qt::Key_End);
         QTest::keyClick(b.w.ComboEdit1->lineEdit(), Qt::Key_Backspace);
         ASSERT_EQ(b.w.ComboEdit1->Text(), b.Device());
     },
     1},
    {"TextNamingAnEntryKeepsIt", {"%missing", "%pty"},
     [](Bench& b) { b.w.ComboEdit1->SetText(b.Device()); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Rule, ApplyPathChoice, ::testing::ValuesIn(kPathChoices),
                         [](const ::testing::TestParamInfo<PathChoice>& info) { return std::string(info.param.Name); });

// --- The settings file and the wait --------------------------------------------

TEST(Apply, RereadsTheFileAndKeepsItsOtherSections)
{
    Bench b;
    // Written after start-up: Apply must read the file as it is now.
    b.f.WriteSettings("[First]\na=1\n[doser]\nCom=/dev/old\n[Last]\nb=2\n");
    b.Type(b.Device());
    b.Apply();
    EXPECT_TRUE(b.f.Errors.isEmpty());
    EXPECT_EQ(b.f.ReadSettings(), kUtf8Mark + "[First]\na=1\n\n[doser]\nCom=" + b.Device().toUtf8() + "\n\n[Last]\nb=2\n\n");
    EXPECT_TRUE(b.CommandReachesPty());
}

TEST(Apply, WaitLiesBetweenSaveAndOpen)
{
    Bench b;
    Pty second;
    b.Type(b.Device());
    b.Apply();
    ASSERT_TRUE(b.w.XComPort1->Active());

    struct Probe {
        bool Ran = false;
        QByteArray Settings;
        bool Active = true;
        size_t FirstHolders = 1;
        size_t SecondHolders = 1;
    };
    Probe early;
    Probe late;
    auto look = [&](Probe& p) {
        p.Ran = true;
        p.Settings = b.f.ReadSettings();
        p.Active = b.w.XComPort1->Active();
        p.FirstHolders = b.pty.SlaveDescriptors().size();
        p.SecondHolders = second.SlaveDescriptors().size();
    };
    DuringWait(&b.w, [&] { look(early); });
    // Started before the click, so it fires less than 900 ms into the wait.
    QTimer::singleShot(900, &b.w, [&] { look(late); });

    b.Type(second.SlavePath());
    b.Apply();

    for (const Probe* p : {&early, &late}) {
        SCOPED_TRACE(p == &early ? "first pass of the wait" : "900 ms after the click");
        ASSERT_TRUE(p->Ran);
        EXPECT_EQ(p->Settings, SavedSettingsFor(second.SlavePath())) << "saved before the wait";
        EXPECT_FALSE(p->Active);
        EXPECT_EQ(p->FirstHolders, 0u) << "the old device was closed first";
        EXPECT_EQ(p->SecondHolders, 0u) << "the new device opens only after the wait";
    }
    EXPECT_TRUE(b.f.Errors.isEmpty());
    EXPECT_TRUE(b.w.XComPort1->Active());
    EXPECT_EQ(second.SlaveDescriptors().size(), 1u);
    EXPECT_TRUE(b.pty.SlaveDescriptors().empty());
}

TEST(Apply, SamePathAgainReopensAndSavesAgain)
{
    Bench b;
    b.Type(b.Device());
    b.Apply();
    ASSERT_TRUE(b.w.XComPort1->Active());
    // Another form of the same content: only a new save brings back the
    // mark and LF line breaks.
    b.f.WriteSettings("[DOSER]\r\nCOM=" + b.Device().toUtf8() + "\r\n");

    bool ran = false;
    bool activeInWait = true;
    size_t holdersInWait = 1;
    DuringWait(&b.w, [&] {
        ran = true;
        activeInWait = b.w.XComPort1->Active();
        holdersInWait = b.pty.SlaveDescriptors().size();
    });
    b.Apply();

    ASSERT_TRUE(ran);
    EXPECT_FALSE(activeInWait);
    EXPECT_EQ(holdersInWait, 0u) << "closed during the wait";
    EXPECT_TRUE(b.f.Errors.isEmpty());
    EXPECT_TRUE(b.w.XComPort1->Active());
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device()));
    EXPECT_TRUE(b.CommandReachesPty());
}

// A settings file that another program wrote names the device by bytes that
// are no UTF-8. Start-up reads them into the field, "Apply" opens that very
// device and stores the same bytes. Beside it lies the link that a path
// spelt with U+FFFD would open, to a second pty.
TEST(Apply, DevicePathThatIsNoUtf8OpensItsOwnDeviceAndIsStoredByteForByte)
{
    const QByteArray name = "/cu.M\xFC" "ller";
    const QByteArray other = "[Printer]\nowner=M\xFC" "ller\n";
    Bench b({}, [&](const QString& home) { return other + "[DOSER]\nCOM=" + QFile::encodeName(home) + name + "\n"; });
    Pty decoy;
    const QByteArray device = QFile::encodeName(b.f.Home()) + name;
    ASSERT_EQ(::symlink(QFile::encodeName(b.Device()).constData(), device.constData()), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink(QFile::encodeName(decoy.SlavePath()).constData(),
                        (QFile::encodeName(b.f.Home()) + "/cu.M\xEF\xBF\xBD" "ller").constData()), 0);
    EXPECT_EQ(b.w.XComPort1->DeviceName, b.w.ComboEdit1->Text()) << "both start-up reads give the same text";

    b.Apply();

    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.pty.SlaveDescriptors().size(), 1u);
    EXPECT_TRUE(decoy.SlaveDescriptors().empty()) << "opened another device";
    EXPECT_EQ(b.f.ReadSettings().toHex(' ').toStdString(),
              (kUtf8Mark + other + "\n[DOSER]\nCOM=" + device + "\n\n").toHex(' ').toStdString());
    EXPECT_TRUE(b.CommandReachesPty());
}

// --- Failures ----------------------------------------------------------------

// Puts a bound Unix socket at path: a file that even root cannot open.
void MakeSocketAt(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(native.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
}

struct Failure {
    const char* Name;
    std::function<void(Bench&)> Prepare;  // makes the failure happen
    std::function<QString(const Bench&)> Path;
    std::function<QString(const Bench&)> Error;
    bool SavedBeforeFailing;  // only the open failed
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.Name; }

class ApplyFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ApplyFailure, ReportsAndLeavesTheStatedState)
{
    const Failure& c = GetParam();
    Bench b;
    // Open first, so that "closed afterwards" means the failed Apply closed it.
    b.Type(b.Device());
    b.Apply();
    ASSERT_TRUE(b.w.XComPort1->Active());
    c.Prepare(b);
    const QString before = b.Snapshot();
    const QString path = c.Path(b);

    b.Type(path);
    b.Apply();

    EXPECT_EQ(b.f.Errors, QStringList{c.Error(b)});
    EXPECT_FALSE(b.w.XComPort1->Active());
    EXPECT_TRUE(b.pty.SlaveDescriptors().empty());
    EXPECT_EQ(b.w.XComPort1->DeviceName, path);
    EXPECT_EQ(b.w.ComboEdit1->Text(), path);
    EXPECT_FALSE(b.w.Busy());
    if (c.SavedBeforeFailing)
        EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(path));
    else
        EXPECT_EQ(b.Snapshot(), before) << "a failed save leaves the old file whole";

    // Closed until something opens it again.
    WindowFixture::Click(b.w.Button1);
    EXPECT_EQ(b.f.Errors.value(1), kClosedPortError);
}

const Failure kFailures[] = {
    {"SettingsPathIsDirectory",
     [](Bench& b) {
         ASSERT_TRUE(QFile::remove(b.f.SettingsPath()));
         ASSERT_TRUE(QDir().mkdir(b.f.SettingsPath()));
         b.f.MakeFile(QStringLiteral("quordev.conf/inside"), "x");
     },
     [](const Bench& b) { return b.f.Home() + QStringLiteral("/cu.next"); },
     [](const Bench& b) { return QStringLiteral("Cannot create file \"%1\". Is a directory.").arg(b.f.SettingsPath()); },
     false},
    // Neither is read as settings nor replaced; a FIFO without a writer
    // must not hold the window.
    {"SettingsPathIsSocket",
     [](Bench& b) {
         ASSERT_TRUE(QFile::remove(b.f.SettingsPath()));
         MakeSocketAt(b.f.SettingsPath());
     },
     [](const Bench& b) { return b.f.Home() + QStringLiteral("/cu.next"); },
     [](const Bench& b) { return QStringLiteral("Cannot create file \"%1\". It is a socket, not a regular file.").arg(b.f.SettingsPath()); },
     false},
    {"SettingsPathIsFifo",
     [](Bench& b) {
         ASSERT_TRUE(QFile::remove(b.f.SettingsPath()));
         ASSERT_EQ(::mkfifo(QFile::encodeName(b.f.SettingsPath()).constData(), 0600), 0);
     },
     [](const Bench& b) { return b.f.Home() + QStringLiteral("/cu.next"); },
     [](const Bench& b) { return QStringLiteral("Cannot create file \"%1\". It is a named pipe, not a regular file.").arg(b.f.SettingsPath()); },
     false},
    {"DeviceMissing", [](Bench&) {}, [](const Bench& b) { return b.Missing(); },
     [](const Bench&) { return kNoSuchFile; }, true},
    {"EmptyPath", [](Bench&) {}, [](const Bench&) { return QString(); },
     [](const Bench&) { return kNoSuchFile; }, true},
};

INSTANTIATE_TEST_SUITE_P(Table, ApplyFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.Name); });

// Root passes every permission check, so these run "Apply" in a child under
// another user, whose own home and settings file they are. The window, its
// open port and the pty are the child's copies; the child fails before any
// wait, so it handles no events.
struct PermissionFailure {
    const char* Name;
    mode_t HomeMode;
    mode_t FileMode;
    const char* ErrorFormat;
};

void PrintTo(const PermissionFailure& c, std::ostream* os) { *os << c.Name; }

class ApplyPermissionFailure : public ::testing::TestWithParam<PermissionFailure> {};

TEST_P(ApplyPermissionFailure, ReportsAndLeavesTheFileWhole)
{
    const PermissionFailure& c = GetParam();
    Bench b;
    b.Type(b.Device());
    b.Apply();
    ASSERT_TRUE(b.w.XComPort1->Active());
    const QByteArray home = QFile::encodeName(b.f.Home());
    const QByteArray settings = QFile::encodeName(b.f.SettingsPath());
    if (RunningAsRoot()) {
        ASSERT_EQ(::chown(home.constData(), kUnprivilegedUid, kUnprivilegedGid), 0);
        ASSERT_EQ(::chown(settings.constData(), kUnprivilegedUid, kUnprivilegedGid), 0);
    }
    ASSERT_EQ(::chmod(settings.constData(), c.FileMode), 0);
    ASSERT_EQ(::chmod(home.constData(), c.HomeMode), 0);
    const QString before = b.Snapshot();
    const QString path = b.Missing();
    b.Type(path);

    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        b.Apply();
        message = QStringList{b.f.Errors.join(QLatin1Char('|')), b.w.XComPort1->Active() ? QStringLiteral("open") : QStringLiteral("closed"),
                              b.w.XComPort1->DeviceName}
                      .join(QLatin1Char('\n'))
                      .toStdString();
        return 0;
    });
    ::chmod(home.constData(), 0700);
    ::chmod(settings.constData(), 0644);

    ASSERT_EQ(r.ExitCode, 0) << r.Message;
    const QString expected = QStringList{QString::fromLatin1(c.ErrorFormat).arg(b.f.SettingsPath()), QStringLiteral("closed"), path}.join(QLatin1Char('\n'));
    EXPECT_EQ(QString::fromStdString(r.Message), expected);
    EXPECT_EQ(b.Snapshot(), before);
}

const PermissionFailure kPermissionFailures[] = {
    // The account could rename a new file over its own write-protected one.
    {"SettingsFileWriteProtected", 0700, 0444, "Cannot create file \"%1\". Permission denied."},
    {"HomeAndSettingsFileWriteProtected", 0500, 0444, "Cannot create file \"%1\". Permission denied."},
    {"SettingsFileNotReadable", 0700, 0000, "Cannot open file \"%1\". Permission denied."},
    // Whether the file exists cannot be told; it must not read as missing.
    {"HomeNotSearchable", 0600, 0644, "Cannot open file \"%1\". Permission denied."},
};

INSTANTIATE_TEST_SUITE_P(Table, ApplyPermissionFailure, ::testing::ValuesIn(kPermissionFailures),
                         [](const ::testing::TestParamInfo<PermissionFailure>& info) { return std::string(info.param.Name); });

// --- During the wait -----------------------------------------------------------

// Closes the window if a test's handler never comes back, so that a broken
// guard fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(QWidget* window)
    {
        FTimer.setSingleShot(true);
        QObject::connect(&FTimer, &QTimer::timeout, window, &QWidget::close);
        FTimer.start(10000);
    }

private:
    QTimer FTimer;
};

TEST(ApplyWait, OpenFileUpdateAndApplyDoNothing)
{
    Bench b;
    const QByteArray image(300, '\x5A');
    const QString first = b.f.MakeFile(QStringLiteral("first.bin"), image);
    b.f.Load(first);
    ASSERT_EQ(b.w.FileSize, 300);
    const QStringList log = b.f.LogLines();
    b.f.AnswerDialog(b.f.MakeFile(QStringLiteral("second.bin"), QByteArray(50, '\x01')));
    b.Type(b.Device());

    bool busyInWait = false;
    // A nested "Apply" would take this path, save it and fail to open it.
    DuringWait(&b.w, [&] { b.w.ComboEdit1->SetText(b.Missing()); });
    WindowFixture::ClickLater(b.w.CornerButton1);
    WindowFixture::ClickLater(b.w.CornerButton2);
    WindowFixture::ClickLater(b.w.CornerButton3);
    DuringWait(&b.w, [&] { busyInWait = b.w.Busy(); });
    {
        Watchdog watchdog(&b.w);
        b.Apply();
    }

    EXPECT_TRUE(busyInWait) << "the clicks ran inside the wait";
    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.w.AFileName, first);
    EXPECT_EQ(b.w.FileSize, 300);
    EXPECT_EQ(b.f.LogLines(), log);
    EXPECT_EQ(b.w.XComPort1->DeviceName, b.Device());
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device()));
    EXPECT_TRUE(b.w.XComPort1->Active());
    EXPECT_TRUE(b.w.isVisible());
    EXPECT_TRUE(b.pty.ReadFor(200).isEmpty()) << "no upload started";
    EXPECT_FALSE(b.w.Busy());
}

TEST(ApplyWait, CloseEndsItWithoutOpening)
{
    Bench b;
    b.Type(b.Device());
    WindowFixture::ClickLater(b.w.CornerButton4);
    b.Apply();

    EXPECT_FALSE(b.w.isVisible());
    EXPECT_FALSE(b.w.Busy());
    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device())) << "the save came before the wait";
    // Past the end of the wait the handler would have had, still closed.
    QTest::qWait(1200);
    EXPECT_FALSE(b.w.XComPort1->Active());
    EXPECT_TRUE(b.pty.SlaveDescriptors().empty());
}

// --- Calibration commands ------------------------------------------------------

struct Command {
    const char* Name;
    QPushButton* Ui::TForm4::*Button;
    QByteArray Bytes;
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.Name; }

class Calibration : public ::testing::TestWithParam<Command> {};

TEST_P(Calibration, SendsItsFiveBytesAndNothingElse)
{
    const Command& c = GetParam();
    Bench b;
    QPushButton* button = b.w.*c.Button;
    b.w.XComPort1->DeviceName = b.Device();
    b.w.ProgressBar1->SetValue(42);
    RxText = QStringLiteral("before");
    const QStringList log = b.f.LogLines();
    auto unchanged = [&] {
        EXPECT_EQ(b.f.LogLines(), log);
        EXPECT_EQ(RxText, QStringLiteral("before"));
        EXPECT_EQ(b.w.ProgressBar1->Value(), 42);
        EXPECT_TRUE(button->isHidden());
    };

    {
        SCOPED_TRACE("closed port");
        WindowFixture::Click(button);
        EXPECT_EQ(b.f.Errors, QStringList{kClosedPortError});
        EXPECT_FALSE(b.w.XComPort1->Active());
        EXPECT_TRUE(b.pty.ReadFor(100).isEmpty());
        unchanged();
    }

    b.w.XComPort1->SetActive(true);
    // An answer waiting on the port, which the command must leave unread.
    b.pty.Write("OK\r");
    for (int i = 0; i < 1000 && b.w.XComPort1->InputCount() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(b.w.XComPort1->InputCount(), 3);

    for (const char* click : {"first click", "second click"}) {
        SCOPED_TRACE(click);
        WindowFixture::Click(button);
        EXPECT_EQ(b.pty.ReadExactly(5, 2000).toHex(' '), c.Bytes.toHex(' '));
        EXPECT_TRUE(b.pty.ReadFor(100).isEmpty()) << "exactly five bytes";
        EXPECT_EQ(b.f.Errors.size(), 1);
        unchanged();
    }
    EXPECT_EQ(b.w.XComPort1->InputCount(), 3);
}

const Command kCommands[] = {
    {"Button1", &Ui::TForm4::Button1, QByteArray::fromHex("233135300D")},
    {"Button2", &Ui::TForm4::Button2, QByteArray::fromHex("233135310D")},
    {"Button3", &Ui::TForm4::Button3, QByteArray::fromHex("233135320D")},
    {"Button4", &Ui::TForm4::Button4, QByteArray::fromHex("233135330D")},
};

INSTANTIATE_TEST_SUITE_P(Command, Calibration, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.Name); });

// --- A path the settings file cannot hold --------------------------------------

// Each such path is refused before the port is closed or the file touched:
// saved, it would come back as another path or add lines of its own.
struct Unstorable {
    const char* Name;
    std::function<QString(const Bench&)> Path;
    bool Listed;  // the path is the list's only entry, nothing selected
    const char* Problem;
};

void PrintTo(const Unstorable& c, std::ostream* os) { *os << c.Name; }

class ApplyUnstorablePath : public ::testing::TestWithParam<Unstorable> {};

TEST_P(ApplyUnstorablePath, IsRefusedWithPortAndFileAsTheyWere)
{
    const Unstorable& c = GetParam();
    Bench b;
    b.f.WriteSettings("[First]\na=1\n");
    b.Type(b.Device());
    b.Apply();
    ASSERT_TRUE(b.w.XComPort1->Active());
    const QString before = b.Snapshot();
    const QString path = c.Path(b);
    if (c.Listed)
        b.w.ComboEdit1->AddItem(path);
    else
        b.w.ComboEdit1->SetText(path);
    ASSERT_EQ(b.w.ComboEdit1->ItemIndex(), -1);

    b.Apply();

    EXPECT_EQ(b.f.Errors, QStringList{QStringLiteral("The device path cannot be saved in the settings file: %1.").arg(QString::fromLatin1(c.Problem))});
    EXPECT_EQ(b.w.ComboEdit1->Text(), path);
    EXPECT_TRUE(b.w.XComPort1->Active()) << "the port was not closed";
    EXPECT_EQ(b.pty.SlaveDescriptors().size(), 1u);
    EXPECT_EQ(b.w.XComPort1->DeviceName, b.Device());
    EXPECT_EQ(b.Snapshot(), before) << "the settings file was not touched";
    EXPECT_FALSE(b.w.Busy());
    EXPECT_TRUE(b.CommandReachesPty());
}

const char kLineBreak[] = "it holds a line break";
const char kBlankAtEnd[] = "it begins or ends with a space or control character";
const char kHalfPair[] = "it holds half of a surrogate pair, which is no character";

const Unstorable kUnstorable[] = {
    {"LineBreakThatAddsASection", [](const Bench&) { return QStringLiteral("/dev/null\n[OTHER]\nkeep=INJECTED"); }, false,
     kLineBreak},
    {"CarriageReturn", [](const Bench& b) { return b.Device() + QStringLiteral("\rx"); }, false, kLineBreak},
    {"Nul", [](const Bench& b) { return b.Device() + QChar(0) + QStringLiteral("x"); }, false, "it holds a NUL character"},
    {"LeadingSpace", [](const Bench& b) { return QStringLiteral(" ") + b.Device(); }, false, kBlankAtEnd},
    {"TrailingTab", [](const Bench& b) { return b.Device() + QStringLiteral("\t"); }, false, kBlankAtEnd},
    {"LoneSurrogate", [](const Bench& b) { return b.Device() + QChar(0xD800); }, false, kHalfPair},
    // A device file may be named so; the list's entry is what Apply takes.
    {"ListedEntryWithTrailingSpace", [](const Bench& b) { return b.Device() + QStringLiteral(" "); }, true, kBlankAtEnd},
};

INSTANTIATE_TEST_SUITE_P(Table, ApplyUnstorablePath, ::testing::ValuesIn(kUnstorable),
                         [](const ::testing::TestParamInfo<Unstorable>& info) { return std::string(info.param.Name); });

TEST(ApplyUnstorablePath, TypedTextThatTheFirstEntryReplacesIsNoMatter)
{
    Bench b;
    b.w.ComboEdit1->AddItem(b.Device());
    b.w.ComboEdit1->SetText(QStringLiteral("/dev/a\n[X]"));
    ASSERT_EQ(b.w.ComboEdit1->ItemIndex(), -1);

    b.Apply();

    EXPECT_TRUE(b.f.Errors.isEmpty()) << b.f.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b.w.ComboEdit1->Text(), b.Device());
    EXPECT_EQ(b.f.ReadSettings(), SavedSettingsFor(b.Device()));
    EXPECT_TRUE(b.CommandReachesPty());
}

}  // namespace
