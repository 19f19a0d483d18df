#pragma once
// Who owns an address, from databases the user already has on disk (the MaxMind
// file form that GeoLite2, DB-IP and IPinfo lite files share): the autonomous
// system's number and organisation from an AS database, the country's code and
// English name from a country (or city) database. Nothing is ever fetched.
//
// The files are mapped once when opened; a lookup reads the mapping and takes
// about a microsecond, so callers look up as they draw or print instead of
// keeping answers. Lookups on an opened set are safe from several threads.
#include "common/hostaddress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv {

class SettingsStore;

struct NetOwner {
    uint32_t asn = 0;   // 0: no AS known
    std::string asName; // the AS's organisation
    // The AS database's network holding the address ("192.0.2.0/24"): the widest
    // block around it that the file gives one answer (a network with a narrower one
    // inside reads as the pieces beside that one).
    std::string network;
    std::string country;     // ISO 3166 code ("DE"); empty: none known
    std::string countryName; // its English name
    bool HasAs() const { return asn != 0; }
};

// One database file of either kind.
class NetOwnerFile {
public:
    enum class Kind { As, Country };
    explicit NetOwnerFile(Kind kind);
    ~NetOwnerFile();
    NetOwnerFile(const NetOwnerFile&) = delete;
    NetOwnerFile& operator=(const NetOwnerFile&) = delete;

    // Maps the file; false with the reason ("not a database file", "it is a
    // GeoLite2-Country database, not an AS database") when it cannot serve.
    bool Open(const std::string& path, std::string& why);
    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Path() const { return m_path; }
    // The file's database type as it names itself ("GeoLite2-ASN").
    const std::string& Type() const { return m_type; }
    // Fills the fields of this kind; false when the file holds nothing for it.
    // How much is read: the AS number or country code alone (a listing of many rows
    // wants no more), with the names too, or also the network.
    enum class Detail { Numbers, Names, All };
    bool Lookup(const HostAddress& address, NetOwner& out, Detail detail = Detail::All) const;

private:
    static constexpr size_t kMaxDecoded = 65536;
    struct Db;
    Kind m_kind;
    std::unique_ptr<Db> m_db;
    std::string m_path, m_type;
};

// The paths to use: the program's settings or command line, else the files a
// distribution's updater leaves (the first of them that exists).
struct NetOwnerPaths {
    std::string as, country;
};
// The files looked for when no path is given, in order.
const char* const* DefaultAsDatabases();
const char* const* DefaultCountryDatabases();
// The first default of the kind that exists, or empty.
std::string FindDefaultDatabase(NetOwnerFile::Kind kind);
// The settings' paths, section "Lookup", keys "AsnDatabase" and "CountryDatabase";
// one not set (or empty) is the first default file that exists.
inline constexpr const char* kLookupSection = "Lookup";
NetOwnerPaths StoredNetOwnerPaths(const SettingsStore& store);

// The two databases a program reads.
class NetOwners {
public:
    NetOwners();
    ~NetOwners();
    // Opens the files named (an empty path: none of that kind). Each file that
    // cannot be read is said once through say ("the AS database FILE could not be
    // read: REASON") and stays closed; the other still opens.
    void Open(const NetOwnerPaths& paths, const std::function<void(const std::string&)>& say);
    void Close();

    bool HasAs() const { return m_as.IsOpen(); }
    bool HasCountry() const { return m_country.IsOpen(); }
    bool Any() const { return HasAs() || HasCountry(); }
    const NetOwnerFile& AsFile() const { return m_as; }
    const NetOwnerFile& CountryFile() const { return m_country; }

    // Both databases' answers for the address (a v4-mapped IPv6 address as its
    // IPv4 one); an empty owner when neither knows it.
    NetOwner Lookup(const HostAddress& address, NetOwnerFile::Detail detail = NetOwnerFile::Detail::All) const;
    // Only the AS number or only the country code (the filter, sorting).
    uint32_t AsNumber(const HostAddress& address) const;
    std::string Country(const HostAddress& address) const;

    // The set the program opened at its start; tests open theirs into it.
    static NetOwners& Shared();

private:
    NetOwnerFile m_as{NetOwnerFile::Kind::As};
    NetOwnerFile m_country{NetOwnerFile::Kind::Country};
};

// The fields a text line ends in: " as=64512" (with as) and " country=ZZ" (with
// country), "-" for a value not known or an address not given (null).
void AppendOwnerFields(std::string& out, const HostAddress* address, bool as, bool country);

// "AS64512" and, when known, the name after a blank ("AS64512 Example Net");
// empty when the AS is not known.
std::string AsText(const NetOwner& owner);

} // namespace kv
