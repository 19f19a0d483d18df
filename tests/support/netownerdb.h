#pragma once
// AS and country databases written by the tests themselves (the MaxMind file form,
// through Debian's libmaxmind-db-writer-perl), for a few networks of the test
// topologies.
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct AsNetwork {
    std::string network; // "10.0.1.0/24", "fd00:1::/64"
    uint32_t asn;
    std::string name;
};
struct CountryNetwork {
    std::string network;
    std::string code; // "ZZ"
    std::string name;
};

// Writes the database to path; the type is the name the file gives itself
// ("GeoLite2-ASN", "GeoLite2-Country"). Fails the current test when it cannot.
// A network written later replaces what earlier ones gave its addresses: list a
// wide network before the narrower ones inside it.
void WriteAsDatabase(const std::string& path, const std::vector<AsNetwork>& networks,
                     const std::string& type = "GeoLite2-ASN");
void WriteCountryDatabase(const std::string& path, const std::vector<CountryNetwork>& networks,
                          const std::string& type = "GeoLite2-Country");

} // namespace kvtest
