#include "common/platform/settingsstore.h"

#include "common/platform/ownfile.h"

#include <QFile>
#include <QIODevice>
#include <QMap>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace kv {

namespace {
QString KeyOf(const std::string& section, const std::string& key)
{
    return QString::fromStdString(section) + '/' + QString::fromStdString(key);
}

// The settings file: "[Section]" lines and "Key=value" lines, as Qt's own INI form
// writes them, so that a file Qt wrote reads the same. Where Qt's reader
// would split an unquoted value edited by hand at its commas and cut it at a ';',
// this one takes the value as written: "CopyFormat=%o, %i;  x" reads as
// "%o, %i;  x". Only blanks around the value are dropped, and of the escapes Qt
// writes there "\\" and "\"" (a backslash, a quote) and a leading "@@". A value
// in double quotes is unescaped as Qt writes it ("\n", "\t", "\r", "\\", "\"").

bool IsBlank(QChar c) { return c == ' ' || c == '\t'; }

QString UnescapeUnquoted(const QString& v)
{
    QString out;
    qsizetype i = 0;
    if (v.startsWith("@@"))
        i = 1;
    for (; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"'))
            ++i;
        out += v[i];
    }
    return out;
}

QString UnescapeQuoted(const QString& v)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < v.size(); ++i) {
        const QChar c = v[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && i + 1 < v.size()) {
            const QChar e = v[++i];
            switch (e.unicode()) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                qsizetype j = i + 1;
                uint code = 0;
                while (j < v.size() && j < i + 5 && isxdigit(v[j].unicode()))
                    code = code * 16 + uint(QString(v[j++]).toUInt(nullptr, 16));
                out += QChar(char16_t(code));
                i = j - 1;
                break;
            }
            default: out += e;
            }
            continue;
        }
        if (!quoted && IsBlank(c))
            continue; // between quoted parts
        out += c;
    }
    return out;
}

QString EscapeValue(const QString& v)
{
    bool quote = v.isEmpty() ? false : IsBlank(v.front()) || IsBlank(v.back()) || v.front() == '"';
    for (QChar c : v)
        quote = quote || c == ',' || c == ';' || c == '=' || c.unicode() < 0x20;
    QString out;
    if (!quote && v.startsWith('@'))
        out += '@';
    for (QChar c : v) {
        switch (c.unicode()) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return quote ? '"' + out + '"' : out;
}

// Keys and sections: "%XX" for what a key cannot hold, as Qt writes them.
QString UnescapeName(const QString& n) { return QString::fromUtf8(QByteArray::fromPercentEncoding(n.toUtf8())); }

QString EscapeName(const QString& n) { return QString::fromUtf8(n.toUtf8().toPercentEncoding(" _-.@")); }

// Why the last read of this thread refused its file: the file was checked by name
// before it was opened, and what was opened is checked again, so a file swapped in
// meanwhile is refused too. A sync whose read refused the file writes nothing.
thread_local std::string t_refusedRead;

bool ReadSettingsFile(QIODevice& device, QSettings::SettingsMap& map)
{
    if (auto* file = qobject_cast<QFile*>(&device); file && file->handle() >= 0) {
        t_refusedRead = OpenFileProblem(file->handle(), SettingsStore::kMaxFileBytes);
        if (!t_refusedRead.empty())
            return false;
    }
    const QByteArray data = device.read(qint64(SettingsStore::kMaxFileBytes) + 1);
    if (uint64_t(data.size()) > SettingsStore::kMaxFileBytes) {
        t_refusedRead = "larger than " + SizeText(SettingsStore::kMaxFileBytes);
        return false;
    }
    QString section;
    const QStringList lines = QString::fromUtf8(data).split('\n');
    for (QString line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(';') || t.startsWith('#'))
            continue;
        if (t.startsWith('[') && t.endsWith(']')) {
            section = UnescapeName(t.mid(1, t.size() - 2).trimmed());
            if (section.compare("General", Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const qsizetype eq = t.indexOf('=');
        if (eq <= 0)
            continue;
        QString key = UnescapeName(t.left(eq).trimmed()).replace('\\', '/');
        const QString raw = t.mid(eq + 1).trimmed();
        const QString value = raw.startsWith('"') ? UnescapeQuoted(raw) : UnescapeUnquoted(raw);
        map.insert(section.isEmpty() ? key : section + '/' + key, value);
    }
    return true;
}

bool WriteSettingsFile(QIODevice& device, const QSettings::SettingsMap& map)
{
    if (!t_refusedRead.empty())
        return false; // what was read in this sync is not ours to write over
    // Sections in order of their names, each key once.
    QMap<QString, QStringList> sections;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const qsizetype slash = it.key().indexOf('/');
        const QString section = slash < 0 ? QString("General") : it.key().left(slash);
        const QString key = slash < 0 ? it.key() : it.key().mid(slash + 1);
        sections[section] << EscapeName(key).replace("%2F", "\\") + '=' + EscapeValue(it.value().toString());
    }
    QByteArray out;
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it) {
        if (!out.isEmpty())
            out += '\n';
        out += '[' + EscapeName(it.key()).toUtf8() + "]\n";
        for (const QString& line : it.value())
            out += line.toUtf8() + '\n';
    }
    return device.write(out) == out.size();
}

QSettings::Format SettingsFileFormat()
{
    static const QSettings::Format format =
        QSettings::registerFormat("conf", ReadSettingsFile, WriteSettingsFile, Qt::CaseSensitive);
    return format;
}

// Where Qt's own per-user settings of the organisation and application would be.
QString SettingsFilePath(const std::string& organisation, const std::string& application)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + '/' +
           QString::fromStdString(organisation) + '/' + QString::fromStdString(application) + ".conf";
}
} // namespace

SettingsStore::SettingsStore(const std::string& application, const std::string& organisation)
    : m_application(application)
{
    const QString file = SettingsFilePath(organisation, application);
    m_fileName = file.toStdString();
    // Looked at before Qt opens it: opening a FIFO waits for a writer.
    m_readProblem = OwnFileProblem(m_fileName, kMaxFileBytes);
    if (!m_readProblem.empty())
        return;
    t_refusedRead.clear();
    m_settings = std::make_unique<QSettings>(file, SettingsFileFormat());
    if (!t_refusedRead.empty()) {
        m_readProblem = t_refusedRead;
        m_settings.reset(); // nothing was set: nothing is written
    }
    t_refusedRead.clear();
}

SettingsStore::~SettingsStore()
{
    if (!m_pending.empty())
        Sync();
}

QVariant SettingsStore::Value(const QString& key) const
{
    const auto it = m_pending.find(key.toStdString());
    if (it != m_pending.end())
        return QVariant(QString::fromStdString(it->second));
    return m_settings ? m_settings->value(key) : QVariant();
}

// Values wait here until Sync, so Qt never writes the file on its own (from the
// event loop or as the store goes) without the file being looked at first.
bool SettingsStore::SetValue(const QString& key, const QVariant& value)
{
    m_pending[key.toStdString()] = value.toString().toStdString();
    return true;
}

int SettingsStore::GetInt(const std::string& section, const std::string& key, int defaultValue) const
{
    const QVariant v = Value(KeyOf(section, key));
    if (!v.isValid())
        return defaultValue;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : defaultValue;
}

std::string SettingsStore::GetString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const
{
    const QVariant v = Value(KeyOf(section, key));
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
    return SetValue(KeyOf(section, key), value);
}

bool SettingsStore::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    return SetValue(KeyOf(section, key), QString::fromStdString(value));
}

bool SettingsStore::WriteBool(const std::string& section, const std::string& key, bool value)
{
    return WriteInt(section, key, value ? 1 : 0);
}

bool SettingsStore::Sync()
{
    if (!m_settings)
        return false; // the refused file is left as it is
    // Looked at again just before Qt writes it: the file (or a link in its place)
    // may have been swapped since the start, and Qt writes through a link.
    m_writeRefusal = OwnFileProblem(m_fileName, kMaxFileBytes);
    if (!m_writeRefusal.empty())
        return false;
    t_refusedRead.clear();
    for (const auto& [key, value] : m_pending)
        m_settings->setValue(QString::fromStdString(key), QString::fromStdString(value));
    m_pending.clear();
    m_settings->sync();
    m_writeRefusal = t_refusedRead; // what it held when read again was refused
    t_refusedRead.clear();
    return m_settings->status() == QSettings::NoError;
}

std::string SettingsStore::FileName() const { return m_fileName; }

std::string UnreadSettingsText(const SettingsStore& store)
{
    if (store.ReadProblem().empty())
        return {};
    return "Cannot read the settings file " + store.FileName() + ": " + store.ReadProblem() + "; the defaults are used";
}

void SayUnreadSettings(const char* program, const SettingsStore& store)
{
    static std::mutex lock;
    static std::set<std::string> said;
    std::string text = UnreadSettingsText(store);
    const std::lock_guard<std::mutex> hold(lock);
    if (text.empty() || !said.insert(store.FileName()).second)
        return;
    text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

} // namespace kv

namespace kv {

std::string SettingsStore::WriteProblem() const
{
    if (!m_readProblem.empty())
        return m_readProblem;
    if (!m_writeRefusal.empty())
        return m_writeRefusal;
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
