// Test helper: resolves the IPv4 addresses given on its command line through a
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
    std::map<uint32_t, Result> results;
    std::vector<uint32_t> order;
    kv::AsyncHostLookup lookups;
    QObject owner;
    kv::NameResolver* active = nullptr;
    kv::NameResolver resolver(
        &owner,
        [&results, &active](const kv::HostAnswer& a) {
            Result& r = results[a.address];
            r.error = std::to_string(a.error);
            r.name = a.name;
            if (active->PendingCount() == 0)
                QCoreApplication::quit();
        },
        true, lookups);
    active = &resolver;
    for (int i = 1; i < argc; ++i) {
        const uint32_t a = inet_addr(argv[i]);
        order.push_back(a);
        results[a];
        std::string name;
        resolver.Lookup(a, name);
    }
    // A guard against a hang, far above what a local lookup takes.
    QTimer::singleShot(15000, &app, [] {
        std::printf("timeout\n");
        QCoreApplication::exit(2);
    });
    const int rc = resolver.PendingCount() == 0 ? 0 : app.exec();
    for (uint32_t a : order) {
        in_addr ia{};
        ia.s_addr = a;
        std::printf("%s %s %s\n", inet_ntoa(ia), results[a].error.c_str(), results[a].name.c_str());
    }
    return rc;
}
