// The options dialog: data exchange, the zero rules, refusing bad numbers, browsing.
#include "tests/support/guiapp.h"
#include "tests/support/testmain.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/ui/optiondlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace kv::viewer;

namespace {

// Each field gets a value of its own, so a dialog field tied to the wrong option shows up as a
// mismatch. None of the times is 0 or 10, the values the zero rule deals with, and the two program
// paths differ only in their folder.
kv::ViewOptions SampleOptions()
{
    kv::ViewOptions o;
    o.SecNew = 31;
    o.SecSta = 32;
    o.SecDel = 33;
    o.LogFile = "/var/tmp/pl.txt";
    o.ProgTrace = "/opt/t/hoplark";
    o.ProgTraceParm = "-t";
    o.ProgPing = "/opt/p/hoplark";
    o.ProgPingParm = "-p";
    return o;
}

// The dialog works on the fixture's options through a pointer, so options must stay declared
// before dlg: members are built in this order and destroyed in reverse.
struct DialogFixture : ::testing::Test {
    kv::ViewOptions options = SampleOptions();
    kv::COptionDlg dlg{&options};
    std::vector<QString> messages;

    void SetUp() override
    {
        // The interval is a member of the dialog, not of ViewOptions. It has to be set before
        // UpdateData(false), which fills the fields from the members.
        dlg.m_secTimer = 5;
        dlg.SetMessageSink([this](const QString& m) { messages.push_back(m); });
        dlg.UpdateData(false); // what DoModal does before showing
        // Shown without a modal loop, so the test body goes on and can fill fields and press
        // buttons itself.
        dlg.show();
    }
    void Set(int id, const QString& text) { dlg.Field(id)->setText(text); }
    QString Text(int id) { return dlg.Field(id)->text(); }
};

TEST_F(DialogFixture, FieldsStartFromOptionsAndInterval)
{
    EXPECT_EQ(Text(IDC_SEC_TIMER), "5");
    EXPECT_EQ(Text(IDC_SEC_NEW), "31");
    EXPECT_EQ(Text(IDC_SEC_STA), "32");
    EXPECT_EQ(Text(IDC_SEC_DEL), "33");
    EXPECT_EQ(Text(IDC_LOGFILE), "/var/tmp/pl.txt");
    EXPECT_EQ(Text(IDC_TRACE_PATH), "/opt/t/hoplark");
    EXPECT_EQ(Text(IDC_TRACE_PARM), "-t");
    EXPECT_EQ(Text(IDC_PING_PATH), "/opt/p/hoplark");
    EXPECT_EQ(Text(IDC_PING_PARM), "-p");
    EXPECT_EQ(dlg.windowTitle(), "Portlume option");
}

TEST_F(DialogFixture, OkWritesBackWithZeroRules)
{
    // Zero is accepted but not stored as it is: the interval becomes 1 and the three mark times
    // become 10.
    for (int id : {IDC_SEC_TIMER, IDC_SEC_NEW, IDC_SEC_STA, IDC_SEC_DEL})
        Set(id, "0");
    Set(IDC_LOGFILE, "/tmp/other.txt");
    // An empty parameter stays empty, with no default put in its place, and the blank in the ping
    // path below is kept.
    Set(IDC_TRACE_PARM, "");
    Set(IDC_PING_PATH, "/usr/bin/ping tool");
    QTest::mouseClick(dlg.Button(IDOK), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(dlg.m_secTimer, 1u);
    EXPECT_EQ(options.SecNew, 10);
    EXPECT_EQ(options.SecSta, 10);
    EXPECT_EQ(options.SecDel, 10);
    EXPECT_EQ(options.LogFile, "/tmp/other.txt");
    EXPECT_EQ(options.ProgTrace, "/opt/t/hoplark");
    EXPECT_EQ(options.ProgTraceParm, "");
    EXPECT_EQ(options.ProgPing, "/usr/bin/ping tool");
    EXPECT_EQ(options.ProgPingParm, "-p");
}

TEST_F(DialogFixture, BadNumberKeepsDialogOpenWithFocusOnField)
{
    // 2147483648 is one more than the largest signed 32-bit value, which is accepted further down.
    // A sign is refused even before a number that would fit, as in "+3".
    const char* bad[] = {"", "  ", "5s", "abc", "-1", "+3", "1.5", "2147483648", "99999999999"};
    for (const char* text : bad) {
        messages.clear();
        Set(IDC_SEC_TIMER, text);
        // A valid change beside the bad interval: were the fields written one by one before all
        // are checked, SecNew would turn from 31 into 7.
        Set(IDC_SEC_NEW, "7");
        // Focus starts on another field, so finding it on the interval afterwards proves that
        // accept() moved it.
        dlg.Field(IDC_LOGFILE)->setFocus();
        dlg.accept();
        EXPECT_TRUE(dlg.isVisible()) << "interval [" << text << "]";
        EXPECT_EQ(dlg.focusWidget(), dlg.Field(IDC_SEC_TIMER)) << text;
        EXPECT_EQ(messages, std::vector<QString>{kv::COptionDlg::NotANumberMessage()}) << text;
        EXPECT_EQ(options.SecNew, 31) << "nothing may change: " << text;
    }
    // Blanks around a number are fine, and the largest value a setting holds.
    Set(IDC_SEC_TIMER, " 2147483647 ");
    // The "7" from the last round is still in its field, so this accept writes it together with
    // the interval.
    dlg.accept();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.m_secTimer, 2147483647u);
    EXPECT_EQ(options.SecNew, 7);
}

TEST_F(DialogFixture, MarkTimeFieldsTakeDigitsOnlyIntervalTakesAnyText)
{
    for (int id : {IDC_SEC_NEW, IDC_SEC_STA, IDC_SEC_DEL}) {
        dlg.Field(id)->clear();
        // Sent as key presses because the filter acts on typing: the letters, the hyphen and the
        // blank are dropped one by one, leaving "123".
        QTest::keyClicks(dlg.Field(id), "1a2-b 3");
        EXPECT_EQ(Text(id), "123") << id;
    }
    dlg.Field(IDC_SEC_TIMER)->clear();
    // The letter stays here; a bad interval is refused only on accept.
    QTest::keyClicks(dlg.Field(IDC_SEC_TIMER), "1a");
    EXPECT_EQ(Text(IDC_SEC_TIMER), "1a");
}

TEST_F(DialogFixture, BrowseButtonsReplaceOnlyTheirPath)
{
    std::vector<std::pair<kv::COptionDlg::Browse, QString>> asked;
    std::optional<QString> answer;
    // The callback stands in for the file dialog and holds answer by reference, so each click gets
    // the value assigned just before it.
    dlg.SetBrowser([&](kv::COptionDlg::Browse kind, const QString& initial) {
        asked.emplace_back(kind, initial);
        return answer;
    });
    // Text typed into another field survives the refill after a browse.
    Set(IDC_TRACE_PARM, "-t -q");
    answer = QString("/home/u/new.log");
    QTest::mouseClick(dlg.Button(IDC_LOGFILE_BROWSE), Qt::LeftButton);
    answer = QString("/usr/local/bin/tracer");
    QTest::mouseClick(dlg.Button(IDC_TRACE_BROWSE), Qt::LeftButton);
    answer = std::nullopt; // cancelled
    QTest::mouseClick(dlg.Button(IDC_PING_BROWSE), Qt::LeftButton);

    using B = kv::COptionDlg::Browse;
    // Each request carries the path its field held before the click, and the cancelled one is
    // asked for too.
    const std::vector<std::pair<B, QString>> expected = {
        {B::LogFile, "/var/tmp/pl.txt"}, {B::TraceProgram, "/opt/t/hoplark"}, {B::PingProgram, "/opt/p/hoplark"}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(Text(IDC_LOGFILE), "/home/u/new.log");
    EXPECT_EQ(Text(IDC_TRACE_PATH), "/usr/local/bin/tracer");
    EXPECT_EQ(Text(IDC_PING_PATH), "/opt/p/hoplark");
    EXPECT_EQ(Text(IDC_TRACE_PARM), "-t -q");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(options.LogFile, "/var/tmp/pl.txt") << "only OK writes the options";
}

TEST_F(DialogFixture, FileDialogsHaveTheirFiltersAndTitles)
{
    struct Seen {
        QString title;
        QStringList filters;
        QString suffix;
        bool save;
        bool mustExist;
    };
    std::vector<Seen> seen;
    for (int id : {IDC_LOGFILE_BROWSE, IDC_TRACE_BROWSE, IDC_PING_BROWSE}) {
        // The timer must be set before the click: click() returns only once the modal file dialog
        // closes, and this callback, run by that dialog's event loop, records it and rejects it.
        QTimer::singleShot(0, [&] {
            auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(fd, nullptr);
            seen.push_back({fd->windowTitle(), fd->nameFilters(), fd->defaultSuffix(),
                            fd->acceptMode() == QFileDialog::AcceptSave, fd->fileMode() == QFileDialog::ExistingFile});
            fd->reject();
        });
        dlg.Button(id)->click();
    }
    // An ASSERT inside the callback leaves only the callback, so the count is checked before seen
    // is indexed.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].filters, (QStringList{"Text(*.txt)", "All Files(*)"}));
    EXPECT_EQ(seen[0].suffix, "txt");
    EXPECT_TRUE(seen[0].save);
    EXPECT_EQ(seen[1].title, "Traceroute program");
    EXPECT_EQ(seen[2].title, "Ping program");
    for (int i : {1, 2}) {
        EXPECT_EQ(seen[size_t(i)].filters, (QStringList{"Program(*)", "All Files(*)"}));
        EXPECT_FALSE(seen[size_t(i)].save);
        EXPECT_TRUE(seen[size_t(i)].mustExist);
    }
    EXPECT_EQ(Text(IDC_LOGFILE), "/var/tmp/pl.txt") << "a cancelled file dialog changes nothing";
}

TEST_F(DialogFixture, CancelChangesNothing)
{
    const kv::ViewOptions before = options;
    // With OK this 0 would be stored as 10, so an unchanged SecNew shows that the zero rule did
    // not run either.
    Set(IDC_SEC_NEW, "0");
    Set(IDC_LOGFILE, "/x");
    QTest::mouseClick(dlg.Button(IDCANCEL), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(options.SecNew, before.SecNew);
    EXPECT_EQ(options.LogFile, before.LogFile);
}

} // namespace
