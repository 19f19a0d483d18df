// Command routing, the idle pass and accelerator keys on a tiny frame: a main window
// with a toolbar, an editable combo box and a view widget, as both programs have.
#include "common/window/accelerators.h"
#include "common/window/commandtable.h"
#include "tests/support/guiapp.h"
#include "tests/support/testmain.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <map>

using namespace kv;

namespace {

enum : int { ID_RUN = 100, ID_COPY, ID_TOGGLE, ID_DEAD, ID_FRAME_ONLY, ID_VIEW_GATED, ID_UNKNOWN };

// Runs the event loop until it has gone idle at least once.
void RunUntilIdle()
{
    QEventLoop loop;
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
}

class TinyView : public QWidget, public CommandTarget {
public:
    bool RunCommand(int id) override { return Commands().Run(*this, id); }
    bool UpdateCommand(int id, CommandUi& ui) override { return Commands().Update(*this, id, ui); }

    void OnCopy() { ++ran[ID_COPY]; }
    void OnUpdateCopy(CommandUi& ui) { ui.Enable(copyEnabled); }
    void OnUpdateViewGated(CommandUi& ui) { ui.Enable(gateOpen); }

    std::map<int, int> ran;
    bool copyEnabled = true;
    bool gateOpen = false;

private:
    static const CommandTable<TinyView>& Commands()
    {
        static const CommandTable<TinyView> table{
            {ID_COPY, &TinyView::OnCopy, &TinyView::OnUpdateCopy},
            {ID_VIEW_GATED, nullptr, &TinyView::OnUpdateViewGated},
        };
        return table;
    }
};

class TinyFrame : public QMainWindow, public CommandTarget {
public:
    TinyFrame()
    {
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        combo = new QComboBox;
        combo->setEditable(true);
        view = new TinyView;
        layout->addWidget(combo);
        layout->addWidget(view);
        setCentralWidget(central);

        router.SetRoute({view, this});
        toolbar = addToolBar("Main");
        for (int id : {ID_RUN, ID_COPY, ID_TOGGLE, ID_DEAD, ID_FRAME_ONLY, ID_VIEW_GATED}) {
            QAction* a = menuBar()->addAction(QString::number(id));
            toolbar->addAction(a);
            router.BindAction(id, a);
            actions[id] = a;
        }
        accel = new AcceleratorFilter(this, router,
                                      {{Qt::CTRL | Qt::Key_C, ID_COPY},
                                       {Qt::Key_F5, ID_RUN},
                                       {Qt::CTRL | Qt::Key_A, ID_DEAD},
                                       {Qt::CTRL | Qt::Key_T, ID_TOGGLE}});
    }

    bool RunCommand(int id) override { return Commands().Run(*this, id); }
    bool UpdateCommand(int id, CommandUi& ui) override { return Commands().Update(*this, id, ui); }

    void OnRun() { ++ran[ID_RUN]; }
    void OnUpdateRun(CommandUi& ui) { ui.Enable(runEnabled); }
    void OnCopy() { ++ran[ID_COPY]; }
    void OnToggle()
    {
        ++ran[ID_TOGGLE];
        toggled = !toggled;
    }
    void OnUpdateToggle(CommandUi& ui) { ui.SetCheck(toggled); }
    void OnUpdateDead(CommandUi& ui) { ui.Enable(false); }
    void OnFrameOnly() { ++ran[ID_FRAME_ONLY]; }
    void OnViewGated() { ++ran[ID_VIEW_GATED]; }

    CommandRouter router;
    AcceleratorFilter* accel = nullptr;
    QComboBox* combo = nullptr;
    TinyView* view = nullptr;
    QToolBar* toolbar = nullptr;
    std::map<int, QAction*> actions;
    std::map<int, int> ran;
    bool runEnabled = true;
    bool toggled = false;

private:
    static const CommandTable<TinyFrame>& Commands()
    {
        static const CommandTable<TinyFrame> table{
            {ID_RUN, &TinyFrame::OnRun, &TinyFrame::OnUpdateRun},
            {ID_COPY, &TinyFrame::OnCopy, nullptr},
            {ID_TOGGLE, &TinyFrame::OnToggle, &TinyFrame::OnUpdateToggle},
            {ID_DEAD, nullptr, &TinyFrame::OnUpdateDead},
            {ID_FRAME_ONLY, &TinyFrame::OnFrameOnly, nullptr},
            {ID_VIEW_GATED, &TinyFrame::OnViewGated, nullptr},
        };
        return table;
    }
};

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame.show();
        frame.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
        frame.combo->setFocus();
        frame.combo->lineEdit()->setText("abc");
        RunUntilIdle();
    }
    TinyFrame frame;
};

} // namespace

// Every way a command can arrive passes the enabling test of the moment it runs.
TEST_F(CommandsTest, DisabledCommandRunsFromNoSource)
{
    struct Source {
        const char* name;
        std::function<void(TinyFrame&)> send;
    };
    const Source sources[] = {
        {"key", [](TinyFrame& f) { QTest::keyClick(f.combo->lineEdit(), Qt::Key_F5); }},
        {"menu action", [](TinyFrame& f) { f.actions[ID_RUN]->trigger(); }},
        {"tool-bar button",
         [](TinyFrame& f) {
             auto* button = qobject_cast<QToolButton*>(f.toolbar->widgetForAction(f.actions[ID_RUN]));
             ASSERT_NE(button, nullptr);
             button->click();
         }},
        {"post",
         [](TinyFrame& f) {
             f.router.Post(ID_RUN);
             QCoreApplication::processEvents();
         }},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        frame.ran.clear();
        frame.runEnabled = true;
        s.send(frame);
        EXPECT_EQ(frame.ran[ID_RUN], 1) << "enabled command runs";

        // Disabled after the last idle pass: the action and its button still look
        // enabled, but the command must not run.
        frame.runEnabled = false;
        ASSERT_TRUE(frame.actions[ID_RUN]->isEnabled());
        s.send(frame);
        EXPECT_EQ(frame.ran[ID_RUN], 1) << "disabled command ran";
        frame.runEnabled = true;
        RunUntilIdle();
    }
}

TEST_F(CommandsTest, PostedCommandIsTestedWhenItRunsNotWhenPosted)
{
    frame.router.Post(ID_RUN);
    frame.runEnabled = false;
    QCoreApplication::processEvents();
    EXPECT_EQ(frame.ran[ID_RUN], 0);

    frame.router.Post(ID_RUN);
    frame.runEnabled = true;
    EXPECT_EQ(frame.ran[ID_RUN], 0) << "a posted command waits for the event loop";
    QCoreApplication::processEvents();
    EXPECT_EQ(frame.ran[ID_RUN], 1);
}

TEST_F(CommandsTest, ViewIsOfferedEveryCommandFirst)
{
    // Both handle copy: the view takes it.
    EXPECT_TRUE(frame.router.Execute(ID_COPY));
    EXPECT_EQ(frame.view->ran[ID_COPY], 1);
    EXPECT_EQ(frame.ran[ID_COPY], 0);

    // The view's enabling decides, though the frame would run it.
    frame.view->copyEnabled = false;
    EXPECT_FALSE(frame.router.Execute(ID_COPY));
    EXPECT_EQ(frame.view->ran[ID_COPY] + frame.ran[ID_COPY], 1);

    // The view only gates this one; the handler is the frame's.
    EXPECT_FALSE(frame.router.Execute(ID_VIEW_GATED));
    frame.view->gateOpen = true;
    EXPECT_TRUE(frame.router.Execute(ID_VIEW_GATED));
    EXPECT_EQ(frame.ran[ID_VIEW_GATED], 1);

    // Unknown to the view, known to the frame.
    EXPECT_TRUE(frame.router.Execute(ID_FRAME_ONLY));
    EXPECT_EQ(frame.ran[ID_FRAME_ONLY], 1);

    // Known to nobody: disabled, runs nowhere.
    EXPECT_FALSE(frame.router.IsEnabled(ID_UNKNOWN));
    EXPECT_FALSE(frame.router.Execute(ID_UNKNOWN));
}

TEST_F(CommandsTest, IdlePassSetsActionsAndToolBarButtons)
{
    QWidget* runButton = frame.toolbar->widgetForAction(frame.actions[ID_RUN]);
    QWidget* gatedButton = frame.toolbar->widgetForAction(frame.actions[ID_VIEW_GATED]);
    ASSERT_NE(runButton, nullptr);
    EXPECT_TRUE(frame.actions[ID_RUN]->isEnabled());
    EXPECT_FALSE(frame.actions[ID_DEAD]->isEnabled()) << "first idle pass ran in SetUp";
    EXPECT_FALSE(gatedButton->isEnabled());
    EXPECT_FALSE(frame.actions[ID_TOGGLE]->isChecked());

    frame.runEnabled = false;
    frame.view->gateOpen = true;
    frame.toggled = true;
    EXPECT_TRUE(runButton->isEnabled()) << "nothing changes before the loop goes idle";
    RunUntilIdle();
    EXPECT_FALSE(frame.actions[ID_RUN]->isEnabled());
    EXPECT_FALSE(runButton->isEnabled());
    EXPECT_TRUE(gatedButton->isEnabled());
    EXPECT_TRUE(frame.actions[ID_TOGGLE]->isCheckable());
    EXPECT_TRUE(frame.actions[ID_TOGGLE]->isChecked());
    EXPECT_FALSE(frame.actions[ID_RUN]->isCheckable()) << "no SetCheck, no check mark";

    // A toggle triggered from its action shows the handler's state after idle.
    frame.actions[ID_TOGGLE]->trigger();
    RunUntilIdle();
    EXPECT_FALSE(frame.toggled);
    EXPECT_FALSE(frame.actions[ID_TOGGLE]->isChecked());
}

TEST_F(CommandsTest, BoundButtonFollowsAndObeysTheCommand)
{
    QPushButton button("Run", &frame);
    frame.router.BindButton(ID_RUN, &button);
    frame.runEnabled = false;
    button.click();
    EXPECT_EQ(frame.ran[ID_RUN], 0);
    RunUntilIdle();
    EXPECT_FALSE(button.isEnabled());
    frame.runEnabled = true;
    RunUntilIdle();
    button.click();
    EXPECT_EQ(frame.ran[ID_RUN], 1);
}

// Keys in the table reach the command before the combo box's edit field sees them.
TEST_F(CommandsTest, AcceleratorsGoFirstEvenInAnEditField)
{
    QLineEdit* edit = frame.combo->lineEdit();
    QApplication::clipboard()->setText("untouched");
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(frame.view->ran[ID_COPY], 1) << "Ctrl+C copies rows while the edit has focus";
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched") << "the edit field must not copy";

    // Ctrl+A is bound to a disabled command: consumed, nothing selected.
    edit->deselect();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(edit->hasSelectedText());

    // A key that is in no table is typed as usual.
    edit->end(false);
    QTest::keyClick(edit, Qt::Key_D);
    EXPECT_EQ(edit->text(), "abcd");

    // The keypad modifier does not change the key.
    QTest::keyClick(edit, Qt::Key_F5, Qt::KeypadModifier);
    EXPECT_EQ(frame.ran[ID_RUN], 1);
}

// A search box named as the window's text entry keeps the keys that edit text; the
// other keys of the table still run their commands there.
TEST_F(CommandsTest, ATextEntryKeepsItsEditingKeys)
{
    QLineEdit* edit = frame.combo->lineEdit();
    frame.accel->SetTextEntry(edit);
    edit->setText("abc");
    edit->deselect();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(edit->selectedText(), "abc") << "Ctrl+A selects the entry's text";
    QApplication::clipboard()->setText("untouched");
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(frame.view->ran[ID_COPY], 1) << "Ctrl+C still copies rows";
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched");
    QTest::keyClick(edit, Qt::Key_F5);
    EXPECT_EQ(frame.ran[ID_RUN], 1);

    // Another edit field is no text entry: Ctrl+A stays the table's (disabled) command.
    QLineEdit other;
    other.setParent(frame.centralWidget());
    other.setText("xyz");
    other.deselect();
    QTest::keyClick(&other, Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(other.hasSelectedText());
}

TEST_F(CommandsTest, ActionShortcutForTheSameKeyRunsTheCommandOnce)
{
    QAction* toggle = frame.actions[ID_TOGGLE];
    toggle->setShortcut(frame.accel->KeyFor(ID_TOGGLE));
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
    QTest::keyClick(frame.view, Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(frame.ran[ID_TOGGLE], 1);
    EXPECT_TRUE(frame.accel->KeyFor(ID_FRAME_ONLY).isEmpty());
}

TEST_F(CommandsTest, KeysInAnotherWindowAreNotTranslated)
{
    QDialog dialog(&frame);
    auto* edit = new QLineEdit(&dialog);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_F5);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(frame.ran[ID_RUN], 0);
    EXPECT_EQ(frame.view->ran[ID_COPY], 0);
}
