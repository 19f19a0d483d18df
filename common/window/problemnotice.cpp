/*
 * Words the problems of the settings file and shows a problem as a status bar message, as a box
 * that returns at once, or on standard error followed by a box that waits. A stop signal keeps
 * both kinds of box away, but the line on standard error is still written.
 */
#include "common/window/problemnotice.h"

#include "common/platform/settingsstore.h"
#include "common/window/closeonsignals.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>

namespace kv {

void ShowProblem(QMainWindow& frame, const std::string& text)
{
    // The delayed call holds its own copy of this text. The frame is the timer's context object,
    // so the call is dropped when the frame is destroyed first.
    const QString message = QString::fromStdString(text);
    // The bar hides its panes under a message only once it is on screen: a message
    // from the start-up waits for the window to be shown.
    if (frame.isVisible())
        frame.statusBar()->showMessage(message);
    else
        QTimer::singleShot(0, &frame, [&frame, message] { frame.statusBar()->showMessage(message); });
}

QWidget* ShowProblemBox(QWidget* parent, const std::string& text)
{
    if (StopSignalSeen())
        return nullptr;
    auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(), QString::fromStdString(text),
                                QMessageBox::Ok, parent);
    // The box deletes itself when closed; the returned pointer must not be used after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("problemBox");
    box->open();
    return box;
}

std::string SettingsProblemText(const SettingsStore& store)
{
    std::string why = store.WriteProblem();
    if (why.empty())
        why = "the file could not be written";
    return "Cannot write the settings file " + store.FileName() + ": " + why;
}

std::string UnwritableSettingsText(const SettingsStore& store)
{
    // A refused file goes first: its text is returned even when there is a write problem too.
    if (!store.ReadProblem().empty())
        return UnreadSettingsText(store);
    return store.WriteProblem().empty() ? std::string() : SettingsProblemText(store);
}

void ReportNotSaved(QWidget* parent, const std::string& text, bool saidAtStart)
{
    std::fprintf(stderr, "%s: %s\n", QApplication::applicationName().toLocal8Bit().constData(), text.c_str());
    if (saidAtStart || StopSignalSeen())
        return;
    // Runs its own event loop and returns only once the box is answered, so parent must live until
    // then.
    QMessageBox::warning(parent, QApplication::applicationName(), QString::fromStdString(text), QMessageBox::Ok);
}

void ReportSettingsNotWritten(QWidget* parent, const SettingsStore& store, bool saidAtStart)
{
    ReportNotSaved(parent, SettingsProblemText(store), saidAtStart);
}

} // namespace kv
