// The probe budget one user's helpers share: the turns it gives, and its file, which
// several helpers (here several budget objects) use at once.
#include "tests/support/helpers.h"
#include "tracer/helper/probebudget.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvtest {
namespace {

using namespace kv::probehelper;

constexpr uint64_t T = kUserInterval;
constexpr uint64_t kTolerance = uint64_t(kUserBurst - 1) * T;

TEST(ProbeBudget, TurnsAllowABurstAndThenOneProbePerInterval)
{
    const uint64_t now = 50'000'000;
    struct Case {
        const char* what;
        uint64_t stored;
        uint64_t sendAt;
        uint64_t next;
    };
    const Case cases[] = {
        {"no probe yet", 0, now, now + T},
        {"the last probe long ago", now - 10'000'000, now, now + T},
        {"the burst half spent", now + kTolerance / 2, now, now + kTolerance / 2 + T},
        {"the burst's last probe", now + kTolerance, now, now + kTolerance + T},
        {"the burst spent: one interval on", now + kTolerance + T, now + T, now + kTolerance + 2 * T},
        {"three helpers waiting ahead", now + kTolerance + 4 * T, now + 4 * T, now + kTolerance + 5 * T},
        {"a due time no turn can reach: an empty budget", now + 3'000'000, now, now + kTolerance + T},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Turn t = NextTurn(c.stored, now);
        EXPECT_EQ(t.sendAt, c.sendAt);
        EXPECT_EQ(t.next, c.next);
    }

    // A helper asking for its next turn as soon as it has had the last, from a full
    // budget: the first kUserBurst go at once, then one every interval, so by any
    // time t no more than kUserBurst + t / T have gone.
    uint64_t stored = 0, clock = now;
    for (int i = 0; i < 3 * kUserBurst; ++i) {
        const Turn t = NextTurn(stored, clock);
        stored = t.next;
        clock = t.sendAt;
        const uint64_t expected = i < kUserBurst ? now : now + uint64_t(i - kUserBurst + 1) * T;
        ASSERT_EQ(t.sendAt, expected) << i;
    }
}

class BudgetFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kvbudgetXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_root = dir;
        m_folder = m_root + "/probe";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    std::string m_root, m_folder;
};

TEST_F(BudgetFolder, HelpersOfOneUserShareOneBudget)
{
    ProbeBudget a, b, elsewhere;
    int error = 0;
    ASSERT_EQ(a.Open(m_folder, "rate-1", error), "");
    ASSERT_EQ(b.Open(m_folder, "rate-1", error), "");
    ASSERT_EQ(elsewhere.Open(m_folder, "rate-2", error), "") << "another network namespace";
    struct stat st {};
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const uint64_t now = 80'000'000;
    for (int i = 0; i < kUserBurst - 1; ++i)
        ASSERT_EQ(a.Take(now), now) << i;
    EXPECT_EQ(b.Take(now), now) << "the burst's last probe, whichever helper sends it";
    EXPECT_EQ(b.Take(now), now + T);
    EXPECT_EQ(a.Take(now), now + 2 * T) << "each waits for its own turn";
    EXPECT_EQ(elsewhere.Take(now), now) << "a budget of its own";

    // A helper started later takes up the same budget.
    ProbeBudget later;
    ASSERT_EQ(later.Open(m_folder, "rate-1", error), "");
    EXPECT_EQ(later.Take(now + T), now + 3 * T);
}

TEST_F(BudgetFolder, AFolderOrFileNotTheUsersOwnIsRefused)
{
    int error = 0;
    ProbeBudget budget;
    // A folder others may write to is closed to them.
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    ASSERT_EQ(budget.Open(m_folder, "rate-1", error), "");
    struct stat st {};
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in the file's place, or a folder's.
    ASSERT_EQ(::symlink("/etc/passwd", (m_folder + "/rate-2").c_str()), 0);
    EXPECT_EQ(budget.Open(m_folder, "rate-2", error),
              "cannot keep the user's probe budget in " + m_folder + ": " + std::strerror(ELOOP));
    EXPECT_EQ(error, ELOOP);
    const std::string linked = m_root + "/linked";
    ASSERT_EQ(::symlink(m_folder.c_str(), linked.c_str()), 0);
    EXPECT_NE(budget.Open(linked, "rate-1", error), "");
    EXPECT_EQ(error, ENOTDIR);
    ASSERT_EQ(::mkdir((m_folder + "/rate-3").c_str(), 0700), 0);
    EXPECT_NE(budget.Open(m_folder, "rate-3", error), "");

    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root to make";
    const std::string theirs = m_root + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(budget.Open(theirs, "rate-1", error),
              "cannot keep the user's probe budget in " + theirs + ": the folder belongs to another user");
    EXPECT_EQ(error, EPERM);
    {
        std::ofstream(m_folder + "/rate-4") << "0";
    }
    ASSERT_EQ(::chown((m_folder + "/rate-4").c_str(), 65534, 65534), 0);
    EXPECT_EQ(budget.Open(m_folder, "rate-4", error),
              "cannot keep the user's probe budget in " + m_folder + ": rate-4 is no file of this user's");
}

TEST_F(BudgetFolder, AnUnreadableRecordCountsAsAFreshBudget)
{
    // What a user can do to the file: rewrite it. It resets the budget (the file is
    // the user's), and the next turn writes a whole record again.
    int error = 0;
    ProbeBudget budget;
    ASSERT_EQ(budget.Open(m_folder, "rate-1", error), "");
    const uint64_t now = 90'000'000;
    for (int i = 0; i < kUserBurst + 1; ++i)
        budget.Take(now);
    {
        std::ofstream(m_folder + "/rate-1") << "garbage";
    }
    EXPECT_EQ(budget.Take(now), now);
    EXPECT_EQ(ReadFile(m_folder + "/rate-1"), "00000000000090002000\n");
}

} // namespace
} // namespace kvtest
