/*
 * Runs the command line's front end in-process: argument lists go to dispatch_command, and the
 * exit code, the text on both streams and the recorded system calls are compared with what is
 * expected. Tests of error lines and console text call print_system_error and print_to directly.
 * Each test constructs its own FakePlatform before the first call, and scripts failures or states
 * on it before running the code, so recorded calls and output belong to that test alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "expected_usage.h"
#include "host/host.h"

namespace {

const std::string &usage = expected_usage;

// Takes the words by value, so the argv pointers lead to writable strings that outlive the call.
// As with main's own argv, a null follows the last word and is not counted in argc.
int dispatch(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return dispatch_command((int)words.size(), argv.data());
}

struct UsageCase {
    std::vector<std::string> words;
};

class FrontEndUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(FrontEndUsage, WritesTheUsageTextInOneWriteAndReturns2)
{
    FakePlatform platform;
    EXPECT_EQ(dispatch(GetParam().words), 2);
    EXPECT_EQ(platform.err, usage);
    EXPECT_EQ(platform.out, "");
    // One unformatted write of the whole text and no other system call.
    EXPECT_EQ(platform.names(), std::vector<std::string>{"fwrite"});
    EXPECT_EQ(platform.args_of("fwrite"), fmt("1,%zu,stderr", usage.size()));
}

// The first three cases have fewer than three words; the others have enough but no known verb.
// Verbs match exactly: another case, a longer word or a trailing space fails, and help and -h are
// treated as unknown words.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEndUsage,
    ::testing::Values(UsageCase{{"kestrun"}}, UsageCase{{"kestrun", "status"}}, UsageCase{{"kestrun", "run"}},
                      UsageCase{{"kestrun", "Run", "x"}}, UsageCase{{"kestrun", "INSTALL", "x"}},
                      UsageCase{{"kestrun", "Stop", "x"}}, UsageCase{{"kestrun", "help", "x"}},
                      UsageCase{{"kestrun", "-h", "x"}}, UsageCase{{"kestrun", "", "x"}},
                      UsageCase{{"kestrun", "runx", "x"}}, UsageCase{{"kestrun", "run ", "x"}}));

TEST(FrontEnd, RunHandsTheNameAndTwoEntryTableToTheDispatcher)
{
    FakePlatform platform;
    EXPECT_EQ(dispatch({"kestrun", "run", "svc", "extra"}), 0);
    EXPECT_STREQ(hosted_service_name, "svc");
    EXPECT_EQ(platform.names(), std::vector<std::string>{"StartServiceCtrlDispatcherA"});
    // The recorded table is one entry for the name and then the null entry by which the dispatcher
    // finds the table's end.
    EXPECT_EQ(platform.args_of("StartServiceCtrlDispatcherA"), "\"svc\",end");
    EXPECT_EQ(platform.out + platform.err, "");
}

TEST(FrontEnd, RunKeeps255CharactersOfALongerName)
{
    FakePlatform platform;
    std::string name(300, 'n');
    // The letters cycle, so a copy starting at the wrong place would differ. Index 254 holds 'u',
    // the last character kept; index 255 would hold 'v' but must be the terminator.
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = (char)('a' + i % 26);
    EXPECT_EQ(dispatch({"kestrun", "run", name}), 0);
    EXPECT_EQ(std::string(hosted_service_name), name.substr(0, 255));
    EXPECT_EQ(hosted_service_name[255], '\0');
}

TEST(FrontEnd, RunOutsideTheServiceManagerReportsTheDispatcherError)
{
    FakePlatform platform;
    platform.fail("StartServiceCtrlDispatcherA", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(dispatch({"kestrun", "run", "svc"}), 1);
    EXPECT_EQ(platform.err, "StartServiceCtrlDispatcher (run is for the service manager): (1063) " +
                                FakePlatform::message_text(1063));
    EXPECT_EQ(platform.out, "");
}

TEST(FrontEnd, ControlVerbsIgnoreWordsAfterTheName)
{
    FakePlatform platform;
    // The service is stopped before the command runs, and stop still reports success.
    platform.service_status.dwCurrentState = SERVICE_STOPPED;
    EXPECT_EQ(dispatch({"kestrun", "stop", "svc", "now", "please"}), 0);
    EXPECT_EQ(platform.out, "svc stopped\n");
    EXPECT_EQ(platform.args_of("OpenServiceA"), "scm,\"svc\",0xf01ff");
}

TEST(FrontEnd, InstallWithNothingAfterTheNameIsInstallsOwnError)
{
    FakePlatform platform;
    // Three words pass the usage check, so install itself refuses them: the exit code is also 2,
    // but the text is its own.
    EXPECT_EQ(dispatch({"kestrun", "install", "svc"}), 2);
    EXPECT_EQ(platform.err, "install: missing -- <program> [args]\n");
}

TEST(SystemError, LineHasTheFormAndTheSystemsText)
{
    FakePlatform platform;
    platform.last_error = 5;
    print_system_error("OpenSCManager");
    EXPECT_EQ(platform.err, "OpenSCManager: (5) " + FakePlatform::message_text(5));
    // 0x1200 is FORMAT_MESSAGE_FROM_SYSTEM with FORMAT_MESSAGE_IGNORE_INSERTS; the latter is
    // needed because no insert arguments are passed, and a text may contain %1.
    EXPECT_EQ(platform.args_of("FormatMessageA"), "0x1200,NULL,5,0,512,NULL");
}

TEST(SystemError, CodeWithoutTextStillEndsTheLine)
{
    FakePlatform platform;
    platform.no_message_texts = true;
    platform.last_error = 1234;
    print_system_error("OpenService");
    // The fallback brings its own newline; in the other case the line ends as the system's text
    // does.
    EXPECT_EQ(platform.err, "OpenService: (1234) unknown error\n");
}

TEST(SystemError, ReportsTheFailedCallsCodeAlthoughHandlesCloseAfterIt)
{
    // Each close after the failed StartService changes the last-error
    // value; the report must still name the start's code.
    FakePlatform platform;
    platform.fail("StartServiceA", ERROR_SERVICE_DISABLED);
    platform.closes_clobber_last_error = true;
    std::vector<std::string> words = {"kestrun", "start", "svc"};
    EXPECT_EQ(dispatch(words), 1);
    EXPECT_EQ(platform.err, "StartService: (1058) " + FakePlatform::message_text(1058));
    // The message is fetched before either handle closes, which is what keeps 1058 in the report.
    EXPECT_EQ(platform.names_among({"StartServiceA", "FormatMessageA", "CloseServiceHandle"}),
              (std::vector<std::string>{"StartServiceA", "FormatMessageA", "CloseServiceHandle", "CloseServiceHandle"}));
    EXPECT_EQ(platform.open_count(), 0u);
}

} // namespace

namespace {

TEST(FrontEnd, TextBeyondAsciiReachesAConsoleAsCharacters)
{
    // "服务 ✓" in UTF-8, the code page the tool's manifest asks for.
    const std::string text = "\xe6\x9c\x8d\xe5\x8a\xa1 \xe2\x9c\x93";
    {
        FakePlatform platform;
        platform.console_streams = true;
        print_to(to_stdout, "installed service %s\n", text.c_str());
        print_to(to_stderr, "%s: plain\n", "ascii");
        EXPECT_EQ(platform.console_out, L"installed service \u670d\u52a1 \u2713\n");
        EXPECT_EQ(platform.out, "");
        // ASCII goes through the C runtime byte for byte, console or not.
        EXPECT_EQ(platform.err, "ascii: plain\n");
        EXPECT_EQ(platform.console_err, L"");
        // One flush and one console write for two prints: the ASCII line took neither. The flush
        // comes first so that text still buffered in the C runtime appears before the direct
        // write.
        EXPECT_EQ(platform.names_among({"fflush", "WriteConsoleW"}),
                  (std::vector<std::string>{"fflush", "WriteConsoleW"}));
        // The count is in UTF-16 units, not bytes: 18 for "installed service ", 4 for the name
        // with its space, 1 for the newline, where the UTF-8 form has 29 bytes.
        EXPECT_EQ(platform.args_of("WriteConsoleW"), "STDOUT,23");
    }
    {
        // Redirected: the bytes as written.
        FakePlatform platform;
        print_to(to_stdout, "installed service %s\n", text.c_str());
        EXPECT_EQ(platform.out, "installed service " + text + "\n");
        EXPECT_EQ(platform.count("WriteConsoleW"), 0);
    }
}

} // namespace
