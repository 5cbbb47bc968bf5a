/*
 * Runs the main window under a temporary HOME, sends error texts into Errors and makes the file
 * dialog answer with FAnswer. The destructor tears these down in reverse order and restores HOME,
 * or unsets it if it had not been set.
 */
#include "support/Window.h"

#include <QFile>
#include <QMetaObject>
#include <QTest>

#include <stdexcept>
#include <sys/stat.h>

QByteArray SavedSettingsFor(const QString& path)
{
    // The UTF-8 byte order mark, the section line, the COM line and a blank line ending the
    // section.
    return QByteArray("\xEF\xBB\xBF[DOSER]\nCOM=") + path.toUtf8() + "\n\n";
}

WindowFixture::WindowFixture()
{
    // Kept apart from the value so that the destructor can tell an unset HOME from an empty one.
    FHadHome = qEnvironmentVariableIsSet("HOME");
    FOldHome = qgetenv("HOME");
    qputenv("HOME", FHome.path().toUtf8());
    SetErrorPresenter([this](const QString& text) { Errors.append(text); });
    TOpenDialog::SetChooser([this](const TOpenDialog&) { return FAnswer; });
}

WindowFixture::~WindowFixture()
{
    // The window goes while the hooks still capture this fixture; the hooks are reset afterwards,
    // so no later call reaches a fixture that is gone.
    Window.reset();
    Form4 = nullptr;
    IniFile.reset();
    SetErrorPresenter({});
    TOpenDialog::SetChooser({});
    if (FHadHome)
        qputenv("HOME", FOldHome);
    else
        qunsetenv("HOME");
}

TForm4& WindowFixture::Create()
{
    Window = CreateMainWindow();
    Window->show();
    // Throws rather than hand back a window that events cannot reach.
    if (!QTest::qWaitForWindowExposed(Window.get()))
        throw std::runtime_error("the main window was not exposed");
    return *Window;
}

void WindowFixture::WriteSettings(const QByteArray& bytes) const
{
    QFile file(SettingsPath());
    // A short write counts as a failure, just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the settings file");
}

QByteArray WindowFixture::ReadSettings() const
{
    // Only a regular file: opening a FIFO there would wait for a writer.
    struct stat info {};
    if (::stat(QFile::encodeName(SettingsPath()).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    QFile file(SettingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void WindowFixture::Click(QAbstractButton* button)
{
    // A hidden widget cannot take a mouse click, so click() emits the button's signals directly
    // instead.
    if (button->isVisible())
        QTest::mouseClick(button, Qt::LeftButton);
    else
        button->click();
}

void WindowFixture::ClickLater(QAbstractButton* button)
{
    // Qt drops the queued call if the button is destroyed before it runs.
    QMetaObject::invokeMethod(button, [button] { Click(button); }, Qt::QueuedConnection);
}

void WindowFixture::AnswerDialog(std::optional<QString> path)
{
    FAnswer = std::move(path);
}

void WindowFixture::Load(const QString& path)
{
    // The answer stays set for any later dialog until AnswerDialog changes it.
    AnswerDialog(path);
    Click(Window->CornerButton1);
}

QString WindowFixture::MakeFile(const QString& name, const QByteArray& bytes) const
{
    const QString path = FHome.path() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write a test file");
    return path;
}
