/*
 * Builds a dialog for searching a history file, and holds the file name and the recording switch
 * for the caller to read once it closes. A search checks the two time bounds, then hands
 * ReadHistoryFile a callback that turns each stored connection into a temporary CConnItem. This
 * lets the filter and the row text work on it as on a live record. Matching rows are gathered in a
 * list and enter the tree together once reading ends, and the status line then gives the count or
 * the reason for a failure.
 */
#include "viewer/ui/historydlg.h"

#include "viewer/engine/connfilter.h"
#include "viewer/engine/socketextra.h"
#include "viewer/history/historymodule.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kv {

namespace {

// Takes milliseconds since the epoch. The year-first, zero-padded form matters: the result columns
// sort as text, and this keeps that order the order of time.
QString LocalTime(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

CHistoryDlg::CHistoryDlg(const QString& file, bool record, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("History"));
    setObjectName(QStringLiteral("HistoryDlg"));
    auto* form = new QFormLayout;
    m_file = new QLineEdit(file, this);
    m_file->setObjectName(QStringLiteral("HistoryFile"));
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
    connect(browse, &QPushButton::clicked, this, [this] {
        // A save dialog accepts a name that does not exist yet. The overwrite question is off
        // because choosing a file here replaces nothing. Cancel gives an empty string, which keeps
        // the present name.
        const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("History file"), m_file->text(),
                                                            QString(), nullptr, QFileDialog::DontConfirmOverwrite);
        if (!chosen.isEmpty())
            m_file->setText(chosen);
    });
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(browse);
    form->addRow(QStringLiteral("&File:"), fileRow);
    m_record = new QCheckBox(QStringLiteral("&Keep this window's changes in the file"), this);
    m_record->setChecked(record);
    form->addRow(QString(), m_record);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("HistoryFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter"));
    m_filter->setToolTip(QStringLiteral("Show only connections that match every word, as the filter box does:\n"
                                        "text in any cell, port N, host NAME or ADDRESS[/BITS],\n"
                                        "state NAME, tcp, udp"));
    form->addRow(QStringLiteral("F&ilter:"), m_filter);
    const QString timeTip = QStringLiteral("2026-12-30 22:05, @SECONDS, or N with s, m, h or d for that long ago "
                                           "(2h); empty: no bound");
    m_since = new QLineEdit(this);
    m_since->setObjectName(QStringLiteral("HistorySince"));
    m_since->setToolTip(timeTip);
    m_until = new QLineEdit(this);
    m_until->setObjectName(QStringLiteral("HistoryUntil"));
    m_until->setToolTip(timeTip);
    auto* range = new QHBoxLayout;
    range->addWidget(m_since, 1);
    range->addWidget(new QLabel(QStringLiteral("&until"), this));
    range->addWidget(m_until, 1);
    // Index 1 is the label just added between the two boxes; a widget put before it would shift
    // the index. The buddy makes the label's mnemonic move the focus to the until box.
    qobject_cast<QLabel*>(range->itemAt(1)->widget())->setBuddy(m_until);
    form->addRow(QStringLiteral("Seen &since:"), range);

    m_results = new QTreeWidget(this);
    m_results->setObjectName(QStringLiteral("HistoryResults"));
    m_results->setRootIsDecorated(false);
    // Spares the tree from measuring each of up to kMaxRows rows, on the condition that all rows
    // are equally high.
    m_results->setUniformRowHeights(true);
    m_results->setSortingEnabled(true);
    m_results->setHeaderLabels({QStringLiteral("First seen"), QStringLiteral("Last seen"), QStringLiteral("Connection"),
                                QStringLiteral("States"), QStringLiteral("Owner")});
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("HistoryStatus"));
    m_status->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* search = buttons->addButton(QStringLiteral("&Search"), QDialogButtonBox::ActionRole);
    search->setDefault(true);
    connect(search, &QPushButton::clicked, this, &CHistoryDlg::Search);
    // Closing keeps the file and the switch: the window applies them.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_results, 1);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
    resize(820, 460);
}

QString CHistoryDlg::File() const { return m_file->text().trimmed(); }
bool CHistoryDlg::Record() const { return m_record->isChecked(); }

void CHistoryDlg::Search()
{
    // Sorting stays off while rows are put in, so that the tree does not reorder during the fill.
    // The old rows go before the bounds are checked, so a mistyped time leaves an empty list under
    // its message.
    m_results->setSortingEnabled(false);
    m_results->clear();
    // Both bounds are measured from this one moment, so 2h until 1h spans exactly one hour.
    const int64_t now = HistorySystemTime();
    HistoryRange range;
    // An empty box leaves its bound as HistoryRange set it.
    const std::pair<QLineEdit*, int64_t*> bounds[] = {{m_since, &range.since}, {m_until, &range.until}};
    for (const auto& [box, bound] : bounds) {
        const std::string text = box->text().trimmed().toStdString();
        if (!text.empty() && !ParseHistoryTime(text, now, *bound)) {
            m_status->setText(QStringLiteral("Not a time: \"%1\" (2026-12-30 22:05, @SECONDS, or N with s, m, h or "
                                             "d for that long ago)")
                                  .arg(box->text().trimmed()));
            box->setFocus();
            return;
        }
    }
    const ConnFilter filter(m_filter->text().toStdString());
    int shown = 0, matched = 0;
    std::string why;
    QList<QTreeWidgetItem*> rows;
    // The callback returns true even for rows it skips, so that reading goes on to the end and
    // matched counts them all.
    const bool read = ReadHistoryFile(
        File().toStdString(), range,
        [&](const HistoryConnection& c) {
            CConnItem item;
            HistoryItem(c, item);
            if (!filter.Empty() && !filter.Matches(item, ConnSearchText(false, item, true)))
                return true;
            ++matched;
            // With 10500 matches, shown stops at 10000 while matched reaches 10500. The rows kept
            // are the first in reading order, whatever the sort.
            if (shown >= kMaxRows)
                return true;
            ++shown;
            std::string row = item.GetLogText();
            std::string states;
            if (item.IsTcp()) {
                // Drops the last word of a TCP row's text, as the States column lists the states
                // instead. The text must contain a space, since erase throws when rfind finds
                // none.
                row.erase(row.rfind(' '));
                for (size_t i = 0; i < c.states.size(); ++i) {
                    if (i)
                        states += ',';
                    states += TcpStateName(c.states[i]);
                }
            }
            // A known program takes precedence; otherwise a uid of 1000 gives "uid 1000", and a
            // negative uid leaves the cell empty.
            std::string owner;
            if (!c.program.empty())
                AppendOwnerText(owner, item.extra.Get());
            else if (c.uid >= 0)
                owner = "uid " + std::to_string(c.uid);
            auto* w = new QTreeWidgetItem(QStringList{
                LocalTime(c.firstSeen),
                c.ended ? LocalTime(c.lastSeen) : LocalTime(c.lastSeen) + QStringLiteral(" (open)"),
                QString::fromStdString(row), QString::fromStdString(states), QString::fromStdString(owner)});
            rows.push_back(w);
            return true;
        },
        why);
    // The tree takes ownership of the items here. This comes before the result is tested, so rows
    // gathered before a failure still appear beside its reason.
    m_results->addTopLevelItems(rows);
    m_results->setSortingEnabled(true);
    // Each completed search returns to oldest first, whatever column was sorted before.
    m_results->sortByColumn(0, Qt::AscendingOrder);
    for (int i = 0; i < m_results->columnCount(); ++i)
        m_results->resizeColumnToContents(i);
    if (!read) {
        QString text = QString::fromStdString(why);
        if (!text.isEmpty())
            text[0] = text[0].toUpper();
        m_status->setText(text);
    } else if (matched > shown) {
        m_status->setText(QStringLiteral("%1 connections; the first %2 are shown").arg(matched).arg(shown));
    } else {
        m_status->setText(matched == 1 ? QStringLiteral("1 connection")
                                       : QStringLiteral("%1 connections").arg(matched));
    }
}

} // namespace kv
