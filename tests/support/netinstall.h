#pragma once
// Hoplark as an ordinary user runs it, inside a namespace: copies of the program and,
// when asked, its probe helper (with or without the raw-socket right) in a folder of
// their own that the user nobody may use, and a run that keeps standard output and
// error apart.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <cstdio>
#include <string>

namespace kvtest {

constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";

// Copies of hoplark and, when asked, its helper (with or without the raw-socket
// right) in a folder of their own that the user nobody may use.
class Install {
public:
    enum Helper { NoHelper, HelperWithoutRight, HelperWithRight };
    explicit Install(Helper helper)
    {
        m_dir = "/tmp/" + UniqueName("kvpriv");
        RunOk("mkdir -p " + m_dir + "/home && cp " + BuiltProgram("hoplark") + " " + m_dir + "/");
        if (helper != NoHelper)
            RunOk("cp " + BuiltProgram("hoplark-probe") + " " + HelperPath());
        if (helper == HelperWithRight)
            RunOk("setcap cap_net_raw+ep " + HelperPath());
        RunOk("chown -R 65534:65534 " + m_dir + "/home && chmod 755 " + m_dir);
    }
    ~Install() { kvtest::Run("rm -rf " + m_dir); }
    const std::string& Dir() const { return m_dir; }
    std::string HelperPath() const { return m_dir + "/hoplark-probe"; }
    // A command line that runs the copied hoplark --report as the user nobody, with a
    // home of its own.
    std::string ReportAsNobody(const std::string& args) const
    {
        const std::string home = m_dir + "/home";
        return std::string(kNobody) + "env HOME=" + home + " XDG_CONFIG_HOME=" + home + " XDG_DATA_HOME=" + home +
               " XDG_CACHE_HOME=" + home + " XDG_RUNTIME_DIR=" + home + " " + m_dir + "/hoplark --report " + args;
    }

private:
    std::string m_dir;
};

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs command inside the namespace with standard output and error kept apart.
inline Outcome RunIn(const NetNamespace& ns, const std::string& command)
{
    const std::string base = "/tmp/" + UniqueName("kvout");
    const CommandResult r = kvtest::Run("(" + ns.Exec() + command + " >" + base + ".out 2>" + base + ".err)");
    Outcome o{r.status, ReadFile(base + ".out"), ReadFile(base + ".err")};
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return o;
}

} // namespace kvtest
