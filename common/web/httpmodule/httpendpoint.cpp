// The metrics module's HTTP server (libkelvory-metrics.so): Qt's HTTP server on the
// socket the program bound, every request to "/" or "/metrics" answered by the
// program (MetricsAnswerer), on the Qt event loop of the thread that started it, so
// the program's counts are read on their own thread, between two readings. Other
// paths get the server's own 404; the server parses the requests and keeps each
// connection for the next one (HTTP/1.1's keep-alive).
#include "common/web/metricsendpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <utility>

namespace kv {
namespace {

std::string_view MethodName(QHttpServerRequest::Method method)
{
    using M = QHttpServerRequest::Method;
    switch (method) {
    case M::Get: return "GET";
    case M::Head: return "HEAD";
    case M::Post: return "POST";
    case M::Put: return "PUT";
    case M::Delete: return "DELETE";
    case M::Options: return "OPTIONS";
    case M::Patch: return "PATCH";
    case M::Connect: return "CONNECT";
    case M::Trace: return "TRACE";
    default: return "";
    }
}

std::string_view View(const QByteArray& bytes) { return {bytes.constData(), size_t(bytes.size())}; }

// The connections as Qt's HTTP server gets them, with the limits it has none of: so
// many at once, so many bytes of a request, and a minute from the start or from the
// last answer for the next request to come whole.
class LimitedTcpServer final : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr handle) override
    {
        if (m_open >= kMaxClients) {
            ::close(int(handle));
            return;
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        ++m_open;
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        idle->start(kClientSeconds * 1000);
        // Connected before the server's own, so these see what came before it reads it.
        auto received = std::make_shared<qint64>(0); // since the last answer
        connect(socket, &QTcpSocket::readyRead, socket, [socket, received] {
            *received += socket->bytesAvailable();
            if (*received > kMaxRequest) {
                socket->readAll(); // none of it for the server, which reads after this
                QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
            }
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [idle, received] {
            *received = 0;
            idle->start(kClientSeconds * 1000);
        });
        auto counted = std::make_shared<bool>(true);
        const auto gone = [this, counted] {
            if (std::exchange(*counted, false))
                --m_open;
        };
        connect(socket, &QTcpSocket::disconnected, this, gone);
        connect(socket, &QObject::destroyed, this, gone);
        addPendingConnection(socket);
    }

private:
    static constexpr size_t kMaxClients = 64;
    static constexpr qint64 kMaxRequest = 8192;
    static constexpr int kClientSeconds = 60;
    size_t m_open = 0;
};

class HttpMetricsEndpoint final : public MetricsEndpoint {
public:
    bool Serve(int listenFd, MetricsAnswerer* answerer, std::string& why) override
    {
        // Qt's HTTP server sets up TLS as it starts (its TLS backend brings the
        // system's TLS libraries), though it serves plain HTTP here.
        m_http = std::make_unique<QHttpServer>();
        auto* tcp = new LimitedTcpServer(m_http.get());
        if (!tcp->setSocketDescriptor(listenFd)) {
            why = "cannot serve metrics: " + tcp->errorString().toStdString();
            ::close(listenFd);
            return false;
        }
        m_answerer = answerer;
        const auto respond = [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            Respond(request, std::move(responder));
        };
        m_http->route(QStringLiteral("/"), respond);
        m_http->route(QStringLiteral("/metrics"), respond);
        m_http->bind(tcp);
        return true;
    }

private:
    void Respond(const QHttpServerRequest& request, QHttpServerResponder&& responder)
    {
        const std::string_view method = MethodName(request.method());
        const QByteArray path = request.url().path().toUtf8();
        MetricsReply reply;
        m_answerer->Answer({method, View(path), View(request.value("Accept")), View(request.value("Authorization"))},
                           reply);
        // Written by hand so that HEAD gets the length of what GET would give.
        responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
        responder.writeHeader("Content-Type", QByteArray::fromStdString(reply.contentType));
        responder.writeHeader("Content-Length", QByteArray::number(qulonglong(reply.body.size())));
        if (!reply.authenticate.empty())
            responder.writeHeader("WWW-Authenticate", QByteArray::fromStdString(reply.authenticate));
        if (!reply.allow.empty())
            responder.writeHeader("Allow", QByteArray::fromStdString(reply.allow));
        // The server keeps every connection; one the client asked to close goes
        // once the answer is out.
        const bool close = request.value("Connection").toLower().contains("close");
        if (close)
            responder.writeHeader("Connection", "close");
        responder.writeBody(reply.body.data(), method == "HEAD" ? 0 : qint64(reply.body.size()));
        if (close)
            responder.socket()->disconnectFromHost();
    }

    std::unique_ptr<QHttpServer> m_http; // owns the TCP server; made on the serving thread
    MetricsAnswerer* m_answerer = nullptr;
};

} // namespace
} // namespace kv

extern "C" __attribute__((visibility("default"))) kv::MetricsEndpoint* kv_kelvory_metrics_endpoint()
{
    return new kv::HttpMetricsEndpoint;
}
