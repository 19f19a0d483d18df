#pragma once
// A program's metrics endpoint: GET and HEAD of /metrics answered with what the
// program's counts give at that moment, in the form the scraper asks for. The HTTP
// server is Qt's, in the metrics module (metricsendpoint.h), loaded only by a
// program that serves metrics. Started with Start it runs on the event loop of the
// thread that calls it, so scrapes wait while a reading runs and are answered
// after it; started with StartOwnThread it runs on a thread of its own, and the
// render then reads counts that thread may read at any time (a snapshot of the
// last reading), so no scrape waits for a reading. It listens on 127.0.0.1 unless
// an address is given, and asks for basic authentication when a WebAuth is set.
#include "common/platform/moduleloader.h"
#include "common/web/metricsendpoint.h"
#include "common/web/metricstext.h"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kv {

class WebAuth;

// "PORT", "ADDR:PORT" (dotted IPv4) or "[ADDR]:PORT" (IPv6); the address is
// 127.0.0.1 when none is given. False with why for anything else.
bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& why);

class MetricsServer : private MetricsAnswerer {
public:
    // Writes the metrics in the form asked into out; set before Start.
    using Render = std::function<void(std::string& out, MetricsFormat format)>;
    // realm: the name a browser shows when it asks for the password.
    MetricsServer(Render render, std::string realm);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Loads the metrics module, binds and listens ("[ADDR:]PORT"); connections wait
    // in the queue until Start. False with why ("cannot listen on 127.0.0.1:9470:
    // Address already in use", "cannot load the metrics module
    // libkelvory-metrics.so:" and each path tried with the reason).
    bool Listen(const std::string& spec, std::string& why);
    // "127.0.0.1:9470" or "[::1]:9470", with the port the system chose for 0.
    const std::string& Address() const { return m_address; }
    void SetRender(Render render) { m_render = std::move(render); }
    // Not owned; null: no authentication.
    void SetAuth(WebAuth* auth) { m_auth = auth; }
    // Serves on the calling thread's event loop. False with why.
    bool Start(std::string& why);
    // Serves on a thread of its own, until the server goes: the render and the
    // authentication are then used on that thread. False with why.
    bool StartOwnThread(std::string& why);

    // Answers given, for tests.
    size_t Answered() const { return m_answered; }

private:
    class ServeThread;
    void Answer(const MetricsRequest& request, MetricsReply& reply) override;

    Render m_render;
    std::string m_realm;
    WebAuth* m_auth = nullptr;
    int m_fd = -1; // listening, until the endpoint takes it over
    std::string m_address;
    std::unique_ptr<MetricsEndpoint> m_endpoint;
    std::unique_ptr<ServeThread> m_thread; // serves with m_endpoint, which it lets go of on its thread
    std::atomic<size_t> m_answered = 0;
};

} // namespace kv
