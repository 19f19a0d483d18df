#pragma once
// The probe budget that all of one user's helpers in one network namespace share, so
// that starting more helpers sends no more probes: at most kUserBurst probes at once
// and kUserProbesPerSecond a second on average, however many helpers run. The budget
// is one number, the time the next probe is due if the budget were spent evenly
// (the virtual scheduling form of the generic cell rate algorithm), kept in a small
// file that each helper locks (flock) while it takes its turn. A helper whose turn
// lies ahead waits for it; no probe is refused for the budget.
//
// The file belongs to the user, in a folder of the user's own (in the user's
// runtime folder /run/user/UID where there is one, else under /tmp): it bounds
// the user's ordinary use (several Hoplarks, a script starting many helpers), and a
// user who deliberately rewrites or deletes it can reset the budget.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kv::probehelper {

inline constexpr int kUserProbesPerSecond = 500;
inline constexpr int kUserBurst = 500;
inline constexpr uint64_t kUserInterval = 1'000'000 / kUserProbesPerSecond; // microseconds

struct Turn {
    uint64_t sendAt = 0; // when the probe may go (microseconds, >= now)
    uint64_t next = 0;   // what to store for the probe after it
};

// The turn of a probe asked for at now, given the stored due time (0: none yet). A
// stored time further ahead than turns can reach (a rewritten file, a clock that
// started again after a restart) counts as an empty budget, so a wait never exceeds
// a second.
Turn NextTurn(uint64_t stored, uint64_t now);

class ProbeBudget {
public:
    ProbeBudget() = default;
    ~ProbeBudget();
    ProbeBudget(const ProbeBudget&) = delete;
    ProbeBudget& operator=(const ProbeBudget&) = delete;

    // The user's folder for the budget files.
    static std::string FolderFor(uid_t uid);

    // Opens (or creates) the budget file name in folder, making the folder (0700)
    // when it is missing. The folder and the file must belong to this user and be
    // no link; a folder others may write is closed to them first. Empty on success,
    // else the reason, with error the errno value.
    std::string Open(const std::string& folder, const std::string& name, int& error);
    bool IsOpen() const { return m_fd >= 0; }

    // Takes the next turn for a probe asked for at now (microseconds on
    // CLOCK_MONOTONIC, the clock every helper shares) and returns when it may go.
    uint64_t Take(uint64_t now);

private:
    int m_fd = -1;
};

} // namespace kv::probehelper
