#pragma once
// The system's file-open dialog and the message box for a handler's error,
// each behind a seam that tests replace.

#include <QString>

#include <functional>
#include <optional>

class QWidget;

class TOpenDialog {
public:
    // Description and mask pairs, separated by "|".
    QString Filter = QStringLiteral("Binary files *.bin|*.bin|All files|*.*");
    QString DefaultExt = QStringLiteral("*.bin");
    int FilterIndex = 1;
    QString FileName;

    // True when one file was confirmed; its full path is then in FileName.
    bool Execute(QWidget* parent);

    // Replaces the dialog: returns the chosen path, or nothing for Cancel.
    using Chooser = std::function<std::optional<QString>(const TOpenDialog&)>;
    static void SetChooser(Chooser chooser);

    // The filter as Qt's name filters: "Binary files *.bin (*.bin)", ...
    QStringList NameFilters() const;
};

// Shows the error that ended a handler: the text with a full stop appended
// when its last character has a higher code than the full stop.
void ShowException(QWidget* parent, const QString& message);
QString MessageBoxText(const QString& message);

using ErrorPresenter = std::function<void(const QString& text)>;
// Replaces the message box; an empty presenter restores it.
void SetErrorPresenter(ErrorPresenter presenter);
