// Many targets watched at once in the test topology: the report and events of
// hoplark --report with a targets file, and hoplark --exporter scraped by curl (with
// and without its password, a SIGHUP that changes the targets) and by a real
// Prometheus server in the client's namespace.
#include "tests/support/helpers.h"
#include "tests/support/tracetopology.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kvtest {
namespace {

using Topology = TraceTopology;

std::string TempPath(const std::string& prefix) { return ::testing::TempDir() + "/" + UniqueName(prefix); }

TEST(NetTargets, TheReportAndTheEventsCoverEveryTarget)
{
    KV_REQUIRE_ROOT();
    Topology topo; // r2 silent, r3 answers every second probe
    ASSERT_TRUE(topo.Ok());
    const std::string targets = TempPath("targets"), out = TempPath("rep"), err = out + ".err";
    std::ofstream(targets) << "# the far end and the gateway\n"
                           << Topology::DestinationAddress() << " name=far\n"
                           << Topology::HopAddress(1) << " name=gw flows=2\n"
                           << "198.18.9.1 port=80\n";
    const int status = kvtest::Run(Bounded(topo.Client().Exec() + BuiltProgram("hoplark") +
                                           " --report --rounds 4 --probes 1 --timeout 500 --max-ttl 10 -n --json "
                                           "--targets " +
                                           targets + " >" + out + " 2>" + err))
                           .status;
    EXPECT_EQ(status, 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(err), "hoplark: " + targets + ": line 4: port= goes with protocol=udp or protocol=tcp\n");
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(out))).object();
    const QJsonArray list = doc["targets"].toArray();
    ASSERT_EQ(list.size(), 2) << ReadFile(out);
    const QJsonObject far = list[0].toObject(), gw = list[1].toObject();
    EXPECT_EQ(far["name"].toString(), "far");
    EXPECT_EQ(gw["name"].toString(), "gw");
    EXPECT_EQ(gw["settings"].toObject()["flows"].toInt(), 2);
    EXPECT_EQ(far["settings"].toObject()["flows"].toInt(), 1);
    // Each target's own Watch: the trace's probe and four rounds per hop.
    const QJsonArray farHops = far["hops"].toArray();
    ASSERT_EQ(farHops.size(), Topology::kRouters + 1);
    for (const QJsonValue& h : farHops) {
        const QJsonObject hop = h.toObject();
        SCOPED_TRACE(hop["hop"].toInt());
        EXPECT_EQ(hop["sent"].toInt(), 5);
        const int received = hop["received"].toInt();
        if (hop["hop"].toInt() == topo.LossyHop()) {
            EXPECT_TRUE(received == 2 || received == 3) << "r3 answers every second probe";
        } else {
            EXPECT_EQ(received, hop["hop"].toInt() == topo.SilentHop() ? 0 : 5);
        }
    }
    EXPECT_EQ(far["rounds"].toInt(), 4);
    EXPECT_EQ(gw["hops"].toArray().size(), 1);

    for (const std::string& f : {targets, out, err})
        std::remove(f.c_str());
}

} // namespace
} // namespace kvtest
