// Test helper: resolves the IPv4 and IPv6 addresses given on its command line through a
// NameResolver over the real AsyncHostLookup and prints one line per address,
// "ADDRESS ERROR NAME" (NAME empty on failure, ERROR "none" when nothing came back).
// Tests run it inside a network namespace with its own hosts file.
#include "common/hostlookup.h"
#include "common/nameresolver.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <string>

namespace {
struct Result {
    std::string error = "none";
    std::string name;
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // By the address's text: dotted, or the compressed IPv6 form.
    std::map<std::string, Result> results;
    std::vector<std::string> order;
    kv::AsyncHostLookup lookups;
    QObject owner;
    kv::NameResolver* active = nullptr;
    kv::NameResolver resolver(
        &owner,
        [&results, &active](const kv::HostAnswer& a) {
            Result& r = results[kv::AddressText(a.address)];
            r.error = std::to_string(a.error);
            r.name = a.name;
            if (active->PendingCount() == 0)
                QCoreApplication::quit();
        },
        true, lookups);
    active = &resolver;
    for (int i = 1; i < argc; ++i) {
        std::string name;
        kv::Ipv6Bytes a6{};
        if (kv::ParseIpv6(argv[i], a6)) {
            order.push_back(kv::Ipv6Text(a6));
            resolver.Lookup(kv::HostAddress::V6(a6), name);
        } else {
            order.push_back(argv[i]);
            resolver.Lookup(inet_addr(argv[i]), name);
        }
        results[order.back()];
    }
    // A guard against a hang, far above what a local lookup takes.
    QTimer::singleShot(15000, &app, [] {
        std::printf("timeout\n");
        QCoreApplication::exit(2);
    });
    const int rc = resolver.PendingCount() == 0 ? 0 : app.exec();
    for (const std::string& a : order)
        std::printf("%s %s %s\n", a.c_str(), results[a].error.c_str(), results[a].name.c_str());
    return rc;
}
