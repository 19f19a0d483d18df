/*
 * Binds a listening socket for metrics and answers the requests that an HTTP endpoint passes back.
 * Listen parses the address, gets the endpoint from a loaded module and keeps the bound socket.
 * After it has succeeded, Start serves on the caller's thread or StartOwnThread on a new one;
 * either gives the socket away and marks that by setting m_fd to -1. From then on the endpoint
 * calls Answer, which looks at the method, the credentials and the path in that order.
 */
#include "common/web/metricsserver.h"

#include "common/web/webauth.h"

#include <QEventLoop>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kv {

namespace {

bool Port(const std::string& text, uint16_t& port)
{
    // Five digits at most keep std::stoul from overflowing or throwing; "65535" passes, while
    // "65536", "+80" and an empty text do not.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
    }
}

} // namespace

bool ParseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length, std::string& why)
{
    std::memset(&address, 0, sizeof address);
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            why = "--exporter needs [ADDR:]PORT, an IPv6 address as [ADDR]:PORT";
            return false;
        }
        // In "[::1]:9100" the "]:" is at 4, so the host is the three characters from 1 and the
        // port starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint16_t number = 0;
    if (!Port(port, number)) {
        why = "--exporter needs [ADDR:]PORT with a port from 0 to 65535";
        return false;
    }
    // Two views of the same zeroed storage. The family is set only once inet_pton has accepted the
    // host, and length tells bind which of the two structures was filled.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(number);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(number);
        length = sizeof(sockaddr_in6);
        return true;
    }
    why = "--exporter needs a numeric address (dotted IPv4 or [IPv6]), not " + host;
    return false;
}

// Serves on an event loop of its own thread; the endpoint is made to serve, and
// let go of, on that thread, since its objects belong to the thread that made
// them. It is stopped through an eventfd its loop watches, and joined.
class MetricsServer::ServeThread {
public:
    ServeThread(MetricsServer& server, int fd) : m_server(server), m_fd(fd) {}
    // The write makes the thread's notifier quit its loop; if Serve had failed, no loop is running
    // and join simply collects the thread. The eventfd is closed after the join because the
    // notifier watches it until Run returns.
    ~ServeThread()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            while (::write(m_stop, &one, sizeof one) < 0 && errno == EINTR) {
            }
            m_thread.join();
        }
        if (m_stop >= 0)
            ::close(m_stop);
    }
    ServeThread(const ServeThread&) = delete;
    ServeThread& operator=(const ServeThread&) = delete;

    // Waits until serving has begun or failed.
    bool Begin(std::string& why)
    {
        m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stop < 0) {
            // Serve has not been called yet, so the listening socket is still this object's to
            // close, here and when the thread cannot be started.
            why = std::string("cannot serve metrics: ") + std::strerror(errno);
            ::close(m_fd);
            return false;
        }
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error& e) {
            why = std::string("cannot serve metrics: ") + e.what();
            ::close(m_fd);
            return false;
        }
        std::unique_lock lock(m_mutex);
        // Testing the state, not just waiting for the notification, covers a thread that has
        // finished Serve before this wait begins.
        m_begun.wait(lock, [this] { return m_state != State::Starting; });
        why = m_why;
        return m_state == State::Serving;
    }

private:
    enum class State { Starting, Serving, Failed };
    void Run()
    {
        QEventLoop loop;
        QSocketNotifier stop(m_stop, QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        std::string why;
        const bool ok = m_server.m_endpoint->Serve(m_fd, &m_server, why);
        {
            // The reason and the state change under one lock, so Begin never sees the new state
            // with an old reason.
            std::lock_guard lock(m_mutex);
            m_why = why;
            m_state = ok ? State::Serving : State::Failed;
        }
        m_begun.notify_all();
        // A stop written before exec starts is not lost: the eventfd stays readable, and the
        // notifier fires once the loop runs.
        if (ok)
            loop.exec();
        m_server.m_endpoint.reset();
    }

    MetricsServer& m_server;
    int m_fd;
    int m_stop = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_begun;
    State m_state = State::Starting;
    std::string m_why;
};

MetricsServer::MetricsServer(Render render, std::string realm) : m_render(std::move(render)), m_realm(std::move(realm))
{
}

MetricsServer::~MetricsServer()
{
    // Joined first, because the thread uses m_endpoint and calls Answer on this object until it
    // ends. The reset after it matters when no thread of its own has served, and m_fd is still
    // open only if a successful Listen was never followed by a start.
    m_thread.reset(); // the endpoint goes on its thread
    m_endpoint.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MetricsServer::Listen(const std::string& spec, std::string& why)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseListenAddress(spec, address, length, why))
        return false;
    if (!m_endpoint) {
        // Loaded once and kept: Hoplark's and Portlume's endpoints come from it alike.
        static std::mutex mutex;
        static MetricsEndpointEntryFn entry = nullptr;
        // Held over the whole load, so servers on different threads cannot load the module twice.
        // A failed load leaves entry null, and the next Listen tries again.
        std::lock_guard lock(mutex);
        if (!entry) {
            LoadedModule module;
            std::string tried;
            entry = reinterpret_cast<MetricsEndpointEntryFn>(
                LoadProgramModule(module, kMetricsModuleName, KV_MODULE_FROM_BIN, kMetricsEntryName, tried));
            if (!entry) {
                why = std::string("cannot load the metrics module ") + kMetricsModuleName + ":" + tried;
                return false;
            }
            // The entry pointer and the endpoints made through it outlive this scope, so the code
            // behind them has to stay loaded.
            module.KeepUntilExit();
        }
        m_endpoint.reset(entry());
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this an IPv6 wildcard socket could also claim the IPv4 side of the port.
    if (fd >= 0 && address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        // The message is built before close, which could change errno.
        why = "cannot listen on " + spec + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The address now holds what getsockname reported, so a spec with port 0 is shown with the
    // port the kernel picked.
    char text[INET6_ADDRSTRLEN] = {};
    char served[INET6_ADDRSTRLEN + 16] = {};
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        std::snprintf(served, sizeof served, "[%s]:%u", text, unsigned(ntohs(v6->sin6_port)));
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        std::snprintf(served, sizeof served, "%s:%u", text, unsigned(ntohs(v4->sin_port)));
    }
    m_address = std::string(served);
    m_fd = fd;
    return true;
}

bool MetricsServer::Start(std::string& why)
{
    // Refuses when Listen has not succeeded or the socket has already been handed over; why is
    // then left as it was.
    if (m_fd < 0 || !m_endpoint)
        return false;
    const int fd = m_fd;
    m_fd = -1; // the endpoint's now
    return m_endpoint->Serve(fd, this, why);
}

bool MetricsServer::StartOwnThread(std::string& why)
{
    // The m_thread test also keeps a second thread from being started after a later Listen, since
    // both would share m_endpoint.
    if (m_fd < 0 || !m_endpoint || m_thread)
        return false;
    const int fd = m_fd;
    m_fd = -1; // the endpoint's now
    m_thread = std::make_unique<ServeThread>(*this, fd);
    return m_thread->Begin(why);
}

void MetricsServer::Answer(const MetricsRequest& request, MetricsReply& reply)
{
    ++m_answered;
    // The method comes before the credentials, so a POST gets 405 with or without them, while an
    // unknown path gets 404 only after they are accepted.
    if (request.method != "GET" && request.method != "HEAD") {
        reply.status = 405;
        reply.allow = "GET, HEAD";
    } else if (m_auth && !m_auth->Accepts(request.authorization)) {
        reply.status = 401;
        reply.authenticate = "Basic realm=\"" + m_realm + "\", charset=\"UTF-8\"";
    } else if (request.path == "/metrics") {
        const MetricsFormat format = FormatForAccept(request.accept);
        reply.contentType = MetricsContentType(format);
        // Rendered in full for HEAD too, since the endpoint takes Content-Length from the size of
        // this body.
        m_render(reply.body, format);
        return;
    } else if (request.path == "/") {
        reply.body = m_realm + " metrics: /metrics\n";
        return;
    } else {
        reply.status = 404;
    }
    // Only refusals get here; the two served paths have returned with the reply's status
    // untouched.
    reply.body = std::string(Reason(reply.status)) + "\n";
}

} // namespace kv
