#include "tracer/ui/destbar.h"

#include "tracer/resources/resource.h"
#include "tracer/ui/dialogunits.h"
#include "tracer/ui/history.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace kv {

using namespace kv::tracer;

CDestinationBar::CDestinationBar(QWidget* parent) : QToolBar("Destination", parent)
{
    setObjectName(QString::number(AFX_IDW_DIALOGBAR));
    setMovable(true); // the handle is the gripper
    setFloatable(false);
    setAllowedAreas(Qt::TopToolBarArea);

    const DialogUnits du(this);
    m_box = new QComboBox(this);
    m_box->setObjectName(QString::number(IDC_DESTINATION));
    m_box->setEditable(true);
    m_box->setInsertPolicy(QComboBox::NoInsert); // the history decides what enters the list
    m_box->setDuplicatesEnabled(true);
    // What is typed is what is traced: no completion from the history.
    m_box->setCompleter(nullptr);
    m_box->setMinimumWidth(du.X(111));
    m_box->setMaxVisibleItems(16);
    m_box->lineEdit()->setObjectName("destinationEdit");
    addWidget(m_box);
    // The keys reach the box itself (it has the focus and hands them on to its edit
    // field without filters), or its edit field when it is sent them directly.
    m_box->installEventFilter(this);
    m_box->lineEdit()->installEventFilter(this);

    const struct {
        int id;
        const char* text;
    } buttons[] = {
        {ID_TRACE, "&Trace"}, {ID_PING, "&Ping"}, {ID_WATCH, "&Watch"}, {ID_STOP, "&Stop"}, {ID_OPTION, "&Option"}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.text, this);
        button->setObjectName(QString::number(b.id));
        button->setFocusPolicy(Qt::NoFocus); // the box keeps the keyboard
        button->setMinimumWidth(du.X(31));
        button->setStatusTip(QString::fromUtf8(Prompt(b.id).data(), qsizetype(Prompt(b.id).size())));
        addWidget(button);
        m_buttons.push_back(button);
    }
}

bool CDestinationBar::eventFilter(QObject* watched, QEvent* event)
{
    // The box keeps its selection while it has no focus (the edit field drops it on
    // a focus change), so that a Paste after a click on the list or a Tab replaces
    // the selected text as it does while the box has the focus.
    if ((watched == m_box || watched == m_box->lineEdit()) && event->type() == QEvent::FocusOut) {
        QLineEdit* edit = m_box->lineEdit();
        const int start = edit->selectionStart();
        const int length = int(edit->selectedText().size());
        const bool cursorAtStart = start >= 0 && edit->cursorPosition() == start;
        static_cast<QObject*>(watched)->event(event); // the box's own focus handling
        if (start >= 0 && length > 0 && !edit->hasSelectedText()) {
            if (cursorAtStart)
                edit->setSelection(start + length, -length);
            else
                edit->setSelection(start, length);
        }
        return true;
    }
    // Enter in the box is the bar's default command; the box itself never sees it.
    if ((watched == m_box || watched == m_box->lineEdit()) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            emit EnterPressed();
            return true;
        }
    }
    return QToolBar::eventFilter(watched, event);
}

QPushButton* CDestinationBar::Button(int command) const
{
    for (QPushButton* b : m_buttons)
        if (b->objectName() == QString::number(command))
            return b;
    return nullptr;
}

std::string CDestinationBar::Text() const { return m_box->currentText().toStdString(); }

void CDestinationBar::SelectDestination()
{
    m_box->lineEdit()->selectAll();
    m_box->setFocus(Qt::OtherFocusReason);
}

void CDestinationBar::SetDestination(const std::string& text)
{
    m_box->setEditText(QString::fromStdString(text));
    SelectDestination();
}

namespace {
// An entry keeps the bytes it was read or typed with as its item data: a history
// line that is not UTF-8 (an older file in another encoding) is shown with
// replacement characters but written back unchanged.
constexpr int kBytesRole = Qt::UserRole + 1;

std::string EntryBytes(const QComboBox* box, int index)
{
    const QVariant bytes = box->itemData(index, kBytesRole);
    if (bytes.isValid())
        return bytes.toByteArray().toStdString();
    return box->itemText(index).toStdString();
}
} // namespace

std::vector<std::string> CDestinationBar::Entries() const
{
    std::vector<std::string> entries;
    entries.reserve(size_t(m_box->count()));
    for (int i = 0; i < m_box->count(); ++i)
        entries.push_back(EntryBytes(m_box, i));
    return entries;
}

void CDestinationBar::AddToHistory() { AddToHistory(Text()); }

void CDestinationBar::AddToHistory(const std::string& entry)
{
    const QString text = QString::fromStdString(entry);
    const QString shown = m_box->currentText();
    if (text.isEmpty())
        return;
    // An entry shown exactly as the text keeps its own bytes at the top.
    std::string bytes = entry;
    for (int i = 0; i < m_box->count(); ++i)
        if (m_box->itemText(i) == text) {
            bytes = EntryBytes(m_box, i);
            break;
        }
    for (int i = m_box->count() - 1; i >= 0; --i)
        if (SameHistoryEntry(m_box->itemText(i).toStdString(), text.toStdString()))
            m_box->removeItem(i);
    m_box->insertItem(0, text, QVariant());
    m_box->setItemData(0, QByteArray::fromStdString(bytes), kBytesRole);
    // Removing the shown entry may have changed the edit text.
    m_box->setEditText(shown);
}

std::string CDestinationBar::LoadHistory(const std::string& path)
{
    std::vector<std::string> entries;
    std::string why;
    if (!LoadHistoryFile(path, entries, &why))
        return why;
    for (const std::string& e : entries) {
        m_box->addItem(QString::fromStdString(e));
        m_box->setItemData(m_box->count() - 1, QByteArray::fromStdString(e), kBytesRole);
    }
    m_box->setEditText(entries.empty() ? QString() : QString::fromStdString(entries.front()));
    return {};
}

bool CDestinationBar::SaveHistory(const std::string& path, std::string* why) const
{
    return SaveHistoryFile(path, Entries(), why);
}

} // namespace kv
