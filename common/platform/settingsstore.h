#pragma once
// The per-user settings store of one program: organisation "Kelvory", the program's
// name, and sections of integer and string values. On Linux this is
// ~/.config/Kelvory/<Application>.conf (XDG_CONFIG_HOME is honoured), that one file
// alone.
//
// The file is read only when it is a regular file of at most kMaxFileBytes and, for
// root, one root owns (OwnFileProblem): anything else (a FIFO, a link to a device,
// another user's file handed to root) is refused before it is opened, and the store
// then holds the program's values in memory only, from the defaults, and never
// writes that file. Written values wait in memory until Sync (or the store's end),
// which looks at the file again before it is written.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QSettings;
class QString;
class QVariant;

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

    static constexpr uint64_t kMaxFileBytes = 1u << 20;
    // Why the settings file was refused ("not a regular file", "larger than 1 MiB",
    // "not owned by root, refused when running as root"); empty when it was read or
    // is still to be made.
    const std::string& ReadProblem() const { return m_readProblem; }

private:
    QVariant Value(const QString& key) const;
    bool SetValue(const QString& key, const QVariant& value);

    std::string m_application;
    std::string m_fileName;
    std::string m_readProblem;
    std::string m_writeRefusal;                   // why the last Sync left the file alone
    std::unique_ptr<QSettings> m_settings;        // none when the file was refused
    std::map<std::string, std::string> m_pending; // written, not yet synced (all, then)
};

// "Cannot read the settings file PATH: reason; the defaults are used"; empty when
// the file was read (or is still to be made).
std::string UnreadSettingsText(const SettingsStore& store);
// Says that text on standard error for the programs without a window ("portlume:
// cannot read the settings file ..."), once for each file however many stores read it.
void SayUnreadSettings(const char* program, const SettingsStore& store);

} // namespace kv
