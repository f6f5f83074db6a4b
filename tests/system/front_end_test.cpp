/*
 * Runs the tool with wrong command lines, and with run outside the service manager, and checks
 * exit code, stdout and stderr.
 */
#include <gtest/gtest.h>

#include "expected_usage.h"
#include "system/harness.h"

namespace {

const std::string &usage = expected_usage;

TEST(SystemFrontEnd, WrongCommandLinesGetTheUsageTextAndExit2)
{
    // No verb, a verb without its name, two verbs in the wrong case, an unknown verb.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"status"}, {"Run", "x"}, {"INSTALL", "x"}, {"help", "x"}}) {
        ProcessResult result = kestrun(args);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(result.out, "");
    }
}

TEST(SystemFrontEnd, RunTypedAtAConsoleReportsTheDispatcherError)
{
    ProcessResult result = kestrun({"run", "x"});
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.out, "");
    const std::string head = "StartServiceCtrlDispatcher (run is for the service manager): (1063) ";
    // Fatal on mismatch, because back() below needs a non-empty string.
    ASSERT_EQ(result.err.substr(0, head.size()), head);
    // Then the system's own sentence, with its own line end.
    EXPECT_GT(result.err.size(), head.size() + 2);
    EXPECT_EQ(result.err.back(), '\n');
    // The first line end is the last character, so the error is one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
}

} // namespace
