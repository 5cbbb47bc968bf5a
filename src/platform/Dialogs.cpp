/*
 * Implements the file-open dialog and the error message box, each handing its work to a function
 * kept in a file-local variable when one has been set. Execute either calls that chooser or builds
 * a QFileDialog from NameFilters, FilterIndex and the folder of FileName, and stores a confirmed
 * path in FileName. ShowException passes the text through MessageBoxText first, then gives it to
 * the presenter or to a modal critical box.
 */
#include "platform/Dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {
// Empty until SetChooser gives it a function; while it holds one, Execute shows no dialog.
TOpenDialog::Chooser chooser;
ErrorPresenter presenter;
}

void TOpenDialog::SetChooser(Chooser value)
{
    chooser = std::move(value);
}

QStringList TOpenDialog::NameFilters() const
{
    const QStringList parts = Filter.split(QLatin1Char('|'));
    QStringList filters;
    // Parts come in description and mask pairs, so "Binary files *.bin|*.bin|All files|*.*" gives
    // "Binary files *.bin (*.bin)" and "All files (*)"; a last description without a mask is
    // dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString mask = parts[i + 1];
        mask.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (mask == QLatin1String("*.*"))
            mask = QStringLiteral("*");  // every file, with or without an extension
        filters.append(QStringLiteral("%1 (%2)").arg(parts[i], mask));
    }
    return filters;
}

bool TOpenDialog::Execute(QWidget* parent)
{
    std::optional<QString> chosen;
    if (chooser) {
        chosen = chooser(*this);
    } else {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        const QStringList filters = NameFilters();
        dialog.setNameFilters(filters);
        // FilterIndex counts from 1; a value outside the list leaves Qt's own choice.
        if (FilterIndex >= 1 && FilterIndex <= filters.size())
            dialog.selectNameFilter(filters[FilterIndex - 1]);
        // The descriptions already name their masks.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        // DefaultExt is not handed to Qt: its open dialog appends the suffix
        // even to an existing file typed without one, and would load another
        // file than the one named.
        if (!FileName.isEmpty())
            dialog.setDirectory(QFileInfo(FileName).absolutePath());
        // Cancel leaves chosen empty, so FileName keeps its old value.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    }
    if (!chosen)
        return false;
    FileName = *chosen;
    return true;
}

QString MessageBoxText(const QString& message)
{
    // "Failed" ends in 'd', which is above '.', and becomes "Failed."; "Done." and "Wait!" stay as
    // they are, since '!' is below '.'.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void SetErrorPresenter(ErrorPresenter value)
{
    presenter = std::move(value);
}

void ShowException(QWidget* parent, const QString& message)
{
    const QString text = MessageBoxText(message);
    if (presenter) {
        presenter(text);
        return;
    }
    // A null parent gives the box an empty caption.
    QMessageBox box(QMessageBox::Critical, parent ? parent->windowTitle() : QString(), text, QMessageBox::Ok, parent);
    box.exec();
}
