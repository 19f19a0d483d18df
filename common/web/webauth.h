#pragma once
// Basic authentication for a metrics endpoint: one user and the crypt(3) hash of
// the password (yescrypt "$y$...", bcrypt "$2b$...", SHA-crypt "$6$..."), read from
// a file that only its owner may read, as the other secret files. The password is
// checked by the system's libcrypt, loaded only when a file is given.
#include <string>
#include <string_view>

namespace kv {

class WebAuth {
public:
    WebAuth();
    ~WebAuth();
    WebAuth(const WebAuth&) = delete;
    WebAuth& operator=(const WebAuth&) = delete;

    // Reads "USER:HASH" from the file's first line. False with why when the file is
    // refused (readable by others, another user's, ...), the line has no user or
    // hash, libcrypt cannot be loaded, or the hash is not one libcrypt takes as
    // strong (a DES or MD5 hash is refused).
    bool Load(const std::string& path, std::string& why);

    // True when the request's Authorization header value ("Basic base64(user:pw)")
    // names the user with the right password. Compared in constant time; the last
    // accepted header is remembered by its digest, so a scraper that comes every
    // second pays the hash once.
    bool Accepts(std::string_view authorization);

private:
    struct Crypt;
    std::string m_user;
    std::string m_hash;
    Crypt* m_crypt = nullptr;
    std::string m_acceptedDigest; // SHA-256 of the last header accepted
};

// True when a and b are equal, in a time that depends on their lengths only.
bool EqualInConstantTime(std::string_view a, std::string_view b);

} // namespace kv
