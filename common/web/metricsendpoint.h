#pragma once
// Between a program's metrics endpoint (MetricsServer, Qt Core only) and the HTTP
// server that carries it, kept in a module of its own (libkelvory-metrics.so, on Qt's
// HTTP server) so that only a program that serves metrics loads Qt Network. The
// module is built from the same tree as the program, so these types cross as they
// are.
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char* kMetricsModuleName = "libkelvory-metrics.so";
inline constexpr const char* kMetricsEntryName = "kv_kelvory_metrics_endpoint";

// One request as the server parsed it: the parts the answer depends on.
struct MetricsRequest {
    std::string_view method; // "GET", "HEAD", ...
    std::string_view path;   // without the query
    std::string_view accept;
    std::string_view authorization;
};

struct MetricsReply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string authenticate; // a WWW-Authenticate value, or empty
    std::string allow;        // an Allow value, or empty
};

// The program's side: what to answer. Called on the thread that started the server.
class MetricsAnswerer {
public:
    virtual void Answer(const MetricsRequest& request, MetricsReply& reply) = 0;

protected:
    ~MetricsAnswerer() = default;
};

// The module's side: serves on a socket already bound and listening (bound by the
// program before it joins another namespace or starts a thread), on the event loop
// of the thread that calls Serve.
class MetricsEndpoint {
public:
    virtual ~MetricsEndpoint() = default;
    // Takes listenFd over (closed with the endpoint, also on failure). False with why.
    virtual bool Serve(int listenFd, MetricsAnswerer* answerer, std::string& why) = 0;
};

// The module's entry: a new endpoint; the caller owns it.
using MetricsEndpointEntryFn = MetricsEndpoint* (*)();

} // namespace kv
