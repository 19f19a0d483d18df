#pragma once
// A small HTTP/1.1 server for a metrics endpoint, on the thread of the event loop
// that runs it (Qt Core's socket notifiers over plain sockets): GET and HEAD of
// /metrics answered with what the program's counts give at that moment, in the
// form the scraper asks for; a connection is kept for the next request (HTTP/1.1's
// keep-alive) until it stays idle for a minute. It listens on
// 127.0.0.1 unless an address is given, and asks for basic authentication when a
// WebAuth is set. Scrapes wait while a reading runs and are answered after it, so
// the counts are never read half way through.
#include "common/web/metricstext.h"

#include <QObject>
#include <QSocketNotifier>

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kv {

class WebAuth;

// "PORT", "ADDR:PORT" (dotted IPv4) or "[ADDR]:PORT" (IPv6); the address is
// 127.0.0.1 when none is given. False with why for anything else.
bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& why);

class MetricsServer {
public:
    // Writes the metrics in the form asked into out; set before Start.
    using Render = std::function<void(std::string& out, MetricsFormat format)>;
    // realm: the name a browser shows when it asks for the password.
    MetricsServer(Render render, std::string realm);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and listens ("[ADDR:]PORT"); connections wait in the queue until
    // Start. False with why ("cannot listen on 127.0.0.1:9470: Address already in
    // use").
    bool Listen(const std::string& spec, std::string& why);
    // "127.0.0.1:9470" or "[::1]:9470", with the port the system chose for 0.
    const std::string& Address() const { return m_address; }
    void SetRender(Render render) { m_render = std::move(render); }
    // Not owned; null: no authentication.
    void SetAuth(WebAuth* auth) { m_auth = auth; }
    void Start();

    // Answers given, for tests.
    size_t Answered() const { return m_answered; }

private:
    struct Client;
    void Accept();
    void Read(Client& c);
    void Answer(Client& c);
    void Send(Client& c);
    void Drop(int fd);

    static constexpr size_t kMaxRequest = 8192;
    static constexpr size_t kMaxClients = 64;
    static constexpr int kClientSeconds = 60; // a request's time, and the time a connection may stay idle

    Render m_render;
    std::string m_realm;
    WebAuth* m_auth = nullptr;
    int m_fd = -1;
    std::string m_address;
    QObject m_context; // the notifiers' and timers' receiver
    std::unique_ptr<QSocketNotifier> m_listen;
    std::map<int, std::unique_ptr<Client>> m_clients;
    size_t m_answered = 0;
};

} // namespace kv
