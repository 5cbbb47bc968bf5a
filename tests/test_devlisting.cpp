// Start-up lists the callout devices that lie under /dev itself. The test
// puts entries there for the length of one start-up, so it runs alone: any
// other window started meanwhile would list them too.

#include "support/Pty.h"
#include "support/Window.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An entry made under /dev for one test and removed with it, however the test
// ends: a link to a device, or (no target) a directory.
class DevEntry {
public:
    DevEntry(const QString& path, const QString& target = {}) : FPath(QFile::encodeName(path)), FIsDirectory(target.isEmpty())
    {
        const int made = FIsDirectory ? ::mkdir(FPath.constData(), 0755) : ::symlink(QFile::encodeName(target).constData(), FPath.constData());
        if (made != 0)
            throw std::runtime_error("cannot make " + FPath.toStdString() + ": " + std::strerror(errno));
    }
    ~DevEntry() { FIsDirectory ? ::rmdir(FPath.constData()) : ::unlink(FPath.constData()); }
    DevEntry(const DevEntry&) = delete;
    DevEntry& operator=(const DevEntry&) = delete;

private:
    QByteArray FPath;
    bool FIsDirectory;
};

TEST(Startup, ListsCalloutDevicesUnderDevAndSelectsTheSavedOne)
{
    if (::access("/dev", W_OK) != 0)
        GTEST_SKIP() << "/dev is not writable here";
    Pty pty;
    const QString unique = QStringLiteral("uploader-test-%1-%2").arg(::getpid()).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QString top = QStringLiteral("/dev/cu.") + unique;
    const QString inner = QStringLiteral("/dev/") + unique + QStringLiteral("/cu.inner");
    const QString other = QStringLiteral("/dev/tty.") + unique;
    WindowFixture f;
    f.WriteSettings("[DOSER]\nCOM=" + top.toUtf8() + "\n");

    QStringList listed;
    {
        // Made only for the window's start-up.
        const DevEntry topLink(top, pty.SlavePath());
        const DevEntry directory(QStringLiteral("/dev/") + unique);
        const DevEntry innerLink(inner, pty.SlavePath());
        const DevEntry otherLink(other, pty.SlavePath());
        f.Create();
        for (int i = 0; i < f.W().ComboEdit1->count(); ++i)
            listed.append(f.W().ComboEdit1->itemText(i));
    }

    EXPECT_EQ(listed.count(top), 1) << listed.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(listed.count(inner), 1) << "subdirectories are searched too";
    EXPECT_FALSE(listed.contains(other));
    EXPECT_EQ(f.W().ComboEdit1->ItemIndex(), listed.indexOf(top)) << "the saved path's entry starts out selected";
    EXPECT_EQ(f.W().ComboEdit1->Text(), top);
}

}  // namespace
