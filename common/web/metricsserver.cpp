#include "common/web/metricsserver.h"

#include "common/web/webauth.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {

bool Port(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

// Where the request's headers end (after the empty line), or npos.
size_t RequestEnd(const std::string& in)
{
    const size_t crlf = in.find("\r\n\r\n"), lf = in.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf))
        return crlf + 4;
    return lf == std::string::npos ? lf : lf + 2;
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

struct MetricsServer::Client {
    int fd = -1;
    std::string in, out;
    size_t sent = 0;
    bool closing = false;
    bool keepAlive = false; // the connection waits for the next request after the answer
    std::unique_ptr<QSocketNotifier> read, write;
    QTimer deadline;
};

MetricsServer::MetricsServer(Render render, std::string realm) : m_render(std::move(render)), m_realm(std::move(realm))
{
}

MetricsServer::~MetricsServer()
{
    m_listen.reset();
    for (auto& [fd, client] : m_clients)
        ::close(fd);
    m_clients.clear();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MetricsServer::Listen(const std::string& spec, std::string& why)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseListenAddress(spec, address, length, why))
        return false;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        why = "cannot listen on " + spec + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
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

void MetricsServer::Start()
{
    if (m_fd < 0 || m_listen)
        return;
    m_listen = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_listen.get(), &QSocketNotifier::activated, &m_context, [this] { Accept(); });
    Accept(); // those that came while the first reading ran
}

void MetricsServer::Accept()
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN: all taken; anything else: the next one may do
        if (m_clients.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client& c = *client;
        c.fd = fd;
        c.read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(c.read.get(), &QSocketNotifier::activated, &m_context, [this, &c] { Read(c); });
        // A client that does not finish its request (or read its answer) in time
        // loses its place.
        c.deadline.setSingleShot(true);
        QObject::connect(&c.deadline, &QTimer::timeout, &m_context, [this, fd] { Drop(fd); });
        c.deadline.start(kClientSeconds * 1000);
        m_clients.emplace(fd, std::move(client));
    }
}

void MetricsServer::Read(Client& c)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            Drop(c.fd); // gone before its request was whole
            return;
        }
        c.in.append(buffer, size_t(n));
        if (RequestEnd(c.in) != std::string::npos) {
            c.read->setEnabled(false);
            Answer(c);
            return;
        }
        if (c.in.size() > kMaxRequest) {
            c.read->setEnabled(false);
            c.keepAlive = false;
            c.out = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            Send(c);
            return;
        }
    }
}

void MetricsServer::Answer(Client& c)
{
    // The request line, then the headers that matter here.
    const size_t requestEnd = RequestEnd(c.in);
    std::string_view request = std::string_view(c.in).substr(0, requestEnd);
    const size_t lineEnd = request.find('\n');
    std::string_view line = request.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string_view method, target, version;
    if (sp1 != std::string_view::npos && sp2 != sp1) {
        method = line.substr(0, sp1);
        target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        version = line.substr(sp2 + 1);
    }
    std::string authorization, accept, connection;
    for (size_t at = lineEnd == std::string_view::npos ? request.size() : lineEnd + 1; at < request.size();) {
        size_t end = request.find('\n', at);
        if (end == std::string_view::npos)
            end = request.size();
        std::string_view header = request.substr(at, end - at);
        at = end + 1;
        if (!header.empty() && header.back() == '\r')
            header.remove_suffix(1);
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string name = Lower(header.substr(0, colon));
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (name == "authorization")
            authorization.assign(value);
        else if (name == "accept")
            accept.assign(value);
        else if (name == "connection")
            connection = Lower(value);
    }
    if (const size_t query = target.find('?'); query != std::string_view::npos)
        target = target.substr(0, query);

    int status = 200;
    std::string type = "text/plain; charset=utf-8", body, extra;
    if (method.empty() || version.substr(0, 5) != "HTTP/") {
        status = 400;
    } else if (method != "GET" && method != "HEAD") {
        status = 405;
        extra = "Allow: GET, HEAD\r\n";
    } else if (m_auth && !m_auth->Accepts(authorization)) {
        status = 401;
        extra = "WWW-Authenticate: Basic realm=\"" + m_realm + "\", charset=\"UTF-8\"\r\n";
    } else if (target == "/metrics") {
        const MetricsFormat format = FormatForAccept(accept);
        type = MetricsContentType(format);
        m_render(body, format);
    } else if (target == "/") {
        body = m_realm + " metrics: /metrics\n";
    } else {
        status = 404;
    }
    if (status != 200)
        body = std::string(Reason(status)) + "\n";
    // A scraper keeps its connection from one scrape to the next (HTTP/1.1's
    // default), so scrapes leave no closed connections behind in the table read.
    c.keepAlive = status != 400 && version == "HTTP/1.1" && connection.find("close") == std::string::npos;
    explicit_bzero(authorization.data(), authorization.size());
    explicit_bzero(c.in.data(), requestEnd);
    c.in.erase(0, requestEnd);
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
            (c.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    if (method != "HEAD")
        c.out += body;
    ++m_answered;
    Send(c);
}

void MetricsServer::Send(Client& c)
{
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!c.write) {
                c.write = std::make_unique<QSocketNotifier>(c.fd, QSocketNotifier::Write);
                QObject::connect(c.write.get(), &QSocketNotifier::activated, &m_context, [this, &c] { Send(c); });
            }
            return;
        }
        if (n < 0)
            break;
        c.sent += size_t(n);
    }
    if (c.write)
        c.write->setEnabled(false);
    if (c.keepAlive) {
        c.out.clear();
        c.sent = 0;
        c.deadline.start(kClientSeconds * 1000); // now the time it may stay idle
        if (RequestEnd(c.in) != std::string::npos) {
            Answer(c); // the next request came with the first
            return;
        }
        c.read->setEnabled(true);
        return;
    }
    ::shutdown(c.fd, SHUT_WR);
    Drop(c.fd);
}

// The client goes after the notifier that called here has returned.
void MetricsServer::Drop(int fd)
{
    const auto it = m_clients.find(fd);
    if (it == m_clients.end() || it->second->closing)
        return;
    Client& c = *it->second;
    c.closing = true;
    c.read->setEnabled(false);
    if (c.write)
        c.write->setEnabled(false);
    c.deadline.stop();
    QTimer::singleShot(0, &m_context, [this, fd] {
        const auto found = m_clients.find(fd);
        if (found == m_clients.end())
            return;
        m_clients.erase(found);
        ::close(fd);
    });
}

} // namespace kv
