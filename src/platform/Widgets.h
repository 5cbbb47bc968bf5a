#pragma once
// Controls of the stored layout that need behaviour of their own on top of
// the nearest Qt widget; the layout promotes the plain widgets to these.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStringList>

// The log box's lines. The model is the truth; the display follows it.
class TStrings {
public:
    explicit TStrings(QPlainTextEdit* view) : FView(view) {}

    void Clear();
    void Add(const QString& line);  // kept unchanged, a CR inside it included
    QString Text() const;           // lines joined by LF, no trailing break
    void SetText(const QString& text);  // split at CR LF, CR or LF
    const QStringList& Items() const { return FLines; }
    qsizetype Count() const { return FLines.size(); }

private:
    void Show();

    QPlainTextEdit* FView;
    QStringList FLines;
};

class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget* parent = nullptr);
    TStrings* Lines() { return &FLines; }

private:
    TStrings FLines;
};

// Editable drop-down field. Its text is exactly what was typed or picked:
// nothing completes it. ItemIndex follows the text as the device field needs
// it: while none is selected, a new text (set, or typed once the edit ends)
// selects the first entry equal to it, letter case ignored, and the text stays
// as it was given; editing the text keeps the selection.
class TComboEdit : public QComboBox {
    Q_OBJECT
public:
    explicit TComboEdit(QWidget* parent = nullptr);

    void ClearItems();
    void AddItem(const QString& item);
    int ItemIndex() const { return currentIndex(); }
    // Clamped to -1 .. count - 1; an entry's text replaces the field's, also
    // when it was selected already; -1 and an empty list leave the text.
    void SetItemIndex(int value);
    QString Text() const { return currentText(); }
    void SetText(const QString& value);

private:
    void SelectEntryEqualToText();
};

// Progress bar with real-valued range and value; a value outside the range
// shows as an empty or full bar but reads back unchanged.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent = nullptr);

    double Min() const { return FMin; }
    double Max() const { return FMax; }
    double Value() const { return FValue; }
    void SetMin(double value);
    void SetMax(double value);
    void SetValue(double value);

private:
    void Show();
    void ShowNow();

    double FMin = 0;
    double FMax = 100;
    double FValue = 0;
    bool FShowPending = false;
};

// Picture scaled to fit its area with its proportions kept.
class TImage : public QLabel {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
