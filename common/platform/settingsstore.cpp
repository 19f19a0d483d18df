#include "common/platform/settingsstore.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {
QString KeyOf(const std::string& section, const std::string& key)
{
    return QString::fromStdString(section) + '/' + QString::fromStdString(key);
}
} // namespace

SettingsStore::SettingsStore(const std::string& application, const std::string& organisation)
    : m_application(application),
      m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QString::fromStdString(organisation),
                                             QString::fromStdString(application)))
{
}

SettingsStore::~SettingsStore() = default;

int SettingsStore::GetInt(const std::string& section, const std::string& key, int defaultValue) const
{
    const QVariant v = m_settings->value(KeyOf(section, key));
    if (!v.isValid())
        return defaultValue;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : defaultValue;
}

std::string SettingsStore::GetString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const
{
    const QVariant v = m_settings->value(KeyOf(section, key));
    if (!v.isValid())
        return defaultValue;
    // The file format reads an unquoted value with commas (one edited by hand) as a
    // list; its text is the items joined again.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(',').toStdString();
    return v.toString().toStdString();
}

bool SettingsStore::GetBool(const std::string& section, const std::string& key, bool defaultValue) const
{
    return GetInt(section, key, defaultValue ? 1 : 0) != 0;
}

bool SettingsStore::WriteInt(const std::string& section, const std::string& key, int value)
{
    m_settings->setValue(KeyOf(section, key), value);
    return m_settings->status() == QSettings::NoError;
}

bool SettingsStore::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    m_settings->setValue(KeyOf(section, key), QString::fromStdString(value));
    return m_settings->status() == QSettings::NoError;
}

bool SettingsStore::WriteBool(const std::string& section, const std::string& key, bool value)
{
    return WriteInt(section, key, value ? 1 : 0);
}

bool SettingsStore::Sync()
{
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

std::string SettingsStore::FileName() const
{
    return m_settings->fileName().toStdString();
}

} // namespace kv

namespace kv {

std::string SettingsStore::WriteProblem() const
{
    const std::string file = FileName();
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::strerror(EISDIR);
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        // Opened for writing and closed again: nothing is written or truncated.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return std::strerror(errno);
        ::close(fd);
    }
    // The new file is written beside the old one and renamed over it, so the folder
    // (or the nearest one that exists, where the rest is still to be made) must
    // take new files.
    std::string folder = file;
    for (;;) {
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos)
            return {};
        folder.resize(slash == 0 ? 1 : slash);
        if (::stat(folder.c_str(), &st) == 0)
            break;
        if (errno != ENOENT)
            return std::strerror(errno);
        if (folder == "/")
            return {};
    }
    if (!S_ISDIR(st.st_mode))
        return std::strerror(ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

} // namespace kv
