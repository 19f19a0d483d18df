/*
 * Finds the running executable's directory and decides where a program's file lives.
 * ExecutablePath reads the path, DirPrefixPath cuts it after the last separator, and
 * ProgramFilePathIn tests that directory before falling back to the user's data directory.
 */
#include "common/platform/exepath.h"

#include <QDir>
#include <QStandardPaths>

#include <climits>
#include <unistd.h>

namespace kv {

namespace {
std::string ExecutablePath()
{
    char buf[PATH_MAX + 1];
    // readlink adds no terminating null, so the string's length comes from n.
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    return std::string(buf, size_t(n));
}
} // namespace

std::string DirPrefixPath(const std::string& executablePath, const std::string& name)
{
    const size_t cut = executablePath.find_last_of(":/\\");
    if (cut == std::string::npos)
        return name;
    return executablePath.substr(0, cut + 1) + name;
}

std::string ExeDirPath(const std::string& name) { return DirPrefixPath(ExecutablePath(), name); }

std::string ProgramFilePathIn(const std::string& exeDirPrefix, const std::string& application, const std::string& name)
{
    const std::string inExeDir = exeDirPrefix + name;
    // With an empty prefix the bare name would be looked up in the current directory, so that case
    // goes straight to the data directory.
    if (!exeDirPrefix.empty() && access(inExeDir.c_str(), F_OK) == 0)
        return inExeDir;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kelvory/" +
                         QString::fromStdString(application);
    QDir().mkpath(base);
    return (base + '/' + QString::fromStdString(name)).toStdString();
}

std::string ProgramFilePath(const std::string& application, const std::string& name)
{
    return ProgramFilePathIn(ExeDirPath(""), application, name);
}

} // namespace kv
