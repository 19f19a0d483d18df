// Starting the trace and ping programs: argument splitting, no shell, error codes.
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "viewer/ui/launchprogram.h"

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

TEST(LaunchProgram, SplitsParametersAtBlanksOnly)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"-t 10.0.0.1", {"-t", "10.0.0.1"}},
        {"  -t   10.0.0.1  ", {"-t", "10.0.0.1"}},
        {"-t\t10.0.0.1", {"-t", "10.0.0.1"}},
        // Quotes and shell characters are plain text.
        {"'a b' \"c\" $(id) ;x|y", {"'a", "b'", "\"c\"", "$(id)", ";x|y"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::SplitParameters(c.text), c.words) << "text: [" << c.text << "]";
}

TEST(LaunchProgram, CommandLineIsParameterBlankAddress)
{
    EXPECT_EQ(kv::ToolCommandLine("-t", "10.0.0.1"), "-t 10.0.0.1");
    EXPECT_EQ(kv::ToolCommandLine("", "10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(kv::ToolCommandLine("-p -n 3", "127.0.0.2"), "-p -n 3 127.0.0.2");
}

// A tool that writes each argument on its own line into a file, then renames it into
// place so a reader never sees half of it.
std::string WriteRecorder(const QTemporaryDir& dir, const std::string& out)
{
    const std::string path = dir.filePath("recorder").toStdString();
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '"
                        << out << "'\n";
    chmod(path.c_str(), 0755);
    return path;
}

TEST(LaunchProgram, ShellCharactersReachTheProgramAsText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string out = dir.filePath("args").toStdString();
    const std::string canary = dir.filePath("canary").toStdString();
    const std::string program = WriteRecorder(dir, out);

    const std::string parms = "-t;touch " + canary + " $(touch " + canary + ") `touch " + canary + "` |x&";
    ASSERT_EQ(kv::SpawnProgram(program, kv::ToolCommandLine(parms, "127.0.0.9")), 0);
    EXPECT_EQ(kvtest::WaitForFileText(out), "-t;touch\n" + canary + "\n$(touch\n" + canary + ")\n`touch\n" + canary +
                                    "`\n|x&\n127.0.0.9\n");
    EXPECT_FALSE(std::filesystem::exists(canary)) << "a shell ran the parameters";
}

TEST(LaunchProgram, FailuresGiveTheErrnoValue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string notExecutable = dir.filePath("plain.txt").toStdString();
    std::ofstream(notExecutable) << "text\n";
    chmod(notExecutable.c_str(), 0644);

    EXPECT_EQ(kv::SpawnProgram(dir.filePath("missing").toStdString(), "-t 127.0.0.1"), 2);
    EXPECT_EQ(kv::SpawnProgram("", "-t 127.0.0.1"), 2);
    EXPECT_EQ(kv::SpawnProgram(dir.path().toStdString(), ""), EACCES); // a directory
    EXPECT_EQ(kv::SpawnProgram(notExecutable, ""), EACCES); // no execute bit, even for root
}

} // namespace
