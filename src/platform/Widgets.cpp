#include "platform/Widgets.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

void TStrings::Clear()
{
    FLines.clear();
    Show();
}

void TStrings::Add(const QString& line)
{
    FLines.append(line);
    Show();
}

QString TStrings::Text() const
{
    return FLines.join(QLatin1Char('\n'));
}

void TStrings::SetText(const QString& text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    FLines = text.split(lineBreak);
    // A break at the very end gives no further line; an empty text none at all.
    if (!FLines.isEmpty() && FLines.constLast().isEmpty())
        FLines.removeLast();
    Show();
}

void TStrings::Show()
{
    // A CR kept inside a line shows as a line break of its own.
    QString shown = FLines.join(QLatin1Char('\n'));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    FView->setPlainText(shown);
    FView->moveCursor(QTextCursor::End);
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent), FLines(this) {}

namespace {

// Runs a change after which Qt leaves the field empty or showing an entry,
// and puts the text back as it was.
template <typename Change> void KeepingText(QComboBox& box, Change change)
{
    const QString text = box.currentText();
    change();
    if (box.currentText() != text)
        box.setEditText(text);
}

}  // namespace

TComboEdit::TComboEdit(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Qt's default completer fills in the rest of a listed path while the
    // user types: a shorter path typed over an entry would become the entry.
    setCompleter(nullptr);
    // When an edit ends Qt selects the entry equal to the text, also away from
    // a selected entry; the field's own rule replaces that.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    connect(lineEdit(), &QLineEdit::editingFinished, this, &TComboEdit::SelectEntryEqualToText);
}

void TComboEdit::ClearItems()
{
    KeepingText(*this, [this] { clear(); });
}

void TComboEdit::AddItem(const QString& item)
{
    // Qt selects the first entry added to an empty list; the field does not.
    const bool wasEmpty = count() == 0;
    KeepingText(*this, [&] {
        addItem(item);
        if (wasEmpty)
            setCurrentIndex(-1);
    });
}

void TComboEdit::SetItemIndex(int value)
{
    if (count() == 0)
        return;
    const int index = std::clamp(value, -1, count() - 1);
    if (index >= 0)
        setCurrentIndex(index);  // Qt writes the entry's text even when it was current
    else
        KeepingText(*this, [this] { setCurrentIndex(-1); });
}

void TComboEdit::SetText(const QString& value)
{
    setEditText(value);
    SelectEntryEqualToText();
}

void TComboEdit::SelectEntryEqualToText()
{
    if (currentIndex() != -1)
        return;
    const int match = findText(currentText(), Qt::MatchFixedString);  // letter case ignored
    if (match >= 0)
        KeepingText(*this, [&] { setCurrentIndex(match); });
}

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    ShowNow();
}

void TProgressBar::SetMin(double value)
{
    FMin = value;
    Show();
}

void TProgressBar::SetMax(double value)
{
    FMax = value;
    Show();
}

void TProgressBar::SetValue(double value)
{
    FValue = value;
    Show();
}

void TProgressBar::Show()
{
    // Set after every data byte of an upload: the bar follows at the next
    // pass of event handling instead of redrawing between the bytes.
    if (FShowPending)
        return;
    FShowPending = true;
    QMetaObject::invokeMethod(this, [this] { ShowNow(); }, Qt::QueuedConnection);
}

void TProgressBar::ShowNow()
{
    FShowPending = false;
    // Qt ignores a value outside its range; a full or empty bar is meant.
    const int low = int(std::lround(FMin));
    const int high = std::max(low, int(std::lround(FMax)));
    if (minimum() != low || maximum() != high)
        setRange(low, high);
    const int shown = std::clamp(int(std::lround(FValue)), low, high);
    if (value() != shown)
        setValue(shown);
}

TImage::TImage(QWidget* parent) : QLabel(parent) {}

void TImage::paintEvent(QPaintEvent*)
{
    const QPixmap picture = pixmap();
    if (picture.isNull())
        return;
    const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, picture);
}
