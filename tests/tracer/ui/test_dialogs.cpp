// The Option dialog's read order, integer prompt and show-again loop, and the Copy
// Format dialog's Default button.
#include "tracer/engine/copyformat.h"
#include "tracer/engine/probesettings.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/aboutdlg.h"
#include "tracer/ui/copyformatdlg.h"
#include "tracer/ui/probeoptiondlg.h"
#include "tests/support/mnemonics.h"
#include "tests/support/testmain.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using namespace kv::tracer;

// One scripted showing of the Option dialog: field texts to type (null: leave), and
// whether to press OK or Cancel. Records what the dialog showed.
struct Showing {
    const char* packetSize = nullptr;
    const char* probes = nullptr;
    const char* timeout = nullptr;
    const char* maxTtl = nullptr;
    bool ok = true;
};

// Field texts read as a showing opens, before the script types anything, so a second entry reveals
// what the first OK left behind.
struct Shown {
    QString packetSize, probes, timeout, maxTtl;
};

// Input and log of one RunScripted call: showings is consumed in order, and the other members are
// filled while the dialog runs.
struct Script {
    std::vector<Showing> showings;
    std::vector<Shown> shown;
    int prompts = 0;
    // Control id of the field prompted for last; it stays 0 when nothing was prompted.
    int promptField = 0;
};

// Runs the values through ProbeSettings::Validate and copies the result back, corrected or not.
// The return value says whether anything was changed. The braces fill OptionValues by position, so
// their order must follow its members: packet size, probes, timeout, max TTL.
bool ValidateAsSettings(kv::OptionValues& v)
{
    kv::ProbeSettings s;
    s.PacketSize = v.packetSize;
    s.Probes = v.probes;
    s.Timeout = v.timeout;
    s.MaxTTL = v.maxTtl;
    const bool changed = s.Validate();
    v = {s.PacketSize, s.Probes, s.Timeout, s.MaxTTL};
    return changed;
}

// Drives the modal option loop without a user. The callback runs for each showing, takes the next
// scripted step and queues the typing and the button click. On return, values holds what the loop
// left there and script holds what was seen.
void RunScripted(kv::OptionValues& values, Script& script)
{
    size_t n = 0;
    kv::RunOptionDialog(nullptr, values, ValidateAsSettings, [&](kv::CProbeOptionDlg& dlg) {
        ASSERT_LT(n, script.showings.size()) << "dialog shown more often than scripted";
        // Copied, because the timer below fires after this callback has returned and its locals
        // are gone.
        const Showing step = script.showings[n++];
        // Prompts are counted here. A field's object name is its control id in decimal, which
        // toInt turns back into the id.
        dlg.promptInteger = [&script](QWidget* field) {
            ++script.prompts;
            script.promptField = field->objectName().toInt();
        };
        // A zero timer runs only once the dialog's event loop is turning, so the click ends a
        // dialog that is already being executed. With dlg as context, the call is dropped if the
        // dialog is destroyed first.
        QTimer::singleShot(0, &dlg, [&dlg, &script, step] {
            script.shown.push_back({dlg.Field(IDC_PACKETSIZE)->text(), dlg.Field(IDC_PROBES)->text(),
                                    dlg.Field(IDC_TIMEOUT)->text(), dlg.Field(IDC_MAXTTL)->text()});
            const std::pair<int, const char*> typed[] = {{IDC_PACKETSIZE, step.packetSize},
                                                         {IDC_PROBES, step.probes},
                                                         {IDC_TIMEOUT, step.timeout},
                                                         {IDC_MAXTTL, step.maxTtl}};
            // Null leaves a field as shown, while "" really empties it; the empty-field cases
            // depend on that difference.
            for (const auto& [id, text] : typed)
                if (text)
                    dlg.Field(id)->setText(text);
            dlg.findChild<QPushButton*>(QString::number(step.ok ? IDOK : IDCANCEL))->click();
        });
    });
    // Catches a loop that ended early, for example one that accepted a correction without showing
    // it again.
    EXPECT_EQ(n, script.showings.size()) << "dialog shown less often than scripted";
}

TEST(OptionDialog, OutOfRangeValuesAreShownAgainCorrected)
{
    kv::OptionValues v{32, 3, 2000, 32};
    Script s;
    // Only the probes text is out of range: "0" is corrected to 1, which makes the dialog open a
    // second time, where Cancel is pressed.
    s.showings = {{nullptr, "0", nullptr, nullptr, true}, {nullptr, nullptr, nullptr, nullptr, false}};
    RunScripted(v, s);
    ASSERT_EQ(s.shown.size(), 2u);
    EXPECT_EQ(s.shown[0].probes, "3");
    EXPECT_EQ(s.shown[1].probes, "1"); // corrected, and Cancel keeps it
    EXPECT_EQ(v.probes, 1);
    // "0" is a readable integer, so it goes to validation and not to the prompt.
    EXPECT_EQ(s.prompts, 0);

    Script big;
    // Three fields are wrong at once, yet one extra showing is enough: 2000 becomes 1024, 99999
    // becomes 10000 and 0 becomes 1.
    big.showings = {{"2000", nullptr, "99999", "0", true}, {nullptr, nullptr, nullptr, nullptr, true}};
    RunScripted(v, big);
    ASSERT_EQ(big.shown.size(), 2u);
    EXPECT_EQ(big.shown[1].packetSize, "1024");
    EXPECT_EQ(big.shown[1].timeout, "10000");
    EXPECT_EQ(big.shown[1].maxTtl, "1");
    EXPECT_EQ(v.packetSize, 1024);
    EXPECT_EQ(v.timeout, 10000);
    EXPECT_EQ(v.maxTtl, 1);
}

// Fields read before the bad one take their typed values; the bad one and those after it keep the
// old ones. With an empty packet size, max TTL has already become 64, while 40, 5 and 3000 remain.
// Each case scripts a single showing, so a prompt must not reopen the dialog.
TEST(OptionDialog, FirstBadFieldPromptsAndKeepsItAndTheFieldsAfterIt)
{
    // Read order: Max TTL, Packet size, Number of probes, Timeout.
    const struct {
        const char* name;
        Showing step;
        kv::OptionValues expected;
        int promptField;
    } cases[] = {
        {"empty packet size", {"", "7", "900", "64", true}, {40, 5, 3000, 64}, IDC_PACKETSIZE},
        {"empty max TTL keeps all", {"100", "7", "900", "", true}, {40, 5, 3000, 20}, IDC_MAXTTL},
        {"empty timeout", {"100", "7", "", "64", true}, {100, 7, 3000, 64}, IDC_TIMEOUT},
        {"number too large for 32 bits", {"100", "99999999999", "900", "64", true}, {100, 5, 3000, 64}, IDC_PROBES},
        {"all good", {"100", "7", "900", "64", true}, {100, 7, 900, 64}, 0},
    };
    for (const auto& c : cases) {
        // Each start value differs from the text typed in the cases, so the result shows which
        // fields were taken.
        kv::OptionValues v{40, 5, 3000, 20};
        Script s;
        s.showings = {c.step};
        RunScripted(v, s);
        EXPECT_EQ(v.packetSize, c.expected.packetSize) << c.name;
        EXPECT_EQ(v.probes, c.expected.probes) << c.name;
        EXPECT_EQ(v.timeout, c.expected.timeout) << c.name;
        EXPECT_EQ(v.maxTtl, c.expected.maxTtl) << c.name;
        EXPECT_EQ(s.prompts, c.promptField ? 1 : 0) << c.name;
        EXPECT_EQ(s.promptField, c.promptField) << c.name;
    }
}

TEST(OptionDialog, CancelChangesNothingAndFieldsTakeOnlyDigits)
{
    kv::OptionValues v{40, 5, 3000, 20};
    Script s;
    // All four texts are in range, so only Cancel can explain unchanged values.
    s.showings = {{"100", "7", "900", "64", false}};
    RunScripted(v, s);
    EXPECT_EQ(v.packetSize, 40);
    EXPECT_EQ(v.maxTtl, 20);

    kv::CProbeOptionDlg dlg;
    QLineEdit* f = dlg.Field(IDC_PACKETSIZE);
    f->clear();
    // One bad character rejects the whole insertion; the leading "12" is not kept.
    f->insert("12a");
    EXPECT_EQ(f->text(), "");
    f->insert("12");
    EXPECT_EQ(f->text(), "12");

    int value = 0;
    // Spaces around the number are accepted, but a space between digits is not.
    EXPECT_TRUE(kv::ParseIntegerField(" 42 ", value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(kv::ParseIntegerField("4 2", value));
}

// Alt+letter reaches one control of the Option dialog: no two labels or buttons share
// a mnemonic, each label's letter moves to the field on its row, and the rows go down
// the dialog in order without overlapping, the described four first.
TEST(OptionDialog, EveryRowHasItsOwnMnemonicAndPlace)
{
    kv::CProbeOptionDlg dlg;
    QStringList texts;
    std::vector<const QLabel*> labels;
    for (const QLabel* l : dlg.findChildren<QLabel*>()) {
        texts << l->text();
        labels.push_back(l);
        ASSERT_NE(l->buddy(), nullptr) << l->text().toStdString();
        EXPECT_EQ(l->buddy()->geometry().top(), l->geometry().top()) << l->text().toStdString();
    }
    for (const QAbstractButton* b : dlg.findChildren<QAbstractButton*>())
        texts << b->text();
    QStringList clashes;
    kvtest::AddClashes("Option", texts, clashes);
    EXPECT_EQ(clashes.join("\n").toStdString(), "");

    // Child order need not be screen order, so the labels are sorted by their top edge before rows
    // are compared.
    std::sort(labels.begin(), labels.end(),
              [](const QLabel* a, const QLabel* b) { return a->geometry().top() < b->geometry().top(); });
    QStringList order;
    for (size_t i = 0; i < labels.size(); ++i) {
        order << labels[i]->text();
        if (i > 0) {
            // QRect::bottom() is the last pixel row inside the rectangle, so strictly greater
            // means that no row is shared.
            EXPECT_GT(labels[i]->geometry().top(), labels[i - 1]->geometry().bottom()) << order.last().toStdString();
        }
    }
    EXPECT_EQ(order.join(" | ").toStdString(), "&Packet size: | &Number of probes: | &Timeout (ms): | &Max TTL: | "
                                               "Parallel &hops: | Proto&col: | Po&rt: | &Flows: | T&OS:");
    EXPECT_GT(dlg.PathMtuChoice()->geometry().top(), labels.back()->geometry().bottom());
    for (const QAbstractButton* b : dlg.findChildren<QAbstractButton*>())
        EXPECT_LE(b->geometry().bottom(), dlg.height()) << b->text().toStdString();
}

TEST(AboutBox, CaptionAndTexts)
{
    kv::tracer::CAboutDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "About Hoplark");
    QStringList texts;
    for (QLabel* l : dlg.findChildren<QLabel*>())
        if (!l->text().isEmpty())
            texts << l->text();
    EXPECT_EQ(texts, (QStringList{"Hoplark Beta4", "Kelvory network tools"}));
    const QLabel* icon = nullptr;
    for (QLabel* l : dlg.findChildren<QLabel*>())
        if (!l->pixmap().isNull())
            icon = l;
    EXPECT_NE(icon, nullptr) << "icon 128 is shown";
    // Which socket a trace would probe through, as a tip over the box.
    EXPECT_TRUE(dlg.toolTip().startsWith("Probes through: ")) << dlg.toolTip().toStdString();
    EXPECT_TRUE(dlg.toolTip().contains("\nIPv6 probes through: ")) << dlg.toolTip().toStdString();
}

// The "Format keys" box lists every code the formatter expands, each on a line of its
// own, and the described keys keep their two columns and texts.
TEST(CopyFormatDialog, FormatKeysListEveryCodeTheFormatterKnows)
{
    kv::CCopyFormatDlg dlg("%h", kv::kDefaultCopyFormat);
    QStringList columns;
    for (const QLabel* label : dlg.findChildren<QLabel*>("FormatKeys"))
        columns << label->text();
    ASSERT_GE(columns.size(), 2);
    EXPECT_EQ(columns[0], "%o Hop\n%h Hostname\n%i IP-Address\n%t Time average\n%m Time min\n%x Time max");
    EXPECT_EQ(columns[1], "%l Loss(%)\n%r Packet received\n%s Packet sent\n%% '%' character\n\\n new line");
    QStringList lines;
    for (const QString& column : columns)
        lines << column.split('\n');
    // The space after the code forces a whole match, and the length check demands some description
    // behind it.
    auto listed = [&lines](const std::string& code) {
        for (const QString& line : lines)
            if (line.startsWith(QString::fromStdString(code) + ' ') && line.size() > int(code.size()) + 1)
                return true;
        return false;
    };
    kv::HopRecord record(3, kv::HostAddress(), 3);
    record.sent = 3;
    int known = 0;
    for (int c = 32; c < 127; ++c) {
        const std::string code = std::string("%") + char(c);
        // An unknown code comes back unchanged. "%%" still counts as known, since it expands to
        // something other than itself.
        if (kv::ExpandCopyFormat(code, record, false, true) == code)
            continue; // not a code: kept as written
        ++known;
        EXPECT_TRUE(listed(code)) << code << " is expanded but not listed:\n" << lines.join('\n').toStdString();
    }
    EXPECT_EQ(known, 18) << "the codes the formatter knows";
    EXPECT_TRUE(listed("\\n"));
    // Together with the checks above, equal counts rule out duplicate lines and lines for unknown
    // codes; the extra one is "\n".
    EXPECT_EQ(lines.size(), known + 1) << lines.join('\n').toStdString();
}

TEST(CopyFormatDialog, DefaultPutsTheDefaultFormatIntoTheField)
{
    kv::CCopyFormatDlg dlg("%h", kv::kDefaultCopyFormat);
    EXPECT_EQ(dlg.Format(), "%h");
    dlg.findChild<QPushButton*>(QString::number(IDC_DEFAULT))->click();
    EXPECT_EQ(dlg.Format(), kv::kDefaultCopyFormat);
    dlg.Field()->setText("");
    // An emptied field is returned as empty, not replaced by the default format.
    EXPECT_EQ(dlg.Format(), "");
}

} // namespace
