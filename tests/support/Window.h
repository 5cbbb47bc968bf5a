#pragma once
// The real main window on a temporary home directory, with the message box
// and the file dialog replaced so that a test can read and answer them.

#include "Unit4.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// The settings file that "Apply" writes for a path when the file held
// nothing else.
QByteArray SavedSettingsFor(const QString& path);

class WindowFixture {
public:
    // A fresh home directory: HOME points at it for the fixture's life.
    WindowFixture();
    ~WindowFixture();
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // Builds and shows the window as start-up does.
    TForm4& Create();
    TForm4& W() { return *Window; }

    QString Home() const { return FHome.path(); }
    QString SettingsPath() const { return FHome.path() + QStringLiteral("/quordev.conf"); }
    void WriteSettings(const QByteArray& bytes) const;
    QByteArray ReadSettings() const;

    // A real mouse click on a shown control; hidden ones are clicked
    // through their objects.
    static void Click(QAbstractButton* button);
    // The same, queued: it runs when the window next handles events, such as
    // inside a wait of a running handler.
    static void ClickLater(QAbstractButton* button);

    // What the next "Open file..." dialog answers: a path, or Cancel.
    void AnswerDialog(std::optional<QString> path);
    // Loads an image through "Open file...".
    void Load(const QString& path);
    // Writes bytes to a file in the home directory and returns its path.
    QString MakeFile(const QString& name, const QByteArray& bytes) const;

    QStringList LogLines() { return Window->Memo1->Lines()->Items(); }

    // Texts the message box would have shown, in order.
    QStringList Errors;
    std::unique_ptr<TForm4> Window;

private:
    QTemporaryDir FHome;
    QByteArray FOldHome;
    bool FHadHome = false;
    std::optional<QString> FAnswer;
};
