// The metrics endpoint over real sockets on 127.0.0.1: what it answers to each
// request, the form it picks from the Accept header, a connection kept between two
// scrapes, and basic authentication (none, a wrong user or password, the right
// one) against a crypt(3) hash from a file only its owner may read.
#include "common/web/metricsserver.h"
#include "common/web/metricstext.h"
#include "common/web/webauth.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace kvtest;

namespace {

// A client connection to the server; each Ask sends a request and runs the event
// loop until the whole answer (its Content-Length) is in.
class Client {
public:
    // Takes "HOST:PORT" as the server's Address() gives it, IPv4 only, because inet_addr reads no
    // bracketed IPv6 form. The checks are EXPECT because ASSERT returns from the function, which a
    // constructor cannot do.
    explicit Client(const std::string& address)
    {
        const size_t colon = address.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(address.substr(colon + 1))));
        a.sin_addr.s_addr = inet_addr(address.substr(0, colon).c_str());
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket blocks here, yet connect does not wait for the server's code: the kernel
        // completes it as soon as the port is listening. A successful connect therefore does not
        // show that the server has taken the connection.
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Closing the socket is how a client gives up its place at the server; the connection limit
    // test relies on it.
    ~Client() { ::close(m_fd); }
    // Returns what came before the connection closed, which is an empty string if the server
    // closed it unanswered. One answer must be read to its end before the next request, or its
    // rest would be taken for the start of the next one.
    std::string Ask(const std::string& request)
    {
        // MSG_NOSIGNAL turns a send on a connection the server has already closed into a failed
        // expectation, where SIGPIPE would end the whole test program.
        EXPECT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        std::string answer;
        m_closed = false;
        const bool head = request.rfind("HEAD ", 0) == 0;
        // The condition is tested again and again while events run, so answer gathers the pieces
        // across calls. It becomes true on a close or once the bytes are all there: with the blank
        // line found at 120 and Content-Length 80, that is 120 + 4 + 80 = 204 bytes for GET and
        // 124 for HEAD.
        const bool whole = PumpEventsUntil([&] {
            char buffer[4096];
            for (;;) {
                // MSG_DONTWAIT keeps recv from blocking the event loop. With nothing waiting it
                // gives -1, which ends this pass only; 0 means the server closed its side.
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0)
                    m_closed = true;
                if (n <= 0)
                    break;
                answer.append(buffer, size_t(n));
            }
            const size_t end = answer.find("\r\n\r\n");
            const size_t length = answer.find("Content-Length: ");
            // This comes before the header checks because a connection closed without an answer
            // has no headers to find, and waiting for them would never succeed.
            if (m_closed)
                return true;
            // Once the blank line is in, the Content-Length line before it is complete too, so the
            // number is never read half received. The 16 added below is the length of
            // "Content-Length: "; stoul stops at the line's end.
            if (end == std::string::npos || length == std::string::npos)
                return false;
            // An answer to HEAD says the length of what GET gives, without it.
            return answer.size() >= end + 4 + (head ? 0 : std::stoul(answer.substr(length + 16)));
        });
        EXPECT_TRUE(whole) << answer;
        return answer;
    }
    // The server closed the connection after its last answer.
    bool ClosedAfter()
    {
        // Bytes still unread are dropped one at a time until recv gives 0. A close already seen by
        // Ask gives 0 again, so this also works after an unanswered request.
        return PumpEventsUntil([&] {
            char c;
            return ::recv(m_fd, &c, 1, MSG_DONTWAIT) == 0;
        });
    }

private:
    int m_fd = -1;
    bool m_closed = false;
};

// Each line in headers must bring its own CRLF; the last CRLF added here is the blank line that
// ends the request.
std::string Get(const std::string& path, const std::string& headers = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// An empty answer has no CRLF, so find gives npos and the result is an empty string, which matches
// no status line.
std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A running server with one fixed gauge, so every scrape has the same body and lengths can be
// compared between answers. "demo" comes back as the realm when a password is asked for.
struct Server {
    kv::MetricsServer server{[](std::string& out, kv::MetricsFormat format) {
                                 kv::MetricsText m(out, format);
                                 m.Family("demo_things", kv::MetricType::Gauge, "Things.");
                                 m.Sample({{"kind", "a"}}, 3);
                                 m.End();
                             },
                             "demo"};
    Server()
    {
        std::string why;
        // Listen comes before Start, and the address with the real port can already be read
        // between them. A port picked by the system keeps tests running in parallel from
        // colliding.
        EXPECT_TRUE(server.Listen("0", why)) << why; // 127.0.0.1, a port the system picks
        EXPECT_EQ(server.Address().rfind("127.0.0.1:", 0), 0u) << server.Address();
        EXPECT_TRUE(server.Start(why)) << why;
    }
};

// A web authentication file for user "scraper" with the password's hash made by
// method ("$y$", "$1$").
std::string AuthFile(const char* method, const char* password, mode_t mode = 0600)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 takes the method's default cost, and a null pointer for the random bytes lets
    // the library fetch its own.
    EXPECT_NE(crypt_gensalt_rn(method, 0, nullptr, 0, salt, sizeof salt), nullptr) << method;
    // crypt_r needs this zeroed before its first use, and the hash it returns lies inside it, so
    // data must live until the file is written.
    crypt_data data{};
    const char* hash = crypt_r(password, salt, &data);
    const std::string path = ::testing::TempDir() + "/" + UniqueName("webauth");
    // The unnamed stream is destroyed at the end of this statement, so the line is in the file
    // before the mode changes and before anyone loads it. The caller removes the file.
    std::ofstream(path) << "scraper:" << hash << "\n";
    ::chmod(path.c_str(), mode);
    return path;
}

// Gives a whole header line with its CRLF, ready for Get.
std::string Basic(const std::string& credentials)
{
    return "Authorization: Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n";
}

} // namespace

TEST(MetricsServer, AnswersMetricsInTheFormAskedAndKeepsTheConnection)
{
    Server s;
    Client c(s.server.Address());
    const std::string plain = c.Ask(Get("/metrics"));
    EXPECT_EQ(Status(plain), "HTTP/1.1 200 OK");
    EXPECT_NE(plain.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("\r\n\r\n# HELP demo_things Things.\n# TYPE demo_things gauge\ndemo_things{kind=\"a\"} 3\n"),
              std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("# EOF"), std::string::npos);
    // The same connection: Prometheus asks for OpenMetrics first.
    const std::string open =
        c.Ask(Get("/metrics", "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n"));
    EXPECT_NE(open.find("Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"),
              std::string::npos)
        << open;
    EXPECT_NE(open.find("demo_things{kind=\"a\"} 3\n# EOF\n"), std::string::npos) << open;
    // These all go over the one connection, so an error answer such as 404 or 405 must leave it
    // open for the next request.
    const struct {
        std::string request;
        std::string status;
    } cases[] = {
        {Get("/metrics?x=1"), "HTTP/1.1 200 OK"},
        {Get("/elsewhere"), "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Status(c.Ask(k.request)), k.status) << k.request;
    // HEAD: the length GET gives, and no body before the next answer.
    const std::string head = c.Ask("HEAD /metrics HTTP/1.1\r\n\r\n");
    // The GET body starts 4 bytes after the position of the blank line, so its length is the
    // answer's size less that position less 4.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(plain.size() - plain.find("\r\n\r\n") - 4) + "\r\n"),
              std::string::npos)
        << head;
    // Had HEAD sent a body, those bytes would stand at the start of this answer and the status
    // would not match.
    EXPECT_EQ(Status(c.Ask(Get("/"))), "HTTP/1.1 200 OK");
    // Two GETs of the metrics, the one with a query, the POST, two HEADs and this last path make
    // 7.
    EXPECT_EQ(s.server.Answered(), 7u); // the 404 of a path with no metrics is the HTTP server's own
    // Asked to close, it closes.
    EXPECT_EQ(Status(c.Ask(Get("/metrics", "Connection: close\r\n"))), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.ClosedAfter());
    // What is no request, or too long a one, loses its connection unanswered.
    for (const std::string& request :
         {std::string("nonsense\r\n\r\n"), Get("/metrics", "X-Filler: " + std::string(20000, 'x') + "\r\n")}) {
        Client bad(s.server.Address());
        EXPECT_EQ(bad.Ask(request), "") << request.substr(0, 40);
        EXPECT_TRUE(bad.ClosedAfter());
    }
    // Only the request with "Connection: close" was added; the two dropped ones do not count.
    EXPECT_EQ(s.server.Answered(), 8u);
}

// So many scrapers at once and no more: one over is closed at once, and its place
// comes back when another goes.
TEST(MetricsServer, KeepsAtMostSixtyFourConnections)
{
    Server s;
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 64; ++i) {
        kept.push_back(std::make_unique<Client>(s.server.Address()));
        // Asking on each connection makes sure the server has taken it before the next one comes,
        // so exactly 64 are held when the loop ends.
        ASSERT_EQ(Status(kept.back()->Ask(Get("/"))), "HTTP/1.1 200 OK") << i;
    }
    {
        Client over(s.server.Address());
        EXPECT_EQ(over.Ask(Get("/")), "");
    }
    // The server notices this only when events run, so the check below tries with a new client
    // each time; a refused try gives an empty status and is repeated.
    kept.front().reset();
    // Served once the server has seen that one go.
    EXPECT_TRUE(PumpEventsUntil([&] { return Status(Client(s.server.Address()).Ask(Get("/"))) == "HTTP/1.1 200 OK"; }));
}

TEST(MetricsServer, AsksForBasicAuthenticationAndTakesOnlyTheRightPassword)
{
    Server s;
    kv::WebAuth auth;
    const std::string file = AuthFile("$y$", "s3cret pass");
    std::string why;
    ASSERT_TRUE(auth.Load(file, why)) << why;
    s.server.SetAuth(&auth);
    // The order matters: the right password comes twice and then a wrong one, all against the same
    // auth object. In the Bearer case substr(21) cuts off "Authorization: Basic ", so the
    // credentials are right and only the scheme is wrong.
    const struct {
        std::string headers;
        bool accepted;
    } cases[] = {
        {"", false},
        {Basic("scraper:wrong"), false},
        {Basic("other:s3cret pass"), false},
        {Basic("scraper:s3cret pas"), false},
        {"Authorization: Basic !!!notbase64\r\n", false},
        {"Authorization: Bearer " + Basic("scraper:s3cret pass").substr(21), false},
        {Basic("scraper:s3cret pass"), true},
        {Basic("scraper:s3cret pass"), true}, // the remembered one
        {Basic("scraper:wrong"), false},      // and a wrong one after it
    };
    for (const auto& k : cases) {
        // A new connection for each case, so no acceptance can carry over from an earlier request
        // on the same one.
        Client c(s.server.Address());
        const std::string answer = c.Ask(Get("/metrics", k.headers));
        if (k.accepted) {
            EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK") << k.headers;
            EXPECT_NE(answer.find("demo_things"), std::string::npos);
        } else {
            EXPECT_EQ(Status(answer), "HTTP/1.1 401 Unauthorized") << k.headers;
            EXPECT_NE(answer.find("\r\nWWW-Authenticate: Basic realm=\"demo\", charset=\"UTF-8\"\r\n"),
                      std::string::npos)
                << answer;
            // A refusal must not carry the metrics along with the 401.
            EXPECT_EQ(answer.find("demo_things"), std::string::npos);
        }
    }
    std::remove(file.c_str());
}

TEST(MetricsServer, RefusesAuthenticationFilesItCannotTrust)
{
    // The files are all made while this table is built. The lambdas write over a file from
    // AuthFile, which keeps its mode 0600, so Load gets past the mode check and refuses the
    // content.
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {AuthFile("$y$", "pw", 0644), "is open to others (mode 0644); make it private with chmod 600"},
        {AuthFile("$1$", "pw"), "uses a method too weak to be taken"},
        {[] {
             const std::string path = AuthFile("$y$", "pw");
             std::ofstream(path) << "justahash\n";
             return path;
         }(),
         "needs USER:HASH on its first line"},
        {[] {
             const std::string path = AuthFile("$y$", "pw");
             std::ofstream(path) << "scraper:$9$nonsense\n";
             return path;
         }(),
         "is not a crypt(3) hash"},
        {[] {
             const std::string path = AuthFile("$y$", "pw");
             std::ofstream(path) << "scraper:plain-password\n"; // taken for an old DES hash
             return path;
         }(),
         "uses a method too weak to be taken"},
        {"/nonexistent/webauth", "cannot read the secret file /nonexistent/webauth: No such file or directory"},
    };
    for (const auto& k : cases) {
        kv::WebAuth auth;
        std::string why;
        EXPECT_FALSE(auth.Load(k.path, why)) << k.path;
        // Only a part of the message is compared, as the file names differ from run to run.
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
        // After a failed Load nothing is accepted, not even "pw", the very password hashed in the
        // first two files.
        EXPECT_FALSE(auth.Accepts("Basic " + QByteArray("scraper:pw").toBase64().toStdString()));
        std::remove(k.path.c_str());
    }
}

TEST(MetricsServer, ListenAddresses)
{
    // The refused texts include 65536, one above the highest port, an IPv6 address with no colon
    // before its port, and an empty port.
    const struct {
        std::string text;
        bool ok;
        std::string address; // as served, port 0 aside
    } cases[] = {
        {"0", true, "127.0.0.1"},   {"127.0.0.2:0", true, "127.0.0.2"},
        {"[::1]:0", true, "[::1]"}, {"65536", false, ""},
        {"host:80", false, ""},     {"[::1]80", false, ""},
        {"127.0.0.1:", false, ""},  {"-1", false, ""},
    };
    for (const auto& k : cases) {
        // Listen alone is tested: the server is never started, so the empty callback has nothing
        // to write.
        kv::MetricsServer server([](std::string&, kv::MetricsFormat) {}, "demo");
        std::string why;
        EXPECT_EQ(server.Listen(k.text, why), k.ok) << k.text << ": " << why;
        if (k.ok)
            EXPECT_EQ(server.Address().substr(0, server.Address().rfind(':')), k.address) << k.text;
        else
            EXPECT_NE(why.find("--exporter needs"), std::string::npos) << why;
    }
    kv::MetricsServer first([](std::string&, kv::MetricsFormat) {}, "demo");
    std::string why;
    ASSERT_TRUE(first.Listen("0", why));
    kv::MetricsServer second([](std::string&, kv::MetricsFormat) {}, "demo");
    // An address as served is also valid input for Listen. The first server must still hold the
    // port here for the second to fail.
    EXPECT_FALSE(second.Listen(first.Address(), why));
    EXPECT_EQ(why, "cannot listen on " + first.Address() + ": Address already in use");
}

TEST(MetricsText, NamesCountersAndEscapesAsEachFormWants)
{
    // The same calls in both forms, so differences in the text come from the format alone.
    auto write = [](kv::MetricsFormat format) {
        std::string out;
        kv::MetricsText m(out, format);
        // The help text has a backslash and a line break to escape; the label value below adds
        // quotes, which are escaped there as well.
        m.Family("demo_events", kv::MetricType::Counter, "Events \\ seen\nso far.");
        m.Sample({{"name", "a \"quoted\" \\ name\n"}}, 12);
        m.Family("demo_seconds", kv::MetricType::Gauge, "Time.", "seconds");
        // 0.125 is exact in binary, so its printed form has no rounding to allow for.
        m.Sample(0.125);
        m.End();
        return out;
    };
    EXPECT_EQ(write(kv::MetricsFormat::Prometheus), "# HELP demo_events_total Events \\\\ seen\\nso far.\n"
                                                    "# TYPE demo_events_total counter\n"
                                                    "demo_events_total{name=\"a \\\"quoted\\\" \\\\ name\\n\"} 12\n"
                                                    "# HELP demo_seconds Time.\n"
                                                    "# TYPE demo_seconds gauge\n"
                                                    "demo_seconds 0.125\n");
    // Here a counter's "_total" stands on the sample only, while the other form puts it on the
    // HELP and TYPE lines too. The unit line and the closing "# EOF" appear in this form alone.
    EXPECT_EQ(write(kv::MetricsFormat::OpenMetrics), "# HELP demo_events Events \\\\ seen\\nso far.\n"
                                                     "# TYPE demo_events counter\n"
                                                     "demo_events_total{name=\"a \\\"quoted\\\" \\\\ name\\n\"} 12\n"
                                                     "# HELP demo_seconds Time.\n"
                                                     "# TYPE demo_seconds gauge\n"
                                                     "# UNIT demo_seconds seconds\n"
                                                     "demo_seconds 0.125\n"
                                                     "# EOF\n");
}
