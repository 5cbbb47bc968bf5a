// The device field on the real window, driven by key presses and mouse
// clicks: its text stays what was typed or picked, the selection follows the
// text by the field's rules, and "Apply" stores and opens the path that
// results. Every path in a list leads to a pty, so the port opens a real tty.

#include "support/Pty.h"
#include "support/Window.h"

#include <QAbstractItemView>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

void MakeLink(const QString& target, const QString& path)
{
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) != 0)
        throw std::runtime_error("symlink " + path.toStdString() + ": " + std::strerror(errno));
}

// The window on the "Settings" tab, active so that focus moves as it does for
// a user. Its list holds Long, then Short: typed over Long, Short is what an
// inline completion would have filled up to Long again. Each leads to a pty
// of its own, so the device that "Apply" opens tells which path it took.
struct Field {
    Pty LongPty;
    Pty ShortPty;
    WindowFixture f;
    TForm4& w;
    const QString Long = f.Home() + QStringLiteral("/cu.usbmodem12");
    const QString Short = f.Home() + QStringLiteral("/cu.usbmodem1");
    // Short in other letters, a path of its own on the same pty.
    const QString ShortOtherCase = f.Home() + QStringLiteral("/CU.USBmodem1");

    Field() : w(f.Create())
    {
        MakeLink(LongPty.SlavePath(), Long);
        MakeLink(ShortPty.SlavePath(), Short);
        MakeLink(ShortPty.SlavePath(), ShortOtherCase);
        w.TabControl1->setCurrentWidget(w.TabItem2);
        w.activateWindow();
        if (!QTest::qWaitForWindowActive(&w))
            throw std::runtime_error("the main window did not become active");
        // Whatever this machine lists at start-up, the test decides the list.
        w.ComboEdit1->ClearItems();
        w.ComboEdit1->AddItem(Long);
        w.ComboEdit1->AddItem(Short);
    }

    QLineEdit* Edit() const { return w.ComboEdit1->lineEdit(); }

    // A click into the field, as a user starts to edit it.
    void Focus() const
    {
        QTest::mouseClick(Edit(), Qt::LeftButton);
        if (!Edit()->hasFocus())
            throw std::runtime_error("the field did not take the focus");
    }

    // Replaces the whole text by typing over it.
    void TypeOver(const QString& text) const
    {
        Focus();
        QTest::keyClick(Edit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(Edit(), text);
    }

    // Picks an entry from the opened drop-down list with the mouse.
    void Pick(int row) const
    {
        w.ComboEdit1->showPopup();
        QAbstractItemView* view = w.ComboEdit1->view();
        if (!QTest::qWaitForWindowExposed(view->window()))
            throw std::runtime_error("the drop-down list was not shown");
        const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        if (view->window()->isVisible())
            throw std::runtime_error("the drop-down list stayed open");
    }

    void Apply() const { WindowFixture::Click(w.CornerButton3); }

    // After "Apply": the path it took is the field's text, the port's path and
    // the saved one, and the port holds that path's pty and no other.
    void ExpectTook(const QString& path, const Pty& pty) const
    {
        EXPECT_TRUE(f.Errors.isEmpty()) << f.Errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(w.ComboEdit1->Text(), path);
        EXPECT_EQ(w.XComPort1->DeviceName, path);
        EXPECT_EQ(f.ReadSettings(), SavedSettingsFor(path));
        EXPECT_TRUE(w.XComPort1->Active());
        const Pty& other = &pty == &LongPty ? ShortPty : LongPty;
        EXPECT_EQ(pty.SlaveDescriptors().size(), 1u);
        EXPECT_TRUE(other.SlaveDescriptors().empty());
    }
};

enum class EditEnd { Return, ClickOnApply };

// --- An entry selected, then edited ----------------------------------------------

struct SelectedEdit {
    const char* Name;
    std::function<void(Field&)> Select;  // selects Long
    std::function<void(Field&)> Edit;    // turns the text into Short by keys
    EditEnd End;
};

void PrintTo(const SelectedEdit& c, std::ostream* os) { *os << c.Name; }

class DeviceFieldSelectedEdit : public ::testing::TestWithParam<SelectedEdit> {};

TEST_P(DeviceFieldSelectedEdit, KeepsTheTypedTextAndTheSelection)
{
    const SelectedEdit& c = GetParam();
    Field t;
    c.Select(t);
    ASSERT_EQ(t.w.ComboEdit1->ItemIndex(), 0);
    ASSERT_EQ(t.w.ComboEdit1->Text(), t.Long);

    c.Edit(t);
    EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short) << "nothing completed the typed text";
    if (c.End == EditEnd::Return) {
        QTest::keyClick(t.Edit(), Qt::Key_Return);
        EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short);
        EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), 0) << "editing keeps the selected entry, even one equal to the new text";
    }
    t.Apply();

    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), 0);
    t.ExpectTook(t.Short, t.ShortPty);
}

// Start-up selects the saved path's entry through the field's text.
void SelectAsStartup(Field& t) { t.w.ComboEdit1->SetText(t.Long); }
void SelectByPick(Field& t) { t.Pick(0); }

void BackspaceAtEnd(Field& t)
{
    t.Focus();
    QTest::keyClick(t.Edit(), Qt::Key_End);
    QTest::keyClick(t.Edit(), Qt::Key_Backspace);
}

void RetypeWhole(Field& t) { t.TypeOver(t.Short); }

void ReplaceLastTwoByOne(Field& t)
{
    t.Focus();
    QTest::keyClick(t.Edit(), Qt::Key_End);
    QTest::keyClick(t.Edit(), Qt::Key_Backspace);
    QTest::keyClick(t.Edit(), Qt::Key_Backspace);
    QTest::keyClick(t.Edit(), Qt::Key_1);
}

const SelectedEdit kSelectedEdits[] = {
    {"SavedPathBackspaceThenReturn", SelectAsStartup, BackspaceAtEnd, EditEnd::Return},
    {"SavedPathRetypedThenApply", SelectAsStartup, RetypeWhole, EditEnd::ClickOnApply},
    {"SavedPathRetypedThenReturn", SelectAsStartup, RetypeWhole, EditEnd::Return},
    {"PickedRetypedThenApply", SelectByPick, RetypeWhole, EditEnd::ClickOnApply},
    {"PickedLastTwoReplacedThenReturn", SelectByPick, ReplaceLastTwoByOne, EditEnd::Return},
};

INSTANTIATE_TEST_SUITE_P(Table, DeviceFieldSelectedEdit, ::testing::ValuesIn(kSelectedEdits),
                         [](const ::testing::TestParamInfo<SelectedEdit>& info) { return std::string(info.param.Name); });

// --- Nothing selected, a path typed -------------------------------------------------

struct TypedPath {
    const char* Name;
    const QString Field::*Typed;  // nullptr: a path that is no entry
    EditEnd End;
    int IndexWhenEditEnds;
    const QString Field::*Taken;
    Pty Field::*Opened;
};

void PrintTo(const TypedPath& c, std::ostream* os) { *os << c.Name; }

class DeviceFieldTypedPath : public ::testing::TestWithParam<TypedPath> {};

TEST_P(DeviceFieldTypedPath, CountsAsAnEntryOnlyWhenEqualToOne)
{
    const TypedPath& c = GetParam();
    Field t;
    ASSERT_EQ(t.w.ComboEdit1->ItemIndex(), -1);
    const QString typed = c.Typed ? t.*c.Typed : t.f.Home() + QStringLiteral("/cu.typed");

    t.TypeOver(typed);
    EXPECT_EQ(t.w.ComboEdit1->Text(), typed) << "nothing completed the typed text";
    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), -1) << "the text counts once the edit ends";
    if (c.End == EditEnd::Return) {
        QTest::keyClick(t.Edit(), Qt::Key_Return);
        EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), c.IndexWhenEditEnds);
        EXPECT_EQ(t.w.ComboEdit1->Text(), typed) << "the typed letters stay as typed";
    }
    t.Apply();

    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), c.IndexWhenEditEnds == -1 ? 0 : c.IndexWhenEditEnds);
    t.ExpectTook(t.*c.Taken, t.*c.Opened);
}

const TypedPath kTypedPaths[] = {
    {"EntryThenReturn", &Field::Short, EditEnd::Return, 1, &Field::Short, &Field::ShortPty},
    {"EntryThenApply", &Field::Short, EditEnd::ClickOnApply, 1, &Field::Short, &Field::ShortPty},
    {"EntryInOtherLettersThenReturn", &Field::ShortOtherCase, EditEnd::Return, 1, &Field::ShortOtherCase, &Field::ShortPty},
    // With nothing selected "Apply" takes the first entry.
    {"NoEntryThenReturn", nullptr, EditEnd::Return, -1, &Field::Long, &Field::LongPty},
    {"NoEntryThenApply", nullptr, EditEnd::ClickOnApply, -1, &Field::Long, &Field::LongPty},
};

INSTANTIATE_TEST_SUITE_P(Table, DeviceFieldTypedPath, ::testing::ValuesIn(kTypedPaths),
                         [](const ::testing::TestParamInfo<TypedPath>& info) { return std::string(info.param.Name); });

// --- Writing the item index ---------------------------------------------------------

TEST(DeviceFieldIndex, MinusOneKeepsTheTextAnEntryReplacesIt)
{
    Field t;
    t.Pick(1);
    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), 1);
    EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short) << "a pick puts the entry's text in the field";

    t.Focus();
    QTest::keyClick(t.Edit(), Qt::Key_End);
    QTest::keyClick(t.Edit(), Qt::Key_Backspace);
    QTest::keyClicks(t.Edit(), QStringLiteral("9"));
    const QString edited = t.f.Home() + QStringLiteral("/cu.usbmodem9");
    ASSERT_EQ(t.w.ComboEdit1->Text(), edited);

    t.w.ComboEdit1->SetItemIndex(1);
    EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short) << "the selected entry's text replaces the edited one";

    QTest::keyClick(t.Edit(), Qt::Key_End);
    QTest::keyClick(t.Edit(), Qt::Key_Backspace);
    QTest::keyClicks(t.Edit(), QStringLiteral("9"));
    for (const int value : {-1, -1, -8}) {
        t.w.ComboEdit1->SetItemIndex(value);
        EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), -1) << value;
        EXPECT_EQ(t.w.ComboEdit1->Text(), edited) << value;
    }
    t.w.ComboEdit1->SetItemIndex(7);
    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), 1);
    EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short);

    // Nothing selected again, a path typed that is no entry: the first entry.
    t.w.ComboEdit1->SetItemIndex(-1);
    EXPECT_EQ(t.w.ComboEdit1->Text(), t.Short);
    t.TypeOver(edited);
    t.Apply();
    EXPECT_EQ(t.w.ComboEdit1->ItemIndex(), 0);
    t.ExpectTook(t.Long, t.LongPty);
}

}  // namespace
