// Start-up of the main window, its layout's fixed facts, the device listing,
// the device field's selection rules, the log box's operations, the error
// report of a handler, and "Close".

#include "support/Privilege.h"
#include "support/Window.h"

#include "platform/ByteText.h"
#include "platform/DirList.h"
#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The four log lines right after start-up, the third of them empty; two tests compare against
// them.
const QStringList StartupLines = {
    QStringLiteral("Firmware Uploader ver.3.0"),
    QStringLiteral("Copyright (C) 2026 The Firmware Uploader authors"),
    QString(),
    QStringLiteral("Please choose Open file to load firmware and upload device."),
};

TEST(Startup, WithoutSettingsFileUsesTheTwoDefaultsAndCreatesNoFile)
{
    WindowFixture f;
    TForm4& w = f.Create();
    // Create also sets the global Form4 to the new window.
    EXPECT_EQ(Form4, &w);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Firmware Uploader, ver.3.0"));
    // Without a settings file, the port's device and the field's text get two different defaults.
    EXPECT_EQ(w.XComPort1->DeviceName, QStringLiteral("/dev/tty.Morvik-SPPDev"));
    EXPECT_EQ(w.ComboEdit1->Text(), QStringLiteral("/dev/cu.usbserial-A901S44C"));
    EXPECT_EQ(w.XComPort1->BaudRate, br19200);
    EXPECT_EQ(w.XComPort1->Parity, paNone);
    EXPECT_EQ(w.XComPort1->StopBits, sb1);
    EXPECT_EQ(w.XComPort1->DataBits, db8);
    EXPECT_FALSE(w.XComPort1->Active());
    EXPECT_EQ(f.LogLines(), StartupLines);
    EXPECT_TRUE(RxText.isEmpty());
    EXPECT_EQ(w.FileSize, 0);
    EXPECT_TRUE(w.AFileName.isEmpty());
    EXPECT_TRUE(std::all_of(w.FileBuffer.begin(), w.FileBuffer.end(), [](uint8_t b) { return b == 0; }));
    // Start-up alone must not create the settings file.
    EXPECT_FALSE(QFile::exists(f.SettingsPath()));
    EXPECT_TRUE(f.Errors.isEmpty());
}

TEST(Startup, SavedPathGoesToPortAndField)
{
    WindowFixture f;
    // A section line, CRLF line ends and spaces around the value; the value must come out trimmed.
    const QByteArray settings = "[doser]\r\n  com = /dev/ttyUSB7 \r\n";
    f.WriteSettings(settings);
    TForm4& w = f.Create();
    EXPECT_EQ(w.XComPort1->DeviceName, QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(w.ComboEdit1->Text(), QStringLiteral("/dev/ttyUSB7"));
    EXPECT_FALSE(w.XComPort1->Active());
    EXPECT_EQ(f.ReadSettings(), settings) << "start-up never writes the settings file";
}

TEST(Startup, ListsTheDeviceDirectoryInTheField)
{
    WindowFixture f;
    TForm4& w = f.Create();
    QStringList listed;
    for (int i = 0; i < w.ComboEdit1->count(); ++i)
        listed.append(w.ComboEdit1->itemText(i));
    // Same entries in the same order as a recursive listing of /dev/ for names matching cu.*.
    EXPECT_EQ(listed, GetFiles(QStringLiteral("/dev/"), QStringLiteral("cu.*"), soAllDirectories));
}

TEST(Layout, WindowAndControlsAsStored)
{
    WindowFixture f;
    TForm4& w = f.Create();
    EXPECT_EQ(w.size(), QSize(283, 452));
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "the window cannot be resized";
    EXPECT_EQ(w.TabControl1->currentWidget(), w.TabItem1);
    EXPECT_EQ(w.TabControl1->tabText(0), QStringLiteral("Firmware"));
    EXPECT_EQ(w.TabControl1->tabText(1), QStringLiteral("Settings"));
    EXPECT_TRUE(w.Memo1->isReadOnly());
    EXPECT_TRUE(w.CornerButton2->isEnabled());
    EXPECT_FALSE(w.CheckBox1->isChecked());
    EXPECT_EQ(w.ProgressBar1->value(), 0);
    EXPECT_EQ(w.OpenDialog1->NameFilters(), (QStringList{QStringLiteral("Binary files *.bin (*.bin)"), QStringLiteral("All files (*)")}));
    EXPECT_EQ(w.OpenDialog1->FilterIndex, 1);

    // Only widgets on the current tab page count as visible, so the Settings page is shown first.
    w.TabControl1->setCurrentWidget(w.TabItem2);
    for (QWidget* hidden : std::initializer_list<QWidget*>{w.Button1, w.Button2, w.Button3, w.Button4, w.Label5, w.Label6})
        EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
    EXPECT_TRUE(w.ComboEdit1->isVisible());
    EXPECT_TRUE(w.CornerButton3->isVisible());
    EXPECT_EQ(w.Label5->text(), QStringLiteral("Cahnnel #1"));
    EXPECT_EQ(w.Label6->text(), QStringLiteral("Cahnnel #2"));
}

// --- The device listing ----------------------------------------------------

class Tree {
public:
    // The temporary directory's path, without a trailing slash.
    QString Root() const { return FDir.path(); }
    void File(const QString& relative) const
    {
        // An ASSERT in these helpers returns only from the helper, not from the calling test.
        QFile file(Root() + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void Dir(const QString& relative) const { ASSERT_TRUE(QDir(Root()).mkpath(relative)); }
    void Link(const QString& target, const QString& relative) const
    {
        ASSERT_EQ(symlink(target.toUtf8().constData(), (Root() + QLatin1Char('/') + relative).toUtf8().constData()), 0);
    }

    // Names in a directory as the operating system enumerates them.
    QStringList Enumerate(const QString& relative) const
    {
        // Keeps readdir's order with . and .. dropped; the walk below uses it to predict the order
        // of GetFiles.
        QStringList names;
        DIR* dir = opendir((Root() + QLatin1Char('/') + relative).toUtf8().constData());
        while (const dirent* e = readdir(dir)) {
            const QString name = QString::fromUtf8(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                names.append(name);
        }
        closedir(dir);
        return names;
    }

private:
    // Removes the whole tree when the Tree is destroyed.
    QTemporaryDir FDir;
};

TEST(DeviceListing, MatchesPrefixIgnoringCaseOfItsLettersOnly)
{
    Tree t;
    // cua, cu and cu-x lack the dot, xcu.a does not start with the prefix, and tty.usb differs.
    // Cu. matches with an empty rest.
    for (const char* name : {"cu.usb", "CU.Blue", "Cu.", "cU.x", "cua", "cu", "xcu.a", "cu-x", "tty.usb"})
        t.File(QString::fromLatin1(name));
    QStringList found = GetFiles(t.Root() + QLatin1Char('/'), QStringLiteral("cu.*"), soAllDirectories);
    // Sorted, because GetFiles returns entries in enumeration order.
    found.sort();
    const QString r = t.Root() + QLatin1Char('/');
    EXPECT_EQ(found, (QStringList{r + "CU.Blue", r + "Cu.", r + "cU.x", r + "cu.usb"}));
}

TEST(DeviceListing, DescendsAtOnceInEnumerationOrderAndNeverListsDirectories)
{
    Tree t;
    t.Dir(QStringLiteral("cu.dir/deeper"));
    t.File(QStringLiteral("cu.top"));
    t.File(QStringLiteral("cu.dir/cu.inner"));
    t.File(QStringLiteral("cu.dir/deeper/cu.deepest"));
    t.File(QStringLiteral("cu.dir/other"));

    // Expected: a depth-first walk, each directory in its own enumeration order.
    QStringList expected;
    // Descends into a directory at the point where it is enumerated, before its later siblings,
    // and never lists a directory even when its name matches.
    std::function<void(const QString&)> walk = [&](const QString& relative) {
        for (const QString& name : t.Enumerate(relative)) {
            const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            if (QFileInfo(t.Root() + QLatin1Char('/') + path).isDir())
                walk(path);
            else if (name.startsWith(QLatin1String("cu.")))
                expected.append(t.Root() + QLatin1Char('/') + path);
        }
    };
    walk(QString());
    // cu.top, cu.inner and cu.deepest; other fails the prefix.
    ASSERT_EQ(expected.size(), 3);
    EXPECT_EQ(GetFiles(t.Root(), QStringLiteral("cu.*"), soAllDirectories), expected);
    // soTopDirectoryOnly lists the root level only, so cu.dir's contents drop out.
    EXPECT_EQ(GetFiles(t.Root(), QStringLiteral("cu.*"), soTopDirectoryOnly), QStringList{t.Root() + "/cu.top"});
}

TEST(DeviceListing, LinksToFilesAreListedLinksToDirectoriesEndTheWalk)
{
    Tree t;
    t.Dir(QStringLiteral("sub"));
    t.File(QStringLiteral("sub/cu.real"));
    // A link back to the root. Had it been followed, the walk would come back to the root without
    // end; it must be neither listed nor entered.
    t.Link(t.Root(), QStringLiteral("sub/cu.loop"));          // back to the root: a loop
    t.Link(QStringLiteral("cu.real"), QStringLiteral("sub/cu.alias"));
    // A dangling link has no directory behind it, so it is listed like a file.
    t.Link(QStringLiteral("/nonexistent"), QStringLiteral("sub/cu.dangling"));
    QStringList found = GetFiles(t.Root(), QStringLiteral("cu.*"), soAllDirectories);
    found.sort();
    const QString s = t.Root() + QStringLiteral("/sub/");
    EXPECT_EQ(found, (QStringList{s + "cu.alias", s + "cu.dangling", s + "cu.real"}));
}

// A device whose name is no UTF-8 is listed as a text that gives back its
// bytes, so that picking it opens that device.
TEST(DeviceListing, NameThatIsNoUtf8KeepsItsBytes)
{
    Tree t;
    // The name contains a byte that is not valid UTF-8 by itself, created through raw bytes
    // instead of a QString.
    const QByteArray name = QFile::encodeName(t.Root()) + "/cu.M\xFC" "ller";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    const QStringList found = GetFiles(t.Root(), QStringLiteral("cu.*"), soAllDirectories);
    ASSERT_EQ(found.size(), 1);
    // Converting the listed text back must give exactly the bytes on disk.
    EXPECT_EQ(NativeBytes(found[0]), std::optional<QByteArray>(name));
}

TEST(DeviceListing, RootThatIsNoDirectoryRaises)
{
    Tree t;
    t.File(QStringLiteral("plain"));
    // Both a plain file and a missing path raise EDirectoryNotFoundException.
    for (const QString& root : {t.Root() + QStringLiteral("/plain"), t.Root() + QStringLiteral("/missing")})
        EXPECT_THROW(GetFiles(root, QStringLiteral("cu.*"), soAllDirectories), EDirectoryNotFoundException);
}

TEST(DeviceListing, UnreadableSubdirectoryIsSkipped)
{
    Tree t;
    t.Dir(QStringLiteral("locked"));
    t.File(QStringLiteral("locked/cu.hidden"));
    t.File(QStringLiteral("cu.open"));
    // Mode 0 on the subdirectory, and 0755 on the root so that the unprivileged child can enter
    // it; root would ignore both modes.
    ASSERT_EQ(chmod((t.Root() + "/locked").toUtf8().constData(), 0), 0);
    ASSERT_EQ(chmod(t.Root().toUtf8().constData(), 0755), 0);
    const QString root = t.Root();
    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        const QStringList found = GetFiles(root, QStringLiteral("cu.*"), soAllDirectories);
        message = found.join(QLatin1Char(',')).toStdString();
        return 0;
    });
    // Removing the files inside needs permission on the directory, so this restores it before
    // QTemporaryDir cleans up. It runs before the checks, so a failed check cannot leave the tree
    // stuck.
    chmod((t.Root() + "/locked").toUtf8().constData(), 0755);
    EXPECT_EQ(r.ExitCode, 0);
    // The unreadable directory is passed over without an exception, leaving only the file at the
    // top.
    EXPECT_EQ(QString::fromStdString(r.Message), root + "/cu.open");
}

// --- The device field --------------------------------------------------------

TEST(DeviceField, SelectionFollowsTextAndIndex)
{
    TComboEdit field;
    // On an empty list an index change is ignored and the index stays -1.
    field.SetItemIndex(3);
    EXPECT_EQ(field.ItemIndex(), -1) << "an empty list keeps -1";
    field.SetText(QStringLiteral("/dev/typed"));
    field.SetItemIndex(0);
    EXPECT_EQ(field.Text(), QStringLiteral("/dev/typed")) << "an empty list leaves the text";

    field.AddItem(QStringLiteral("/dev/cu.A"));
    field.AddItem(QStringLiteral("/dev/cu.B"));
    EXPECT_EQ(field.ItemIndex(), -1) << "filling the list selects nothing";
    EXPECT_EQ(field.Text(), QStringLiteral("/dev/typed"));

    // Setting a text selects the entry equal to it, letter case ignored.
    field.SetText(QStringLiteral("/DEV/CU.b"));
    EXPECT_EQ(field.ItemIndex(), 1) << "the entry equal to the text, letter case ignored";

    field.SetItemIndex(-1);
    field.SetText(QStringLiteral("/dev/cu.none"));
    EXPECT_EQ(field.ItemIndex(), -1);

    // An index past the end clamps to the last entry and copies that entry into the text.
    field.SetItemIndex(99);
    EXPECT_EQ(field.ItemIndex(), 1) << "clamped to the last entry";
    EXPECT_EQ(field.Text(), QStringLiteral("/dev/cu.B"));
    field.SetItemIndex(-7);
    EXPECT_EQ(field.ItemIndex(), -1);

    field.SetItemIndex(0);
    field.SetText(QStringLiteral("/dev/cu.A-edited"));
    EXPECT_EQ(field.ItemIndex(), 0) << "editing keeps the selection";
    EXPECT_EQ(field.Text(), QStringLiteral("/dev/cu.A-edited"));
}

TEST(DeviceField, TypingKeepsTheTextAndAddsNoEntry)
{
    WindowFixture f;
    TForm4& w = f.Create();
    w.TabControl1->setCurrentWidget(w.TabItem2);
    w.ComboEdit1->SetText(QString());
    w.ComboEdit1->setFocus();
    // Return in an editable combo box would by default insert the typed text as an entry; the
    // count check shows it does not.
    QTest::keyClicks(w.ComboEdit1, QStringLiteral("/dev/ttyS9"));
    QTest::keyClick(w.ComboEdit1, Qt::Key_Return);
    EXPECT_EQ(w.ComboEdit1->Text(), QStringLiteral("/dev/ttyS9"));
    EXPECT_EQ(w.ComboEdit1->count(), GetFiles(QStringLiteral("/dev/"), QStringLiteral("cu.*"), soAllDirectories).size());
}

// --- The log box ---------------------------------------------------------------

TEST(LogBox, FourOperationsOverLines)
{
    TMemo memo;
    TStrings& lines = *memo.Lines();
    lines.Add(QStringLiteral("a"));
    // An added line is not split, so a leading CR stays inside it.
    lines.Add(QStringLiteral("\rb"));
    EXPECT_EQ(lines.Items(), (QStringList{"a", "\rb"})) << "an added CR stays inside its line";
    EXPECT_EQ(lines.Text(), QStringLiteral("a\n\rb"));

    struct Case {
        const char* text;
        QStringList lines;
    };
    // SetText splits on CRLF, CR and LF. A single trailing break makes no empty last line, and CR
    // then CRLF gives an empty line between.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\r\ntwo", {"one", "two"}},
        {"one\rtwo\nthree", {"one", "two", "three"}},
        {"one\r\r\ntwo", {"one", "", "two"}},
        {"one\n", {"one"}},
        {"one\n\n", {"one", ""}},
    };
    for (const Case& c : cases) {
        lines.SetText(QString::fromLatin1(c.text));
        EXPECT_EQ(lines.Items(), c.lines) << c.text;
    }
    lines.Clear();
    EXPECT_EQ(lines.Count(), 0);
    EXPECT_TRUE(memo.toPlainText().isEmpty()) << "the display follows the model";
}

TEST(ProgressBar, ValueReadsBackAndShowsClampedAtTheNextPass)
{
    TProgressBar bar;
    bar.SetMin(0);
    bar.SetMax(300);
    const std::pair<double, int> cases[] = {{0, 0}, {150, 150}, {383, 300}, {-5, 0}};
    for (const auto& [set, shown] : cases) {
        // Value() returns the set number even when it is out of range. The displayed value is
        // clamped to 0..300 only after the event loop has run.
        bar.SetValue(set);
        EXPECT_EQ(bar.Value(), set);
        QCoreApplication::processEvents();
        EXPECT_EQ(bar.value(), shown) << set;
    }
}

// --- Errors in handlers --------------------------------------------------------

TEST(HandlerErrors, MessageGetsAFullStopOnlyAfterAHigherCharacter)
{
    // These cases fit a full stop added when the last character's code is above that of '.': '-'
    // (45) is below '.' (46) and gets none, while '9' (57) and '?' (63) get one. An empty message
    // stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Permission denied", "Permission denied."},
        {"Done.", "Done."},
        {"Ends in -", "Ends in -"},
        {"Ends in 9", "Ends in 9."},
        {"Ends in ?", "Ends in ?."},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(MessageBoxText(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(HandlerErrors, ErrorEndsTheHandlerAndTheWindowGoesOn)
{
    WindowFixture f;
    TForm4& w = f.Create();
    w.TabControl1->setCurrentWidget(w.TabItem2);
    // Both buttons act on the port, which is closed, so each click raises.
    WindowFixture::Click(w.Button1);  // the port is closed after start-up
    EXPECT_EQ(f.Errors, QStringList{QStringLiteral("Can't perform this operation on a closed port.")});
    EXPECT_EQ(f.LogLines(), StartupLines);
    WindowFixture::Click(w.Button2);
    // A second error after the first shows the window still handles clicks after an exception.
    EXPECT_EQ(f.Errors.size(), 2);
}

// --- Close -------------------------------------------------------------------

TEST(Close, EndsTheEventLoopAndWritesNoFile)
{
    WindowFixture f;
    TForm4& w = f.Create();
    // A zero-delay timer clicks Close once exec has started the event loop; exec returning 0 shows
    // that Close ended it.
    QTimer::singleShot(0, &w, [&w] { WindowFixture::Click(w.CornerButton4); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(w.isVisible());
    // The home directory stays empty, so closing writes no settings file.
    EXPECT_EQ(QDir(f.Home()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
}

// --- The program's start-up failure --------------------------------------------

TEST(StartupFailure, UnreadableSettingsFileEndsTheProgramWithStatusOne)
{
    const QString program = QStringLiteral(FIRMWARE_UPLOADER_PROGRAM);
    QTemporaryDir home;
    // Mode 0777 lets the unprivileged child enter the temporary home; the settings file itself
    // gets mode 0 below.
    ASSERT_EQ(chmod(home.path().toUtf8().constData(), 0777), 0);
    const QString settings = home.path() + QStringLiteral("/quordev.conf");
    {
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[DOSER]\nCOM=/dev/x\n");
    }
    ASSERT_EQ(chmod(settings.toUtf8().constData(), 0), 0);
    const QByteArray programPath = program.toUtf8();
    const QByteArray homePath = home.path().toUtf8();
    const ChildResult r = RunUnprivilegedWithMessage([&](std::string& message) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromUtf8(homePath));
        // The offscreen platform lets the program run without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromUtf8(homePath));
        process.setProcessEnvironment(env);
        process.start(QString::fromUtf8(programPath), {});
        // 99 marks a program still running after 30 s, apart from any exit status it could give.
        if (!process.waitForFinished(30000))
            return 99;
        message = process.readAllStandardError().toStdString();
        return process.exitCode();
    });
    EXPECT_EQ(r.ExitCode, 1);
    // The start-up error goes to standard error and names the settings file and the permission
    // error.
    EXPECT_NE(r.Message.find("Cannot open file \"" + settings.toStdString() + "\". Permission denied"), std::string::npos) << r.Message;
}

}  // namespace
