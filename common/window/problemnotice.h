#pragma once
// Saying once, in the window, that something the program keeps could not be
// written: the status bar while the window works, a message box (and standard
// error) when it is found only as the window closes.
#include <string>

class QMainWindow;
class QWidget;

namespace kv {

class SettingsStore;

// Shows text in the frame's status bar until the next message replaces it.
void ShowProblem(QMainWindow& frame, const std::string& text);

// A problem that stops what the user asked for, said whole in a message box that
// does not block the window (a status text may be cut); not while a stop signal is
// closing the program. The box is returned (null when none was shown).
QWidget* ShowProblemBox(QWidget* parent, const std::string& text);

// At start: the text to show when the settings file was refused (UnreadSettingsText)
// or cannot be written, with the reason; empty when all is well.
std::string UnwritableSettingsText(const SettingsStore& store);

// At close, after the settings failed to be written: says so on standard error,
// and in a message box unless the start already said so in the window or a stop
// signal is closing the program (nobody is there to answer a box).
void ReportSettingsNotWritten(QWidget* parent, const SettingsStore& store, bool saidAtStart);

// The same for any text of something that could not be saved at close (Hoplark's
// history).
void ReportNotSaved(QWidget* parent, const std::string& text, bool saidAtStart);

// "Cannot write the settings file PATH: reason".
std::string SettingsProblemText(const SettingsStore& store);

} // namespace kv
