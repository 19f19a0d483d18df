/*
 * Runs ss inside a namespace and rewrites its lines as rows in Portlume's form, TCP first and then
 * UDP for each address family. The rows go into a set, so their order does not matter and sockets
 * with equal rows count once.
 */
#include "tests/support/ssrows.h"

#include "tests/support/helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace kvtest {

std::set<std::string> SsRows(const NetNamespace& ns, const std::string& families)
{
    static const std::map<std::string, std::string> states = {
        {"LISTEN", "LISTEN"},         {"ESTAB", "ESTABLISHED"},     {"TIME-WAIT", "TIME_WAIT"},
        {"CLOSE-WAIT", "CLOSE_WAIT"}, {"FIN-WAIT-1", "FIN_WAIT1"},  {"FIN-WAIT-2", "FIN_WAIT2"},
        {"SYN-SENT", "SYN_SENT"},     {"SYN-RECV", "SYN_RECEIVED"}, {"LAST-ACK", "LAST_ACK"},
        {"CLOSING", "CLOSING"},
    };
    auto zeroPort = [](std::string a) {
        if (a.size() > 2 && a.compare(a.size() - 2, 2, ":*") == 0)
            a.replace(a.size() - 1, 1, "0");
        return a;
    };
    // ss writes "*" for the address of an IPv6 socket that takes both families.
    auto any6 = [](std::string a) {
        if (a.size() > 2 && a.compare(0, 2, "*:") == 0)
            a.replace(0, 1, "[::]");
        return a;
    };
    std::set<std::string> rows;
    // Each character is appended to ss's flags, so "46" runs -Htan4 and -Huan4, then -Htan6 and
    // -Huan6.
    for (const char family : families) {
        const bool v6 = family == '6';
        for (const std::string& line : Lines(ns.RunOk(std::string("ss -Htan") + family))) {
            std::stringstream s(line);
            std::string state, rq, sq, local, peer;
            s >> state >> rq >> sq >> local >> peer;
            if (v6) {
                // With zeroPort below, an IPv6 listener's peer "*:*" turns into "[::]:*" and then
                // "[::]:0".
                local = any6(local);
                peer = any6(peer);
            }
            // An unknown state fails the test, yet its row is kept under ss's own name.
            const auto known = states.find(state);
            EXPECT_TRUE(known != states.end()) << "a state ss names otherwise: " << line;
            rows.insert("TCP " + local + " " + zeroPort(peer) + " " + (known != states.end() ? known->second : state));
        }
        for (const std::string& line : Lines(ns.RunOk(std::string("ss -Huan") + family))) {
            std::stringstream s(line);
            std::string state, rq, sq, local;
            s >> state >> rq >> sq >> local;
            rows.insert("UDP " + (v6 ? any6(local) : local));
        }
    }
    return rows;
}

} // namespace kvtest
