#include "common/platform/settingsstore.h"

#include <QSettings>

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
