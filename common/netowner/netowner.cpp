/*
 * Answers which AS and country an address belongs to from two memory-mapped MaxMind files.
 * NetOwners passes each question to one NetOwnerFile per kind, and both fill their own fields of
 * the same NetOwner. A NetOwnerFile walks the file's tree only when the address lies outside the
 * network of its previous answer, and keeps decoded records by their offset in the file. That
 * state is shared by concurrent lookups under one lock. Open has to succeed before Lookup finds
 * anything, and it takes no lock, so no lookup may run while a file is opened or closed.
 */
#include "common/netowner/netowner.h"

#include "common/platform/settingsstore.h"

#include <maxminddb.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <cstring>
#include <string_view>

namespace kv {

namespace {

// Finds word anywhere in text, ignoring the case of text only, so word must be given in lower
// case: "asn" is found in "GeoLite2-ASN".
bool ContainsWord(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k])
            ++k;
        if (k == word.size())
            return true;
    }
    return false;
}

// A v4-mapped IPv6 address is looked up as the IPv4 address it carries, as the
// databases file IPv4 networks once for both.
HostAddress Plain(const HostAddress& address)
{
    if (address.family == AF_INET6 && IsV4Mapped(address.bytes)) {
        // The last four octets are copied as they lie, in network order, with no byte swap.
        uint32_t v4;
        std::memcpy(&v4, address.bytes.data() + 12, 4);
        return HostAddress(v4);
    }
    return address;
}

// Both addresses of one family and alike in their first prefix bits.
bool SameNetwork(const HostAddress& a, const HostAddress& b, int prefix)
{
    if (a.family != b.family)
        return false;
    const int whole = prefix / 8, rest = prefix % 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), size_t(whole)) != 0)
        return false;
    // Besides saving work, this keeps a full-length IPv6 prefix from reading byte 16, one past the
    // end.
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a.bytes[size_t(whole)] & mask) == (b.bytes[size_t(whole)] & mask);
}

std::string NetworkText(const HostAddress& address, int prefix)
{
    const int bits = address.family == AF_INET ? 32 : 128;
    if (prefix < 0 || prefix > bits)
        return {};
    HostAddress network = address;
    for (int i = 0; i < bits / 8; ++i) {
        const int keep = prefix - i * 8;
        if (keep <= 0)
            network.bytes[size_t(i)] = 0;
        else if (keep < 8)
            network.bytes[size_t(i)] &= uint8_t(0xff << (8 - keep));
    }
    return AddressText(network) + "/" + std::to_string(prefix);
}

// Every field of a data record of the kind.
void Decode(NetOwnerFile::Kind kind, MMDB_entry_s& entry, NetOwner& out)
{
    MMDB_entry_data_s data{};
    // The library's string has a length and no terminating zero, hence the assign with a size. A
    // missing field or one of another type leaves the target as it was.
    auto text = [&](std::string& into, const char* const* path) {
        if (MMDB_aget_value(&entry, &data, path) == MMDB_SUCCESS && data.has_data &&
            data.type == MMDB_DATA_TYPE_UTF8_STRING)
            into.assign(data.utf8_string, data.data_size);
    };
    if (kind == NetOwnerFile::Kind::As) {
        static const char* const number[] = {"autonomous_system_number", nullptr};
        if (MMDB_aget_value(&entry, &data, number) != MMDB_SUCCESS || !data.has_data)
            return;
        uint64_t asn = 0;
        // The number is accepted in several integer widths, as the type is the file's choice; a
        // negative number or another type counts as 0, which means no AS.
        switch (data.type) {
        case MMDB_DATA_TYPE_UINT16: asn = data.uint16; break;
        case MMDB_DATA_TYPE_UINT32: asn = data.uint32; break;
        case MMDB_DATA_TYPE_UINT64: asn = data.uint64; break;
        case MMDB_DATA_TYPE_INT32: asn = data.int32 > 0 ? uint64_t(data.int32) : 0; break;
        default: break;
        }
        // Without a usable number the organisation is not read either, so a record never has a
        // name with asn 0.
        if (asn == 0 || asn > UINT32_MAX)
            return;
        out.asn = uint32_t(asn);
        static const char* const name[] = {"autonomous_system_organization", nullptr};
        text(out.asName, name);
        return;
    }
    static const char* const code[] = {"country", "iso_code", nullptr};
    text(out.country, code);
    static const char* const name[] = {"country", "names", "en", nullptr};
    text(out.countryName, name);
}

} // namespace

// The open mapping with the lookup state that belongs to it. They are dropped together, so no
// remembered answer outlives the file it came from.
struct NetOwnerFile::Db {
    MMDB_s mmdb{};
    // Guards every member below; the const Lookup changes them through the m_db pointer.
    std::mutex cacheLock;
    std::unordered_map<uint32_t, NetOwner> decoded; // by data record offset
    // The last lookup's network (its answer, or null for none).
    bool lastValid = false;
    HostAddress lastAddress;
    int lastPrefix = 0;
    // Points into decoded, so it has to be replaced whenever that map is cleared.
    const NetOwner* lastRecord = nullptr;
};

NetOwnerFile::NetOwnerFile(Kind kind) : m_kind(kind) {}

NetOwnerFile::~NetOwnerFile()
{
    if (m_db)
        MMDB_close(&m_db->mmdb);
}

bool NetOwnerFile::Open(const std::string& path, std::string& why)
{
    // The old file is closed before the new one is examined, so a failed Open leaves nothing open,
    // with Path() naming the file that failed and Type() empty.
    if (m_db) {
        MMDB_close(&m_db->mmdb);
        m_db.reset();
    }
    m_path = path;
    m_type.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (st.st_size == 0) {
        why = "the file is empty";
        return false;
    }
    // Built in a local and moved into m_db only on success, so the destructor closes just what was
    // really opened. MMDB_open cleans up after its own failures, which is why only the wrong-type
    // path below calls MMDB_close.
    auto db = std::make_unique<Db>();
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
    if (status != MMDB_SUCCESS) {
        if (status == MMDB_FILE_OPEN_ERROR)
            why = errno != 0 ? std::strerror(errno) : MMDB_strerror(status);
        else
            why = "not a database file of the MaxMind form (" + std::string(MMDB_strerror(status)) + ")";
        return false;
    }
    const char* type = db->mmdb.metadata.database_type ? db->mmdb.metadata.database_type : "";
    // The kind is judged by the type the file states, not by its name; a city database also serves
    // for countries, as its records carry the same country fields.
    const bool fits =
        m_kind == Kind::As ? ContainsWord(type, "asn") : ContainsWord(type, "country") || ContainsWord(type, "city");
    if (!fits) {
        why = "it is " + (*type ? "a " + std::string(type) : std::string("an unnamed")) + " database, not " +
              (m_kind == Kind::As ? "an AS database" : "a country database");
        MMDB_close(&db->mmdb);
        return false;
    }
    m_type = type;
    m_db = std::move(db);
    return true;
}

bool NetOwnerFile::Lookup(const HostAddress& given, NetOwner& out, Detail detail) const
{
    if (!m_db)
        return false;
    const HostAddress address = Plain(given);
    MMDB_s* mmdb = &m_db->mmdb;
    // Held until the fields are copied out: another thread's lookup could otherwise clear the map
    // and destroy the record being read.
    std::lock_guard lock(m_db->cacheLock);
    Db& db = *m_db;
    // Rows come in address order and many share a network: the last answer serves
    // every address of its network without a walk of the tree.
    if (!db.lastValid || !SameNetwork(address, db.lastAddress, db.lastPrefix)) {
        // An IPv6 socket address is large enough to hold one of either family.
        sockaddr_in6 storage{};
        ToSocketAddress(address, storage);
        int error = MMDB_SUCCESS;
        MMDB_lookup_result_s result = MMDB_lookup_sockaddr(mmdb, reinterpret_cast<const sockaddr*>(&storage), &error);
        // An IPv6 address asked of an IPv4-only file ends here, for example. The remembered
        // network stays as it was and still serves later lookups.
        if (error != MMDB_SUCCESS)
            return false;
        int prefix = result.netmask;
        // A file with an IPv6 tree keeps IPv4 networks below its first 96 bits, and the netmask
        // counts from the root: 120 there is /24 for the IPv4 address.
        if (address.family == AF_INET && mmdb->metadata.ip_version == 6)
            prefix -= 96;
        const NetOwner* found = nullptr;
        if (result.found_entry) {
            // Many networks share one data record (an AS's prefixes): each is decoded once.
            auto [it, added] = db.decoded.try_emplace(result.entry.offset);
            if (added) {
                if (db.decoded.size() > kMaxDecoded) { // a walk over a huge file: start afresh
                    // Clearing invalidates both the iterator and lastRecord. The iterator is
                    // renewed on the next line and lastRecord is overwritten below, before
                    // anything reads it.
                    db.decoded.clear();
                    it = db.decoded.try_emplace(result.entry.offset).first;
                }
                Decode(m_kind, result.entry, it->second);
            }
            // The pointer stays good while the map grows, since rehashing an unordered_map does
            // not move its elements.
            found = &it->second;
        }
        // A prefix out of range still lets this call answer, but makes the next one walk the tree
        // again. A miss is remembered as well, with a null record, so its neighbours are refused
        // without a walk.
        db.lastValid = prefix >= 0 && prefix <= (address.family == AF_INET ? 32 : 128);
        db.lastAddress = address;
        db.lastPrefix = prefix;
        db.lastRecord = found;
    }
    if (!db.lastRecord)
        return false;
    const NetOwner& record = *db.lastRecord;
    // Only the fields of this file's kind are touched, and none when there is no answer, so one
    // NetOwner can be passed through both files.
    if (m_kind == Kind::As) {
        if (!record.HasAs())
            return false;
        out.asn = record.asn;
        if (detail == Detail::Numbers)
            return true;
        out.asName = record.asName;
        if (detail != Detail::All)
            return true;
        // Made from the address and the prefix of this lookup, not stored in the record, because
        // networks that share a record would otherwise show each other's block.
        out.network = NetworkText(address, db.lastPrefix);
        return true;
    }
    if (record.country.empty())
        return false;
    out.country = record.country;
    if (detail != Detail::Numbers)
        out.countryName = record.countryName;
    return true;
}

const char* const* DefaultAsDatabases()
{
    static const char* const paths[] = {"/usr/share/GeoIP/GeoLite2-ASN.mmdb", "/var/lib/GeoIP/GeoLite2-ASN.mmdb",
                                        "/usr/share/GeoIP/dbip-asn-lite.mmdb", nullptr};
    return paths;
}

const char* const* DefaultCountryDatabases()
{
    static const char* const paths[] = {"/usr/share/GeoIP/GeoLite2-Country.mmdb",
                                        "/var/lib/GeoIP/GeoLite2-Country.mmdb",
                                        "/usr/share/GeoIP/dbip-country-lite.mmdb", nullptr};
    return paths;
}

std::string FindDefaultDatabase(NetOwnerFile::Kind kind)
{
    for (const char* const* p = kind == NetOwnerFile::Kind::As ? DefaultAsDatabases() : DefaultCountryDatabases(); *p;
         ++p) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts; a directory or a
        // missing file lets the search go on.
        if (::stat(*p, &st) == 0 && S_ISREG(st.st_mode))
            return *p;
    }
    return {};
}

NetOwnerPaths StoredNetOwnerPaths(const SettingsStore& store)
{
    NetOwnerPaths paths;
    paths.as = store.GetString(kLookupSection, "AsnDatabase", "");
    paths.country = store.GetString(kLookupSection, "CountryDatabase", "");
    // Only an empty setting falls back to the defaults. A path that is set but unreadable is kept,
    // so that Open reports it instead of another file being used silently.
    if (paths.as.empty())
        paths.as = FindDefaultDatabase(NetOwnerFile::Kind::As);
    if (paths.country.empty())
        paths.country = FindDefaultDatabase(NetOwnerFile::Kind::Country);
    return paths;
}

NetOwners::NetOwners() = default;
NetOwners::~NetOwners() = default;

void NetOwners::Open(const NetOwnerPaths& paths, const std::function<void(const std::string&)>& say)
{
    auto open = [&say](NetOwnerFile& file, const std::string& path, const char* what) {
        std::string why;
        if (path.empty()) {
            // stat fails on the empty path after Open has closed the old file, and the reason is
            // dropped because having no database here is no error.
            file.Open(std::string(), why); // closes
            return;
        }
        if (!file.Open(path, why) && say)
            say(std::string("the ") + what + " database " + path + " could not be read: " + why);
    };
    open(m_as, paths.as, "AS");
    open(m_country, paths.country, "country");
}

// With both paths empty nothing is reported, so the null callback is not called.
void NetOwners::Close() { Open({}, nullptr); }

// The results of the two calls are ignored: a file that is closed or has no answer leaves its
// fields empty.
NetOwner NetOwners::Lookup(const HostAddress& address, NetOwnerFile::Detail detail) const
{
    NetOwner owner;
    m_as.Lookup(address, owner, detail);
    m_country.Lookup(address, owner, detail);
    return owner;
}

// Reads no name and builds no network text, which keeps it cheap for many rows; 0 stands for an
// unknown AS.
uint32_t NetOwners::AsNumber(const HostAddress& address) const
{
    NetOwner owner;
    m_as.Lookup(address, owner, NetOwnerFile::Detail::Numbers);
    return owner.asn;
}

std::string NetOwners::Country(const HostAddress& address) const
{
    NetOwner owner;
    m_country.Lookup(address, owner, NetOwnerFile::Detail::Numbers);
    return owner.country;
}

NetOwners& NetOwners::Shared()
{
    // Built on the first call, with both files closed until someone calls Open on it.
    static NetOwners shared;
    return shared;
}

// Each field asked for is written even without a value, so lines keep the same fields: AS 64512
// with no known country gives " as=64512 country=-", and a null address gives " as=- country=-".
void AppendOwnerFields(std::string& out, const HostAddress* address, bool as, bool country)
{
    const NetOwners& owners = NetOwners::Shared();
    if (as) {
        const uint32_t asn = address ? owners.AsNumber(*address) : 0;
        out += " as=";
        if (asn)
            out += std::to_string(asn);
        else
            out += '-';
    }
    if (country) {
        const std::string code = address ? owners.Country(*address) : std::string();
        out += " country=";
        out += code.empty() ? std::string("-") : code;
    }
}

std::string AsText(const NetOwner& owner)
{
    if (!owner.HasAs())
        return {};
    std::string text = "AS" + std::to_string(owner.asn);
    if (!owner.asName.empty())
        text += " " + owner.asName;
    return text;
}

} // namespace kv
