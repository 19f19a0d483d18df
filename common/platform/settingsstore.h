#pragma once
// The per-user settings store of one program: organisation "Kelvory", the program's
// name, and sections of integer and string values. On Linux this is
// ~/.config/Kelvory/<Application>.conf (XDG_CONFIG_HOME is honoured).
#include <memory>
#include <string>

class QSettings;

namespace kv {

class SettingsStore {
public:
    explicit SettingsStore(const std::string& application, const std::string& organisation = "Kelvory");
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A missing key, or a stored value that is not a number, gives the default.
    int GetInt(const std::string& section, const std::string& key, int defaultValue) const;
    std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // Booleans are stored as 0 and 1; any non-zero stored number reads as true.
    bool GetBool(const std::string& section, const std::string& key, bool defaultValue) const;

    bool WriteInt(const std::string& section, const std::string& key, int value);
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);

    // Writes pending changes to disk; false when the store could not be written.
    bool Sync();

    // Why the settings could not be written now, in the system's words ("Is a
    // directory", "Permission denied", "Read-only file system"); empty when the file
    // (or, when it does not exist yet, its folder) takes writes. Writes nothing.
    std::string WriteProblem() const;

    const std::string& Application() const { return m_application; }
    std::string FileName() const;

private:
    std::string m_application;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace kv
