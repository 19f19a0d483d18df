/*
 * Builds and prints the short answers a command-line program gives, and formats time stamps. Its
 * functions share only the standard streams and the SIGPIPE disposition. With the default
 * disposition a closed pipe ends the process inside WriteStandardOutput's write, so the EPIPE
 * branch there matters only when the signal is ignored.
 */
#include "common/platform/cliusage.h"

#include <QDateTime>
#include <QString>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KELVORY_VERSION
#define KELVORY_VERSION "unknown"
#endif

namespace kv {

std::string VersionText(const char* program) { return std::string(program) + " (Kelvory) " KELVORY_VERSION "\n"; }

int UsageError(const char* program, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, problem.c_str(), program);
    return 2;
}

std::string ParserComplaint(const QString& errorText)
{
    QString text = errorText.trimmed();
    // Only one full stop goes: "Done.." becomes "done.".
    if (text.endsWith('.'))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text.toLocal8Bit().toStdString();
}

bool IsHelpArgument(const char* arg) { return arg && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0); }

bool IsVersionArgument(const char* arg) { return arg && std::strcmp(arg, "--version") == 0; }

bool WriteStandardOutput(const char* program, const std::string& text)
{
    // A short text may only reach the buffer in fwrite, so a full disk can first show in fflush.
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (ok)
        return true;
    // Saved at once, because the fprintf below may change errno.
    const int error = errno;
    if (error == EPIPE)
        std::_Exit(1); // the reader has gone (SIGPIPE ignored): end without a word
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program, std::strerror(error));
    return false;
}

void EndQuietlyOnClosedPipe() { std::signal(SIGPIPE, SIG_DFL); }

QString IsoTimeStamp(const QDateTime& time)
{
    // Qt prints no offset for a plain local time; a fixed offset makes it appear.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace kv
