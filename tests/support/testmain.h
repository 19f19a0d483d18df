#pragma once
// Shared by every test program: privileges, namespaces and a Qt application object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest {

// True when the CI run asks for every test to run (CI=true in the environment).
bool InCi();

// Skips the current test loudly when not root; under CI a missing right is a failure.
#define KV_REQUIRE_ROOT()                                                                                              \
    do {                                                                                                               \
        if (::geteuid() != 0) {                                                                                        \
            if (::kvtest::InCi())                                                                                      \
                GTEST_FAIL() << "this test needs root (network namespaces); CI must run it";                           \
            GTEST_SKIP() << "needs root for network namespaces; run ./test as root";                                   \
        }                                                                                                              \
    } while (0)

struct CommandResult {
    int status = -1;    // exit status, or -1 when the command could not run
    std::string output; // standard output and standard error together
};

// Runs a command through /bin/sh (test fixtures only, never product code). The
// command and everything it started are killed after kChildSeconds (status 124 or
// 137), so no test waits for a child without end.
inline constexpr int kChildSeconds = 300;
CommandResult Run(const std::string& command);
// The command line that runs command through /bin/sh, killed with whatever it
// started once seconds have passed; for tests that read a child's output themselves.
std::string Bounded(const std::string& command, int seconds = kChildSeconds);
// As Run, but fails the current test when the command does not exit with 0.
std::string RunOk(const std::string& command);

// A short name unique to this process and call, usable for namespaces and links
// (at most 15 characters with a suffix of up to 4).
std::string UniqueName(const std::string& prefix);

// A network namespace made by the test, with its loopback up; deleted (together
// with /etc/netns/NAME) when the object goes.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& prefix = "kv");
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& Name() const { return m_name; }
    // "ip netns exec NAME " to prefix a command with.
    std::string Exec() const { return "ip netns exec " + m_name + " "; }
    CommandResult Run(const std::string& command) const;
    std::string RunOk(const std::string& command) const;
    // Writes /etc/netns/NAME/<file> (hosts, resolv.conf), seen by commands run with Exec.
    void WriteEtcFile(const std::string& file, const std::string& text);

private:
    std::string m_name;
    bool m_etcDir = false;
};

// Path of a program built next to the test programs (build/bin/NAME).
std::string BuiltProgram(const std::string& name);

} // namespace kvtest

#include <unistd.h>
