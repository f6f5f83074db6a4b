// The system tests' limited logs, installed the one way every log test
// needs them.
#include <gtest/gtest.h>

#include "system/harness.h"

std::string log_suffix(int n)
{
    // Any negative n names the live log: -1 gives "", while 0 gives ".0" and 3 gives ".3".
    return n < 0 ? std::string() : "." + std::to_string(n);
}

std::string install_limited(const std::string &name, const std::vector<std::string> &words, DWORD max_bytes,
                            DWORD keep)
{
    std::string log = fresh_dir(name) + "\\program.log";
    // What an earlier run of the same name left: a test's run gets a
    // process id that an earlier one had.
    for (int n = -1; n <= 99; ++n)
        DeleteFileA((log + log_suffix(n)).c_str());
    DeleteFileA((log + ".~").c_str());
    std::vector<std::string> args = {"install", name, "-l", log, "--", fixture_exe()};
    args.insert(args.end(), words.begin(), words.end());
    ProcessResult result = kestrun(args);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    if (max_bytes != 0) {
        EXPECT_TRUE(set_setting_value(name, "LogMaxBytes", REG_DWORD, std::string((const char *)&max_bytes, 4)));
    }
    EXPECT_TRUE(set_setting_value(name, "LogKeep", REG_DWORD, std::string((const char *)&keep, 4)));
    return log;
}
