/*
 * Checks a Basic authentication header against one user and password hash. Load reads both from a
 * file and binds libcrypt at run time; until it has succeeded once, Accepts refuses everything.
 * Accepts first compares the header's digest with the last accepted one and only otherwise decodes
 * the header and runs the slow hash. It writes that digest without a lock, so calls on one object
 * must not overlap.
 */
#include "common/web/webauth.h"

#include "common/platform/secretfile.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <crypt.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kv {

// libcrypt's two entry points, bound at Load.
struct WebAuth::Crypt {
    using CryptR = char* (*)(const char*, const char*, struct crypt_data*);
    using CheckSalt = int (*)(const char*);
    void* handle = nullptr;
    CryptR cryptR = nullptr;
    CheckSalt checkSalt = nullptr;
    ~Crypt()
    {
        if (handle)
            ::dlclose(handle);
    }
};

WebAuth::WebAuth() = default;
// Defined here because deleting m_crypt needs the complete Crypt type, whose destructor closes the
// library.
WebAuth::~WebAuth()
{
    explicit_bzero(m_hash.data(), m_hash.size());
    delete m_crypt;
}

bool EqualInConstantTime(std::string_view a, std::string_view b)
{
    // Unequal lengths set diff at the start, so "ab" and "abc" differ although their common bytes
    // match. The loop gathers differences with OR and has no early exit, which would reveal where
    // the first mismatch lies.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool WebAuth::Load(const std::string& path, std::string& why)
{
    std::vector<std::string> lines;
    if (!ReadSecretFile(path, lines, why))
        return false;
    const std::string& line = lines.front();
    const size_t colon = line.find(':');
    // Both sides of the first colon must be non-empty: "user:" has its colon at 4 and a size of 5,
    // so it is refused.
    if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
        why = "the web authentication file " + path + " needs USER:HASH on its first line";
        return false;
    }
    // Held by a unique_ptr so that each early return below also closes the library.
    auto crypt = std::make_unique<Crypt>();
    crypt->handle = ::dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (crypt->handle) {
        crypt->cryptR = reinterpret_cast<Crypt::CryptR>(::dlsym(crypt->handle, "crypt_r"));
        crypt->checkSalt = reinterpret_cast<Crypt::CheckSalt>(::dlsym(crypt->handle, "crypt_checksalt"));
    }
    if (!crypt->cryptR || !crypt->checkSalt) {
        why = std::string("cannot load libcrypt to check passwords: ") + (crypt->handle ? "no crypt_r" : ::dlerror());
        return false;
    }
    const std::string hash = line.substr(colon + 1);
    const int verdict = crypt->checkSalt(hash.c_str());
    if (verdict != CRYPT_SALT_OK) {
        why = "the password hash in " + path +
              (verdict == CRYPT_SALT_METHOD_LEGACY || verdict == CRYPT_SALT_METHOD_DISABLED
                   ? " uses a method too weak to be taken; make a yescrypt one (mkpasswd -m yescrypt)"
                   : " is not a crypt(3) hash; make one with mkpasswd -m yescrypt");
        return false;
    }
    // Members change only from here on, so a failed Load leaves the earlier user, hash and library
    // in use.
    m_user = line.substr(0, colon);
    m_hash = hash;
    delete m_crypt;
    m_crypt = crypt.release();
    // Must stay after the last use of line, which refers into lines.
    for (std::string& l : lines)
        explicit_bzero(l.data(), l.size());
    return true;
}

bool WebAuth::Accepts(std::string_view authorization)
{
    if (!m_crypt)
        return false;
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(authorization.data(), qsizetype(authorization.size())), QCryptographicHash::Sha256);
    const std::string_view digestView(digest.constData(), size_t(digest.size()));
    if (!m_acceptedDigest.empty() && EqualInConstantTime(digestView, m_acceptedDigest))
        return true;
    constexpr std::string_view scheme = "Basic ";
    // A header that is just the scheme, with nothing after it, is refused too. The scheme's letter
    // case does not matter.
    if (authorization.size() <= scheme.size() ||
        QByteArray(authorization.data(), qsizetype(scheme.size())).compare(scheme.data(), Qt::CaseInsensitive) != 0)
        return false;
    const QByteArray encoded(authorization.data() + scheme.size(), qsizetype(authorization.size() - scheme.size()));
    const auto decoded = QByteArray::fromBase64Encoding(encoded.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    std::string credentials(decoded.decoded.constData(), size_t(decoded.decoded.size()));
    const size_t colon = credentials.find(':');
    bool ok = false;
    if (colon != std::string::npos) {
        // Split at the first colon, so a password may contain colons: "u:a:b" gives the password
        // "a:b".
        std::string password = credentials.substr(colon + 1);
        // The hash is made whatever the user, so a wrong user takes as long as a
        // wrong password.
        auto data = std::make_unique<crypt_data>();
        // The stored hash is passed as the setting, so its method and salt are used again and a
        // right password reproduces it exactly. The result points into data, which must not be
        // wiped before the comparison. Failure shows as null or a text starting with '*'.
        const char* made = m_crypt->cryptR(password.c_str(), m_hash.c_str(), data.get());
        const bool passwordOk = made && made[0] != '*' && EqualInConstantTime(made, m_hash);
        const bool userOk = EqualInConstantTime(std::string_view(credentials).substr(0, colon), m_user);
        ok = passwordOk && userOk;
        explicit_bzero(data.get(), sizeof(crypt_data));
        explicit_bzero(password.data(), password.size());
    }
    explicit_bzero(credentials.data(), credentials.size());
    // A digest is kept because the header itself carries the password in base64. There is one
    // slot, so a different accepted header replaces it.
    if (ok)
        m_acceptedDigest.assign(digestView);
    return ok;
}

} // namespace kv
