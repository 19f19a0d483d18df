#pragma once
// Mnemonics of a window's menus: Alt+letter (or the letter in an open menu) picks the
// one item underlined with it, so no two items of one menu, and no two of the menu
// bar and the window's buttons, may share a letter.
#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <map>

namespace kvtest {

// The letter after a single '&' ("E&xit" -> 'x'), lowered; 0 when there is none.
inline QChar MnemonicOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return QChar();
}

// "where: 'c' &Copy / &Columns" for every letter that two texts of one group share.
inline void AddClashes(const QString& where, const QStringList& texts, QStringList& out)
{
    std::map<QChar, QString> first;
    for (const QString& t : texts) {
        const QChar m = MnemonicOf(t);
        if (m.isNull())
            continue;
        auto [it, fresh] = first.emplace(m, t);
        if (!fresh)
            out << QString("%1: '%2' %3 / %4").arg(where, QString(m), it->second, t);
    }
}

// The menu's own items, then each submenu's, recursively.
inline void AddMenuClashes(const QMenu& menu, const QString& where, QStringList& out)
{
    QStringList texts;
    for (QAction* a : menu.actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        texts << a->text();
        if (a->menu())
            AddMenuClashes(*a->menu(), where + " > " + a->text(), out);
    }
    AddClashes(where, texts, out);
}

// Every menu of the window's menu bar, and the bar's titles together with the
// window's visible buttons (Alt+letter reaches both); extra: pop-up menus.
inline QStringList MnemonicClashes(const QWidget& window, const QList<const QMenu*>& extra = {})
{
    QStringList out;
    QStringList top;
    if (const auto* bar = window.findChild<const QMenuBar*>()) {
        for (QAction* a : bar->actions()) {
            top << a->text();
            if (a->menu())
                AddMenuClashes(*a->menu(), a->text(), out);
        }
    }
    for (const QAbstractButton* b : window.findChildren<const QAbstractButton*>())
        if (b->isVisibleTo(&window))
            top << b->text();
    AddClashes("window", top, out);
    for (const QMenu* m : extra)
        AddMenuClashes(*m, "pop-up", out);
    return out;
}

} // namespace kvtest
