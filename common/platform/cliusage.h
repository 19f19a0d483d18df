#pragma once
// What both programs answer on their command lines before any window exists:
// --help and --version on standard output, and the form of a usage error.
#include <string>

class QDateTime;
class QString;

class QCommandLineParser;

namespace kv {

// "<program> (Kelvory) <version>" and a line feed.
std::string VersionText(const char* program);

// Prints "<program>: <problem>" and "Try '<program> --help' for more information."
// on standard error; returns the usage exit status 2.
int UsageError(const char* program, const std::string& problem);

// A complaint of Qt's command-line parser in the form of the programs' own:
// "Unexpected value after '--once'." becomes "unexpected value after '--once'".
std::string ParserComplaint(const QString& errorText);

// True when the argument, standing on its own, asks for the help or the version.
bool IsHelpArgument(const char* arg);
bool IsVersionArgument(const char* arg);

// Writes text to standard output and flushes it. A closed pipe ends the program
// silently, as it does for other tools; any other failure is reported on standard
// error with the system's reason and gives false.
bool WriteStandardOutput(const char* program, const std::string& text);

// The default disposition of SIGPIPE, so that a program whose reader has gone ends
// at once without a word (a parent may have left it ignored).
void EndQuietlyOnClosedPipe();

// ISO 8601 local time with milliseconds and the offset from UTC, as the JSON forms
// carry it: "2026-03-01T14:05:09.120+01:00".
QString IsoTimeStamp(const QDateTime& time);

} // namespace kv
