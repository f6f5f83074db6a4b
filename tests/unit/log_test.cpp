// The program's environment and the size-limited log, under the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"
#include "log/log_stamp.h"
#include "messages.h"

namespace {

const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";
const std::string log_path = "C:\\logs\\p.log";

void settings(FakePlatform &platform, const std::string &log_file = "")
{
    strcpy(hosted_service_name, "svc");
    platform.registry[key]["Command"] = std::string("prog") + '\0';
    platform.registry[key]["WorkDir"] = std::string("\0", 1);
    platform.registry[key]["LogFile"] = log_file + '\0';
}

void set_value(FakePlatform &platform, const std::string &name, DWORD type, const std::string &bytes)
{
    platform.registry[key][name] = bytes;
    platform.registry_types[key][name] = type;
}

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

std::string qword(ULONGLONG value)
{
    return std::string((const char *)&value, 8);
}

std::string multi_sz(const std::vector<std::string> &strings)
{
    std::string data;
    for (const auto &s : strings)
        data += s + '\0';
    return data + '\0';
}

void run_host()
{
    char name[] = "svc";
    LPSTR argv[] = {name};
    host_service_main(1, argv);
}

DWORD final_code(const FakePlatform &platform)
{
    return platform.reports.empty() ? 0xFFFFFFFF : platform.reports.back().dwServiceSpecificExitCode;
}

TEST(Environment, VariablesAreSetReplacedAndRemovedBeforeTheLaunch)
{
    FakePlatform platform;
    settings(platform);
    set_value(platform, "Environment", REG_MULTI_SZ,
              std::string("PORT=8080\0MODE=two words\0OLD=\0GONE=\0PATHLIKE=%PATH%;x\0\0", 56));
    platform.environment = {{"MODE", "old"}, {"OLD", "x"}};
    ASSERT_EQ(launch_program(), 0);
    // Taken literally; "NAME=" removes NAME, also one that was never set.
    EXPECT_EQ(platform.environment, (std::map<std::string, std::string>{
                                        {"PORT", "8080"}, {"MODE", "two words"}, {"PATHLIKE", "%PATH%;x"}}));
    EXPECT_EQ(platform.names_among({"SetEnvironmentVariableA", "CreateProcessA"}).back(), "CreateProcessA");
    EXPECT_EQ(platform.args_of("SetEnvironmentVariableA", 2), "\"OLD\",NULL");
    // The child inherits the host's environment: no block of its own.
    EXPECT_NE(platform.args_of("CreateProcessA").find(",NULL,NULL"), std::string::npos);
}

TEST(Environment, BadDataIsAFailedLaunchWithCode10AndNothingRuns)
{
    struct Case {
        const char *label;
        DWORD type;
        std::string data;
        bool system_refuses;
    };
    std::vector<Case> cases = {
        {"wrong type", REG_SZ, std::string("A=1\0", 4), false},
        {"no equals sign", REG_MULTI_SZ, std::string("A=1\0JUSTNAME\0\0", 15), false},
        {"empty name", REG_MULTI_SZ, std::string("=C:\\x\0\0", 7), false},
        {"system refuses", REG_MULTI_SZ, std::string("A=1\0\0", 5), true},
        // An empty string is no end of the list: what follows it is not dropped.
        {"empty string in the middle", REG_MULTI_SZ, std::string("A=1\0\0B=2\0\0", 10), false},
        {"empty string first", REG_MULTI_SZ, std::string("\0A=1\0\0", 7), false},
        // One byte past the system's largest environment block, 32767.
        {"too long to read", REG_MULTI_SZ, "A=" + std::string(32764, 'v') + std::string("\0\0", 2), false},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform);
        set_value(platform, "Environment", c.type, c.data);
        if (c.system_refuses)
            platform.fail("SetEnvironmentVariableA", ERROR_INVALID_PARAMETER);
        run_host();
        EXPECT_EQ(final_code(platform), (DWORD)ERROR_BAD_ENVIRONMENT) << c.label;
        EXPECT_EQ(platform.count("CreateProcessA"), 0) << c.label;
        if (!c.system_refuses) {
            EXPECT_EQ(platform.count("SetEnvironmentVariableA"), 0) << c.label; // checked before any is set
        }
        EXPECT_EQ(platform.open_count(), 1u) << c.label; // the stop event
    }
}

TEST(Environment, ListEndsAtTheEndOfItsData)
{
    struct Case {
        const char *label;
        std::string data;
        std::map<std::string, std::string> set;
        std::string earlier = ""; // the list of a launch before, in the same process
    };
    std::string largest = "A=" + std::string(32763, 'v') + std::string("\0\0", 2); // 32767 bytes
    std::vector<Case> cases = {
        {"as the system stores it", std::string("A=1\0B=2\0\0", 9), {{"A", "1"}, {"B", "2"}}},
        {"without its last NUL", std::string("A=1\0B=2\0", 8), {{"A", "1"}, {"B", "2"}}},
        {"without any NUL", std::string("A=1\0B=2", 7), {{"A", "1"}, {"B", "2"}}},
        {"with NULs to spare at the end", std::string("A=1\0\0\0\0", 7), {{"A", "1"}}},
        {"empty", std::string("\0", 1), {}},
        {"the largest block", largest, {{"A", std::string(32763, 'v')}}},
        // Nothing of a longer list read before shows past this one's end.
        {"without any NUL, after a longer list", std::string("B=2", 3), {{"B", "2"}},
         std::string("A=1111111111\0\0", 14)},
    };
    for (const auto &c : cases) {
        if (!c.earlier.empty()) {
            FakePlatform platform;
            settings(platform);
            set_value(platform, "Environment", REG_MULTI_SZ, c.earlier);
            ASSERT_EQ(launch_program(), 0) << c.label;
            reset_host_state();
        }
        FakePlatform platform;
        settings(platform);
        set_value(platform, "Environment", REG_MULTI_SZ, c.data);
        ASSERT_EQ(launch_program(), 0) << c.label;
        EXPECT_EQ(platform.environment, c.set) << c.label;
    }
}

TEST(Environment, ExpandedOnRequestInListOrderAgainstTheEnvironmentAsSet)
{
    const std::string list = multi_sz({"PATH=C:\\tools;%PATH%", "B=%A%\\b", "A=C:\\app", "C=%A%\\c", "X=1", "X=%X%2",
                                       "LONE=100% sure", "U=%NO_SUCH%", "GONE=", "AFTER=%GONE%"});
    const std::map<std::string, std::string> literal = {
        {"PATH", "C:\\tools;%PATH%"}, {"B", "%A%\\b"}, {"A", "C:\\app"}, {"C", "%A%\\c"},
        {"X", "%X%2"}, {"LONE", "100% sure"}, {"U", "%NO_SUCH%"}, {"AFTER", "%GONE%"}};
    struct Case {
        const char *label;
        std::string expand; // EnvironmentExpand's REG_DWORD data; empty: absent
        std::map<std::string, std::string> set;
    };
    std::vector<Case> cases = {
        {"expanded",
         dword(1),
         {{"PATH", "C:\\tools;C:\\win"},
          {"B", "%A%\\b"}, // before A was set
          {"A", "C:\\app"},
          {"C", "C:\\app\\c"},
          {"X", "12"},
          {"LONE", "100% sure"},
          {"U", "%NO_SUCH%"},
          {"AFTER", "%GONE%"}}}, // removed before
        {"literal with 0", dword(0), literal},
        {"literal when absent", "", literal},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform);
        set_value(platform, "Environment", REG_MULTI_SZ, list);
        if (!c.expand.empty())
            set_value(platform, "EnvironmentExpand", REG_DWORD, c.expand);
        platform.environment = {{"PATH", "C:\\win"}, {"GONE", "was here"}};
        ASSERT_EQ(launch_program(), 0) << c.label;
        EXPECT_EQ(platform.environment, c.set) << c.label;
        // Each value but the empty one, in the order of the list.
        EXPECT_EQ(platform.count("ExpandEnvironmentStringsA"), c.expand == dword(1) ? 9 : 0) << c.label;
    }
}

TEST(Environment, ExpansionPastTheBoundOrRefusedFailsWithCode10AndBadExpandWith13)
{
    const std::string second = "SECOND=another value";
    const std::string list = multi_sz({"FIRST=%F%x", second});
    // The length of F that makes the expanded list 32767 bytes, its NULs
    // included: the whole system's largest environment block.
    const size_t room = 32767 - 1 - (second.size() + 1) - (strlen("FIRST=x") + 1);
    struct Case {
        const char *label;
        std::function<void(FakePlatform &)> arrange;
        DWORD code; // 0: the program runs
    };
    std::vector<Case> cases = {
        {"expanded to the largest block",
         [&](FakePlatform &platform) { platform.environment["F"] = std::string(room, 'f'); }, 0},
        {"one byte past it once expanded",
         [&](FakePlatform &platform) { platform.environment["F"] = std::string(room + 1, 'f'); },
         ERROR_BAD_ENVIRONMENT},
        {"past what the expansion takes",
         [](FakePlatform &platform) { platform.environment["F"] = std::string(40000, 'f'); }, ERROR_BAD_ENVIRONMENT},
        {"refused by the system",
         [](FakePlatform &platform) { platform.fail("ExpandEnvironmentStringsA", ERROR_NOT_ENOUGH_MEMORY); },
         ERROR_BAD_ENVIRONMENT},
        {"EnvironmentExpand 2",
         [](FakePlatform &platform) { set_value(platform, "EnvironmentExpand", REG_DWORD, dword(2)); },
         ERROR_INVALID_DATA},
        {"EnvironmentExpand as text",
         [](FakePlatform &platform) { set_value(platform, "EnvironmentExpand", REG_SZ, std::string("1\0", 2)); },
         ERROR_INVALID_DATA},
        {"EnvironmentExpand as qword",
         [](FakePlatform &platform) { set_value(platform, "EnvironmentExpand", REG_QWORD, qword(1)); },
         ERROR_INVALID_DATA},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform);
        set_value(platform, "Environment", REG_MULTI_SZ, list);
        set_value(platform, "EnvironmentExpand", REG_DWORD, dword(1));
        c.arrange(platform);
        run_host();
        EXPECT_EQ(platform.count("CreateProcessA"), c.code == 0 ? 1 : 0) << c.label;
        if (c.code == 0) {
            EXPECT_EQ(platform.environment["FIRST"], std::string(room, 'f') + "x") << c.label;
            continue;
        }
        EXPECT_EQ(final_code(platform), c.code) << c.label;
        EXPECT_EQ(platform.open_count(), 1u) << c.label; // the stop event
        if (c.code == ERROR_INVALID_DATA) {
            EXPECT_EQ(platform.count("SetEnvironmentVariableA"), 0) << c.label; // found before any is set
        }
    }
}

TEST(Log, LimitsAreReadAndCheckedWithCode13)
{
    struct Case {
        const char *label;
        std::vector<std::tuple<std::string, DWORD, std::string>> values;
        bool launches;
        bool through_pipe = true; // when it launches
    };
    std::vector<Case> cases = {
        {"qword", {{"LogMaxBytes", REG_QWORD, qword(1 << 20)}}, true},
        {"dword at the least", {{"LogMaxBytes", REG_DWORD, dword(4096)}}, true},
        {"below the least", {{"LogMaxBytes", REG_DWORD, dword(4095)}}, false},
        {"zero", {{"LogMaxBytes", REG_QWORD, qword(0)}}, false},
        {"text", {{"LogMaxBytes", REG_SZ, std::string("1000000\0", 8)}}, false},
        {"dword-sized binary", {{"LogMaxBytes", REG_BINARY, dword(8192)}}, false},
        {"keep 0 and 99", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogKeep", REG_DWORD, dword(99)}}, true},
        {"keep 100", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogKeep", REG_DWORD, dword(100)}}, false},
        {"keep as text", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogKeep", REG_SZ, std::string("3\0", 2)}}, false},
        {"period alone, least", {{"LogRotateSeconds", REG_DWORD, dword(60)}}, true},
        {"period alone, most", {{"LogRotateSeconds", REG_DWORD, dword(31536000)}}, true},
        {"period below the least", {{"LogRotateSeconds", REG_DWORD, dword(59)}}, false},
        {"period above the most", {{"LogRotateSeconds", REG_DWORD, dword(31536001)}}, false},
        {"period as qword", {{"LogRotateSeconds", REG_QWORD, qword(3600)}}, false},
        {"period with a size", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogRotateSeconds", REG_DWORD, dword(60)}},
         true},
        {"stamps alone", {{"LogTimestamps", REG_DWORD, dword(1)}}, true},
        {"stamps 0: the program writes to the log itself", {{"LogTimestamps", REG_DWORD, dword(0)}}, true, false},
        {"stamps 0 with a size", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogTimestamps", REG_DWORD, dword(0)}},
         true},
        {"stamps 2", {{"LogTimestamps", REG_DWORD, dword(2)}}, false},
        {"stamps as text", {{"LogTimestamps", REG_SZ, std::string("1\0", 2)}}, false},
        {"stamps as qword", {{"LogTimestamps", REG_QWORD, qword(1)}}, false},
        {"stamps as a byte", {{"LogTimestamps", REG_BINARY, std::string("\1", 1)}}, false},
        {"dated names",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_SZ, std::string("dated\0", 6)}}, true},
        {"numbered names, stored without a NUL",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_SZ, "numbered"}}, true},
        {"names of another case",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_SZ, std::string("Dated\0", 6)}}, false},
        {"names with more after them",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_SZ, std::string("dated\0x\0", 8)}}, false},
        {"names too long to read",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_SZ, std::string("numberedx\0", 10)}},
         false},
        {"names as an expandable string",
         {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_EXPAND_SZ, std::string("dated\0", 6)}},
         false},
        {"names as a number", {{"LogMaxBytes", REG_DWORD, dword(8192)}, {"LogArchiveNames", REG_DWORD, dword(1)}},
         false},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        for (const auto &[name, type, data] : c.values)
            set_value(platform, name, type, data);
        run_host();
        EXPECT_EQ(platform.count("CreateProcessA"), c.launches ? 1 : 0) << c.label;
        EXPECT_EQ(final_code(platform), c.launches ? 1u : (DWORD)ERROR_INVALID_DATA) << c.label;
        EXPECT_EQ(platform.count("CreatePipe"), c.launches && c.through_pipe ? 1 : 0) << c.label;
        if (c.launches && !c.through_pipe) {
            // The child's own, inheritable handle on the log.
            EXPECT_EQ(platform.args_of("CreateFileA"), "\"" + log_path + "\",0x4,0x1,{24,NULL,1},4,0x80,NULL")
                << c.label;
        }
        EXPECT_EQ(platform.open_count(), 1u) << c.label;
    }
}

// Numbered lines "<n>\n" from `first`, about `bytes` in all, in chunks
// of `chunk` bytes: what the program wrote.
std::string numbered_lines(int first, size_t bytes)
{
    std::string text;
    for (int n = first; text.size() < bytes; ++n)
        text += "line " + std::to_string(n) + "\n";
    return text;
}

// Lines of 64 bytes, "line <n>\n" with n in 58 digits, at least `bytes` in
// all: whole lines fill a limit that is a multiple of 64 exactly.
std::string fixed_lines(size_t bytes)
{
    std::string text;
    for (int n = 1; text.size() < bytes; ++n)
        text += fmt("line %058d\n", n);
    return text;
}

void feed(FakePlatform &platform, const std::string &text, size_t chunk)
{
    for (size_t at = 0; at < text.size(); at += chunk)
        platform.pipe_chunks.push_back(text.substr(at, chunk));
}

TEST(Log, RotationKeepsTheNewestFilesWithinTheLimitAndLosesNothing)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(3));
    std::string written = numbered_lines(1, 40000);
    feed(platform, written, 1000);
    feed(platform, std::string(9000, 'b'), 9000); // one piece larger than a whole file
    written += std::string(9000, 'b');
    run_host();
    ASSERT_EQ(final_code(platform), 1u);
    // The log and exactly three older ones, none over the limit.
    std::vector<std::string> files;
    for (const auto &[name, data] : platform.disk) {
        files.push_back(name);
        EXPECT_LE(data.size(), 4096u) << name;
    }
    EXPECT_EQ(files, (std::vector<std::string>{log_path, log_path + ".1", log_path + ".2", log_path + ".3"}));
    std::string kept = platform.disk[log_path + ".3"] + platform.disk[log_path + ".2"] +
                       platform.disk[log_path + ".1"] + platform.disk[log_path];
    ASSERT_LE(kept.size(), written.size());
    EXPECT_EQ(kept, written.substr(written.size() - kept.size())); // the tail, byte for byte
    // The lines' last archive ends with a whole line; the
    // line of 9000 bytes, longer than the limit, begins a file of its own
    // and is cut at the limit.
    EXPECT_EQ(platform.disk[log_path + ".3"].back(), '\n');
    EXPECT_EQ(platform.disk[log_path + ".2"], std::string(4096, 'b'));
    EXPECT_EQ(platform.disk[log_path + ".1"], std::string(4096, 'b'));
    EXPECT_EQ(platform.disk[log_path], std::string(9000 - 2 * 4096, 'b'));
    // Numbered archives: no beginning is kept for a log without a period,
    // and the directory is never searched.
    EXPECT_EQ(platform.registry[key].count("LogBegun"), 0u);
    EXPECT_EQ(platform.count("FindFirstFileA"), 0);
    EXPECT_EQ(platform.args_of("CreateThread"), fmt("%lu", (unsigned long)STACK_SIZE_PARAM_IS_A_RESERVATION));
    // Child's output is the pipe's write end; the host keeps the read end.
    EXPECT_EQ(platform.args_of("CreatePipe"), "inherit,1048576");
    EXPECT_EQ(FakePlatform::handle_name(platform.created_process.startup.hStdOutput),
              FakePlatform::handle_name(platform.created_process.startup.hStdError));
    EXPECT_EQ(platform.args_of("SetHandleInformation"),
              FakePlatform::handle_name(platform.pipe_read) + ",1,0");
    // The thread, the pipe and the log are closed before the final report.
    EXPECT_EQ(platform.open_count(), 1u);
    EXPECT_EQ(platform.names_among({"WriteFile", "SetServiceStatus"}).back(), "SetServiceStatus");
}

TEST(Log, LogOverTheLimitAtTheStartIsRenamedAsideFirst)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    platform.disk[log_path] = std::string(5000, 'o');
    platform.disk[log_path + ".5"] = "oldest";
    platform.disk[log_path + ".4"] = "older";
    feed(platform, "new\n", 4);
    run_host();
    EXPECT_EQ(platform.disk[log_path + ".1"], std::string(5000, 'o'));
    EXPECT_EQ(platform.disk[log_path], "new\n");
    // The first free name took it: nothing else moved, nothing went.
    EXPECT_EQ(platform.disk[log_path + ".5"], "oldest");
    EXPECT_EQ(platform.disk[log_path + ".4"], "older");
    EXPECT_EQ(platform.disk.size(), 4u);
    // Renamed by the pump's thread, before it wrote the program's output.
    EXPECT_EQ(platform.names_among({"SetFileInformationByHandle", "WriteFile"}).front(), "SetFileInformationByHandle");
}

// The rotation's steps, each failing in turn, at a start with a log over
// its limit and three archives: either a new archive is made, and only the
// oldest goes, or nothing archived changes and the log keeps growing. A
// shift refused once leaves the new archive in <log>.0, settled at the next
// try, before the pump ends.
TEST(Log, EachFailingStepOfARotationCostsNoArchive)
{
    struct Case {
        const char *what;
        std::function<void(FakePlatform &)> script;
        std::map<std::string, std::string> files; // suffix -> content, after the run
        bool reported;                            // event 7
    };
    const std::string old(5000, 'o');
    std::vector<Case> cases = {
        {"nothing fails", [](FakePlatform &) {},
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, false},
        {"a reader refuses the rename: copied and emptied",
         // It refuses the rename's second try too, which follows the guard's
         // open.
         [](FakePlatform &p) { p.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2); },
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, false},
        {"no rename, and the copy cannot be made",
         [](FakePlatform &p) {
             p.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2);
             // The log and its guard, then twice the rename's handle and the guard.
             p.pass("CreateFileA", 6);
             p.fail("CreateFileA", ERROR_DISK_FULL);
         },
         {{"", old + "new\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}}, true},
        {"no rename, and the copy cannot be read",
         [](FakePlatform &p) {
             p.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2);
             p.pass("ReadFile", 2); // the look for the old log's last line feed, in two pieces
             p.fail("ReadFile", ERROR_LOCK_VIOLATION);
         },
         {{"", old + "new\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}}, true},
        {"no rename, and the copy cannot be written",
         [](FakePlatform &p) {
             p.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2);
             p.fail("WriteFile", ERROR_DISK_FULL);
         },
         {{"", old + "new\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}}, true},
        {"no rename, and the log cannot be emptied (a reader mapped it)",
         [](FakePlatform &p) {
             p.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2);
             p.fail("SetEndOfFile", ERROR_USER_MAPPED_FILE);
         },
         {{"", old + "new\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}}, true},
        // A fresh log that the system refuses is a refused rotation too
        // (event 7), though the archive was made.
        {"renamed, and the fresh log opens only at the next write",
         [](FakePlatform &p) {
             p.pass("CreateFileA", 3); // the log and its guard, the rename's handle
             p.fail("CreateFileA", ERROR_ACCESS_DENIED);
         },
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, true},
        {"renamed, and no fresh log opens: the renamed file takes the output",
         [](FakePlatform &p) {
             p.pass("CreateFileA", 3); // the log and its guard, the rename's handle
             // The fresh log's guard and the log, at the rotation and again at the write.
             p.fail("CreateFileA", ERROR_ACCESS_DENIED, 4);
         },
         {{".1", old + "new\n"}, {".2", "a1"}, {".3", "a2"}}, true},
        {"renamed, and the oldest cannot give way (a reader holds .3 or .2)",
         [](FakePlatform &p) { p.fail("MoveFileExA", ERROR_SHARING_VIOLATION); },
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, false},
        {"renamed, and .1 cannot move up (a reader holds it)",
         [](FakePlatform &p) {
             p.pass("MoveFileExA", 1);
             p.fail("MoveFileExA", ERROR_SHARING_VIOLATION);
         },
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, false},
        {"renamed, shifted, and the new archive cannot take .1",
         [](FakePlatform &p) {
             p.pass("MoveFileExA", 2);
             p.fail("MoveFileExA", ERROR_ACCESS_DENIED);
         },
         {{"", "new\n"}, {".1", old}, {".2", "a1"}, {".3", "a2"}}, false},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        set_value(platform, "LogKeep", REG_DWORD, dword(3));
        platform.disk[log_path] = old;
        platform.disk[log_path + ".1"] = "a1";
        platform.disk[log_path + ".2"] = "a2";
        platform.disk[log_path + ".3"] = "a3";
        c.script(platform);
        feed(platform, "new\n", 4);
        run_host();
        EXPECT_EQ(final_code(platform), 1u) << c.what;
        std::map<std::string, std::string> files;
        for (const auto &[name, data] : platform.disk)
            files[name.substr(log_path.size())] = data;
        EXPECT_EQ(files, c.files) << c.what;
        int failures = 0;
        for (const auto &event : platform.events)
            failures += event.id == MSG_ROTATION_FAILED;
        EXPECT_EQ(failures, c.reported ? 1 : 0) << c.what;
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

// A log of 4 KiB that keeps two archives, the newest of which is there
// already.
void two_archives_kept(FakePlatform &platform)
{
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(2));
    platform.disk[log_path + ".1"] = "a1\n";
}

// A new archive waits in <log>.0 while a reader holds an older one: the
// live log grows on past its limit, nothing is lost and no archive goes.
// Once the reader lets go (here after two refusals), <log>.0 settles at the
// next try and the log rotates at once: the files are the newest part of
// what was written, in order, with no <log>.0 left. A reader that lets go
// a moment after the output's end (20 ms) still sees <log>.0 settle before
// the run ends.
TEST(Log, HeldArchiveStopsRotationsUntilItIsLetGo)
{
    enum Reader { held, let_go, let_go_after_the_end };
    for (Reader reader : {held, let_go, let_go_after_the_end}) {
        FakePlatform platform;
        two_archives_kept(platform);
        platform.disk[log_path + ".2"] = "a2\n";
        if (reader == let_go) {
            platform.pass("MoveFileExA", 1);                         // the live log becomes .0
            platform.fail("MoveFileExA", ERROR_SHARING_VIOLATION, 2); // .1 to .2, twice
        } else {
            platform.held_files.insert(log_path + ".1"); // neither moved nor replaced
        }
        if (reader == let_go_after_the_end)
            platform.at_time(platform.now_ms + 20, [&] { platform.held_files.clear(); });
        std::string written = numbered_lines(1, reader == let_go_after_the_end ? 4096 + 100 : 4096 * 4);
        feed(platform, written, 512);
        run_host();
        std::string kept;
        for (const char *suffix : {".2", ".1", ".0", ""})
            kept += platform.disk.count(log_path + suffix) ? platform.disk[log_path + suffix] : "";
        if (reader == held) {
            EXPECT_EQ(platform.disk[log_path + ".1"], "a1\n");
            EXPECT_EQ(platform.disk[log_path + ".2"], "a2\n");
            EXPECT_EQ(platform.disk[log_path + ".0"] + platform.disk[log_path], written);
            EXPECT_LE(platform.disk[log_path + ".0"].size(), 4096u);
            EXPECT_EQ(kept, "a2\na1\n" + written);
        } else if (reader == let_go) {
            EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
            EXPECT_EQ(kept, written.substr(written.size() - kept.size()));
            EXPECT_GE(kept.size(), 2 * 4096u);
            EXPECT_LE(platform.disk[log_path].size(), 4096u);
        } else {
            EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
            EXPECT_EQ(kept, "a1\n" + written);
        }
    }
}

// While the program writes nothing, a new archive that waits is tried
// again, and the log, grown past its limit meanwhile, rotated once it has
// settled: the archive that rotation makes, refused its place once, is
// tried again there too, not left waiting for the program's next write.
TEST(Log, WhileTheProgramIsQuietEachWaitingArchiveIsTriedAgain)
{
    FakePlatform platform;
    two_archives_kept(platform);
    platform.disk[log_path + ".2"] = "a2\n";
    platform.held_files.insert(log_path + ".1");
    const std::string written = numbered_lines(1, 4096 * 2 + 1000);
    feed(platform, written, 512);
    platform.pipe_open = true;
    platform.step_threads = true;
    bool waited_at_the_read = false;
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        platform.run_thread_until({"Sleep"}); // the program is quiet, <log>.0 waits
        platform.held_files.clear();
        platform.pass("MoveFileExA", 2); // .0 settles, the log rotates,
        platform.fail("MoveFileExA", ERROR_SHARING_VIOLATION, 1); // and the new .0 is refused once
        while (platform.run_thread_until({"ReadFile"}) && platform.calls.back().args.rfind("pipe-read", 0) != 0) {
        }
        waited_at_the_read = true;
        EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
        platform.pipe_open = false;
        return WAIT_OBJECT_0 + 1; // the program has ended
    };
    run_host();
    EXPECT_TRUE(waited_at_the_read);
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
    std::string kept;
    for (const char *suffix : {".2", ".1", ""})
        kept += platform.disk.count(log_path + suffix) ? platform.disk[log_path + suffix] : "";
    EXPECT_TRUE(kept == written.substr(written.size() - kept.size()));
}

// The archive that writing goes on in while no fresh log opens is not the
// live log: a waiting archive that settles while the program is quiet
// leaves it as it is, grown past its limit, rather than rotate it.
TEST(Log, WhileNoFreshLogOpensTheArchiveWrittenIsNotRotated)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(2));
    platform.disk[log_path + ".1"] = "a1\n";
    platform.held_files.insert(log_path + ".1");
    const std::string written = numbered_lines(1, 4096 * 2 + 1000);
    feed(platform, written, 512);
    // The fresh log is refused while the renamed log waits in <log>.0.
    platform.inject = [&](const std::string &name) -> DWORD {
        return name == "CreateFileA" && platform.disk.count(log_path + ".0") != 0 && platform.disk.count(log_path) == 0
                   ? ERROR_ACCESS_DENIED
                   : 0;
    };
    platform.pipe_open = true;
    platform.step_threads = true;
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        platform.run_thread_until({"Sleep"}); // the program is quiet, <log>.0 waits
        platform.held_files.clear();
        while (platform.run_thread_until({"ReadFile"}) && platform.calls.back().args.rfind("pipe-read", 0) != 0) {
        }
        platform.pipe_open = false;
        return WAIT_OBJECT_0 + 1; // the program has ended
    };
    run_host();
    platform.inject = nullptr;
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
    EXPECT_EQ(platform.disk.count(log_path + ".~"), 0u);
    EXPECT_TRUE(platform.disk[log_path + ".1"] == written) << platform.disk[log_path + ".1"].size();
    EXPECT_EQ(platform.disk[log_path + ".2"], "a1\n");
}

// A new archive that waits as <log>.0 for a reader of an older one, and
// that an operator deletes meanwhile (an archive has no guard): once the
// reader lets go nothing waits any more, and the live log is rotated again
// rather than growing on for the rest of the run.
TEST(Log, WaitingArchiveDeletedByAnOperatorStopsNoRotation)
{
    FakePlatform platform;
    two_archives_kept(platform);
    HANDLE reader = nullptr;
    ASSERT_EQ(platform.open_reader(log_path + ".1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &reader), 0u);
    platform.at_call("ReadFile", 12, [&] {
        EXPECT_EQ(platform.disk.count(log_path + ".0"), 1u);
        EXPECT_EQ(platform.other_delete(log_path + ".0"), 0u);
        platform.close_reader(reader);
    });
    feed(platform, numbered_lines(1, 4096 * 4), 512);
    run_host();
    for (const auto &[name, data] : platform.disk) {
        if (name != log_path + ".1") { // the one that took the log grown while .1 was held
            EXPECT_LE(data.size(), 4096u) << name;
        }
    }
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
}

TEST(Log, KeepZeroEmptiesTheLogThroughItsOwnHandle)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(0));
    std::string written = numbered_lines(1, 10000);
    feed(platform, written, 1000);
    run_host();
    EXPECT_EQ(platform.count("DeleteFileA"), 0);
    EXPECT_EQ(platform.count("MoveFileExA"), 0);
    EXPECT_EQ(platform.count("SetEndOfFile"), 2);
    EXPECT_EQ(platform.disk.size(), 1u);
    // Emptied at the end of its last whole line: what it keeps begins a line.
    const std::string &kept = platform.disk[log_path];
    EXPECT_LE(kept.size(), 4096u);
    EXPECT_EQ(kept.compare(0, 5, "line "), 0);
    EXPECT_EQ(kept, written.substr(written.size() - kept.size()));
    EXPECT_GE(kept.size() + 2 * 4096u, written.size()); // each emptying took at most a whole file
    // The guard first, by the open that may create the file, which writes
    // and does not share delete; then the one handle the log was ever
    // written through, which shares all.
    EXPECT_EQ(platform.count("CreateFileA"), 2);
    EXPECT_EQ(platform.args_of("CreateFileA", 0), "\"" + log_path + "\",0xc0000000,0x3,NULL,4,0x80,NULL");
    EXPECT_EQ(platform.args_of("CreateFileA", 1), "\"" + log_path + "\",0xc0000000,0x7,NULL,3,0x80,NULL");
}

// A limit near 2^64 saturates; an age rotation that fails is tried again a
// period later and moves the size limit nowhere.
TEST(Log, FailedAgeRotationLeavesTheSizeLimitWhereItWas)
{
    for (ULONGLONG max_bytes : {8192ull, ~0ull - 100}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_QWORD, qword(max_bytes));
        set_value(platform, "LogRotateSeconds", REG_DWORD, dword(60));
        set_value(platform, "LogKeep", REG_DWORD, dword(3));
        // A reader that shares read and write refuses the rename and its
        // second try.
        platform.fail("SetFileInformationByHandle", ERROR_SHARING_VIOLATION, 2);
        platform.fail("SetEndOfFile", ERROR_USER_MAPPED_FILE); // the age rotation fails
        std::vector<std::pair<ULONGLONG, std::string>> chunks = {
            {0, std::string(3000, 'a')}, {61000, std::string(3000, 'b')}, {1000, std::string(3000, 'c')},
            {1000, std::string(3000, 'd')}};
        for (const auto &[delay, text] : chunks) {
            platform.pipe_delays.push_back(delay);
            platform.pipe_chunks.push_back(text);
        }
        run_host();
        // One try at the period (the rename refused twice, then the copy's
        // rename into place and, as the log cannot be cut, its delete, both
        // through the copy's own handle), then none until the size limit,
        // which is where it was: at 8192, not a limit past the failed try
        // (its rename, then <log>.0 to <log>.1). Without that rotation the
        // log whose rename was refused (perhaps by another's delete under
        // way) is renamed aside as the run ends and taken into a fresh log,
        // the spare then deleted. Output without line feeds is cut at the
        // limit.
        EXPECT_EQ(platform.count("SetFileInformationByHandle"), max_bytes == 8192 ? 5 : 6) << max_bytes;
        EXPECT_EQ(platform.count("MoveFileExA"), max_bytes == 8192 ? 1 : 0) << max_bytes;
        if (max_bytes == 8192) {
            EXPECT_EQ(platform.disk[log_path + ".1"], std::string(3000, 'a') + std::string(3000, 'b') +
                                                          std::string(2192, 'c'));
            EXPECT_EQ(platform.disk[log_path], std::string(808, 'c') + std::string(3000, 'd'));
        } else {
            EXPECT_EQ(platform.disk[log_path].size(), 12000u);
            EXPECT_EQ(platform.disk.size(), 1u);
        }
    }
}

TEST(Log, LimitedLogPathNeedsRoomForItsArchivesNames)
{
    struct Case {
        size_t length;
        bool limited;
        bool dated; // ".YYYYMMDD-HHMMSS.mmm" needs 20 bytes
        bool launches;
    };
    for (const Case &c : std::vector<Case>{{256, true, false, true},
                                           {257, true, false, false},
                                           {259, false, false, true},
                                           {239, true, true, true},
                                           {240, true, true, false},
                                           {259, false, true, true}}) {
        FakePlatform platform;
        std::string path = "C:\\" + std::string(c.length - 7, 'l') + ".log";
        ASSERT_EQ(path.size(), c.length);
        settings(platform, path);
        if (c.limited)
            set_value(platform, "LogRotateSeconds", REG_DWORD, dword(60));
        if (c.dated)
            set_value(platform, "LogArchiveNames", REG_SZ, std::string("dated\0", 6));
        run_host();
        EXPECT_EQ(platform.count("CreateProcessA"), c.launches ? 1 : 0) << c.length;
        EXPECT_EQ(final_code(platform), c.launches ? 1u : (DWORD)ERROR_INVALID_DATA) << c.length;
        if (!c.launches) {
            ASSERT_FALSE(platform.events.empty());
            EXPECT_EQ(platform.events.back().id, MSG_LAUNCH_FAILED);
            EXPECT_EQ(platform.events.back().strings[1], "log path");
            EXPECT_EQ(platform.count("CreateFileA"), 0);
        }
    }
}

// The period counts from when the log was begun, also in an earlier run,
// and across a reboot (a tick count that began again); a log whose
// beginning is not known counts from the start of the run. The next run
// starts 30 s into the first one's period of 60 s.
TEST(Log, PeriodGoesOnFromTheLogsBeginningInAnEarlierRun)
{
    enum Between { kept, record_lost, record_of_another_type };
    struct Case {
        const char *what;
        Between between;
        std::deque<ULONGLONG> delays; // of "b" and "c" in the next run
        const char *archive;          // NULL: none
        const char *live;
    };
    const Case cases[] = {
        {"kept: the first write past the period rotates", kept, {31000, 1000}, "a", "bc"},
        {"kept: a write at 40 s stays, the one at 61 s rotates", kept, {10000, 21000}, "ab", "c"},
        {"lost: counts from this run", record_lost, {31000, 1000}, nullptr, "abc"},
        {"of another type: counts from this run", record_of_another_type, {31000, 1000}, nullptr, "abc"},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogRotateSeconds", REG_DWORD, dword(60));
        set_value(platform, "LogKeep", REG_DWORD, dword(3));
        platform.pipe_chunks.push_back("a");
        run_host();
        ASSERT_EQ(platform.registry[key].count("LogBegun"), 1u);
        // 30 s later, after a reboot: the tick count is small again.
        platform.utc_at_zero += (platform.now_ms + 30000 - 5000) * 10000;
        platform.now_ms = 5000;
        if (c.between == record_lost)
            platform.registry[key].erase("LogBegun");
        if (c.between == record_of_another_type)
            platform.registry_types[key]["LogBegun"] = REG_BINARY;
        platform.pipe_delays = c.delays;
        platform.pipe_chunks = {"b", "c"};
        run_host();
        if (c.archive != nullptr)
            EXPECT_EQ(platform.disk[log_path + ".1"], c.archive) << c.what;
        else
            EXPECT_EQ(platform.disk.count(log_path + ".1"), 0u) << c.what;
        EXPECT_EQ(platform.disk[log_path], c.live) << c.what;
    }
}

// Readers that share read only (`type`) and hold the log at the start
// refuse the guard's open, which writes. A short read is waited for; readers
// that keep the log past the start's 2 s do not keep the program from
// starting: its output waits in the pipe, and the pump tries again at its
// first write, every 10 ms for as long as the output may wait (a minute, and
// not once the pipe is half full, when the program would have to wait), then
// drops it, reported.
TEST(Log, ReadersThatShareReadOnlyAtTheStartCostNoOutputWhileItMayWait)
{
    const std::string big(10 * 65536, 'x');
    struct Case {
        const char *what;
        int refusals; // of the log's opens, the start's first
        std::string text;
        size_t chunk;
        std::string kept;
        unsigned long slept_ms;
        const char *dropped; // NULL: nothing dropped
    };
    const Case cases[] = {
        {"a moment: opened at the start", 3, "line\n", 5, "line\n", 30, nullptr},
        {"past the start's wait: opened at the first write", 205, "line\n", 5, "line\n", 2040, nullptr},
        {"for ever: dropped after a minute", 100000, "line\n", 5, "", 62000, "5"},
        {"with the pipe half full: the first write dropped after one try", 202, big, 65536, big.substr(65536), 2000,
         "65536"},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_QWORD, qword(1 << 24));
        platform.fail("CreateFileA", ERROR_SHARING_VIOLATION, c.refusals);
        feed(platform, c.text, c.chunk);
        run_host();
        EXPECT_EQ(platform.disk.count(log_path) ? platform.disk[log_path] : "", c.kept) << c.what;
        EXPECT_EQ(platform.slept_ms, c.slept_ms) << c.what;
        EXPECT_EQ(platform.created_process.startup.dwFlags, (DWORD)STARTF_USESTDHANDLES) << c.what;
        std::vector<std::vector<std::string>> failed;
        for (const auto &event : platform.events) {
            EXPECT_NE(event.id, MSG_LOG_NOT_OPENED) << c.what;
            if (event.id == MSG_LOG_WRITE_FAILED)
                failed.push_back(event.strings);
        }
        if (c.dropped == nullptr) {
            EXPECT_TRUE(failed.empty()) << c.what;
        } else {
            EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{
                                  {"svc", log_path, c.dropped, "CreateFile: (32) System text for 32."}}))
                << c.what;
        }
        EXPECT_EQ(platform.open_count(), 1u) << c.what; // the stop event: no guard left by a refused try
    }
}

// Every open that may make the live log, at the start and at each rotation,
// is the guard: it writes, so from the file's first moment a reader that
// shares read only is refused and nothing waits for one at a rotation, and
// it does not share delete. The pump's own handle comes after, on the file
// that is there.
TEST(Log, EveryOpenThatMayMakeTheLiveLogIsTheGuardAndWrites)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    std::string written = numbered_lines(1, 20000);
    feed(platform, written, 1000);
    run_host();
    int guards = 0, writers = 0, renames = 0;
    for (const auto &call : platform.calls) {
        if (call.name != "CreateFileA" || call.args.rfind("\"" + log_path + "\",", 0) != 0)
            continue;
        if (call.args.find(",4,0x80,") != std::string::npos) {
            ++guards;
            EXPECT_EQ(call.args, "\"" + log_path + "\",0xc0000000,0x3,NULL,4,0x80,NULL");
        } else if (call.args.find(",0x10000,") != std::string::npos) {
            // The rename's own handle: it may delete, and shares no delete.
            ++renames;
            EXPECT_EQ(call.args, "\"" + log_path + "\",0x10000,0x3,NULL,3,0x80,NULL");
        } else {
            ++writers;
            EXPECT_EQ(call.args, "\"" + log_path + "\",0xc0000000,0x7,NULL,3,0x80,NULL");
        }
    }
    EXPECT_EQ(guards, 5); // the start's, and four rotations'
    EXPECT_EQ(writers, guards);
    EXPECT_EQ(renames, 4);
    EXPECT_EQ(platform.slept_ms, 0u);
}

// 6000 bytes in pieces of 1000 through a limit of 4096: one rotation.
// Returns what the program writes.
std::string one_rotation(FakePlatform &platform, FakePlatform::Deletes deletes)
{
    platform.deletes = deletes;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    std::string written = numbered_lines(1, 6000);
    feed(platform, written, 1000);
    return written;
}

// Which reader gets into the live log at each step of the host's, by the
// sharing rules: one that shares read only never (the guard writes from the
// file's first open), one that shares read and write always but in the
// instant of the host's own rename (its handle, which refuses every other
// delete, shares no delete), one that shares delete too always; an
// operator's delete only in the moment the host lets go of the guard for
// its own rename, before that rename's handle is open, after which the output goes on in a
// fresh live log, whether a deleted file keeps its name until its last
// handle closes (Windows before 10 1903: the host lets go of its own first,
// what the file still held kept) or loses it at once. Steps: the host's nth
// call of a function, about to be made.
TEST(Log, WhichReaderGetsInAtEachStepOfTheLiveLog)
{
    const DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    struct Step {
        const char *what;
        const char *call;
        int nth;
    };
    const Step steps[] = {
        {"between the start's guard and the pump's own open", "CreateFileA", 2},
        {"as the first piece is written", "WriteFile", 1},
        {"with the guard let go, before the rotation's rename", "CreateFileA", 3},
        {"with the rename's own handle open", "SetFileInformationByHandle", 1},
        {"before the fresh log's guard: there is no live log", "CreateFileA", 4},
        {"between the fresh log's guard and the pump's own open", "CreateFileA", 5},
        {"as the archive takes its place", "MoveFileExA", 1},
    };
    struct Who {
        const char *what;
        DWORD share; // 0: an operator's delete
    };
    const Who whos[] = {{"shares read only", R}, {"shares read and write", R | W}, {"shares all", R | W | D},
                        {"an operator's delete", 0}};
    for (auto deletes : {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix})
    for (const Step &step : steps) {
        for (const Who &who : whos) {
            SCOPED_TRACE(deletes == FakePlatform::Deletes::pending ? "delete pending" : "POSIX delete");
            FakePlatform platform;
            std::string written = one_rotation(platform, deletes);
            DWORD got = 1;
            platform.at_call(step.call, step.nth, [&] {
                if (who.share == 0) {
                    got = platform.other_delete(log_path);
                    return;
                }
                HANDLE reader;
                got = platform.open_reader(log_path, GENERIC_READ, who.share, &reader);
                if (got == 0)
                    platform.close_reader(reader);
            });
            run_host();
            bool no_log = strcmp(step.call, "CreateFileA") == 0 && step.nth == 4;
            bool unguarded = strcmp(step.call, "CreateFileA") == 0 && step.nth == 3;
            // The rename's handle, held for the rename alone, lets in only
            // those that share delete.
            bool renaming = strcmp(step.call, "SetFileInformationByHandle") == 0;
            DWORD expected = no_log           ? (DWORD)ERROR_FILE_NOT_FOUND
                             : who.share == 0 ? (unguarded ? 0 : (DWORD)ERROR_SHARING_VIOLATION)
                             : renaming       ? (who.share == (R | W | D) ? 0 : (DWORD)ERROR_SHARING_VIOLATION)
                             : who.share == R ? (DWORD)ERROR_SHARING_VIOLATION
                                              : 0;
            EXPECT_EQ(got, expected) << step.what << ", " << who.what;
            // Nothing lost or doubled, and no file past the limit; a live log
            // deleted in the moment of the rename leaves its lines to the
            // fresh one and the archive.
            std::string kept = platform.disk[log_path + ".1"] + platform.disk[log_path];
            EXPECT_TRUE(kept == written) << step.what << ", " << who.what;
            EXPECT_LE(platform.disk[log_path + ".1"].size(), 4096u) << step.what << ", " << who.what;
            EXPECT_EQ(platform.open_count(), 1u) << step.what << ", " << who.what;
        }
    }
}

// An operator's delete or rename is the system's open of the file, then a
// call on that handle. One whose open meets the moment the host lets go of
// its guard must act on the live log, never on the archive the host's own
// rename makes of it an instant later: the host's rename refuses to go on
// beside it, and the copy it makes instead waits for the operator's call.
// One that acts at once leaves its file empty, the lines in the archive and
// the fresh log; one that holds its handle past the run leaves the archive
// whole, and the log's bytes stay: the run's end may have moved the file it
// holds aside and its bytes into a fresh log by the log's name, so that its
// deed then finds its file gone, or its rename takes them.
TEST(Log, AnOperatorsDeleteOrRenameOpenedAtTheRotationNeverReachesTheArchive)
{
    const std::string moved = log_path + ".moved";
    for (auto deletes : {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix})
    for (bool rename : {true, false})
    for (bool at_once : {true, false}) {
        SCOPED_TRACE(std::string(deletes == FakePlatform::Deletes::pending ? "delete pending, " : "POSIX delete, ") +
                     (rename ? "rename" : "delete") + (at_once ? ", at once" : ", after the run"));
        FakePlatform platform;
        std::string written = one_rotation(platform, deletes);
        HANDLE operator_handle = INVALID_HANDLE_VALUE;
        DWORD acted = 1;
        auto act = [&] {
            acted = rename ? platform.other_rename_by(operator_handle, moved)
                           : platform.other_delete_by(operator_handle);
            platform.close_reader(operator_handle);
            operator_handle = INVALID_HANDLE_VALUE;
        };
        // The guard let go, the host's rename not yet begun.
        platform.at_call("CreateFileA", 3, [&] {
            ASSERT_EQ(platform.open_reader(log_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           &operator_handle),
                      0u);
            if (at_once)
                platform.at_call("Sleep", platform.count("Sleep") + 1, act);
        });
        run_host();
        if (operator_handle != INVALID_HANDLE_VALUE)
            act();
        if (at_once) {
            EXPECT_EQ(acted, 0u);
        }
        const std::string archive = platform.disk[log_path + ".1"];
        EXPECT_FALSE(archive.empty());
        EXPECT_LE(archive.size(), 4096u);
        EXPECT_EQ(written.compare(0, archive.size(), archive), 0) << "the archive is not the log's first lines";
        if (at_once) {
            EXPECT_TRUE(archive + platform.disk[log_path] == written);
            EXPECT_EQ(platform.disk.count(moved) ? platform.disk[moved] : "", "");
        } else if (rename) {
            EXPECT_TRUE(archive + (platform.disk.count(moved) ? platform.disk[moved] : platform.disk[log_path]) ==
                        written);
        }
        EXPECT_EQ(platform.open_count(), 1u); // the stop event
    }
}

// A stop that comes while the pump copies a log over its limit for a reader
// that refuses the rename (it shares read and write): each chunk of the
// copy counts as progress, so the drain waits on while it moves, within the
// whole stop's bound. A copy that fits in it is finished; a longer one is
// stopped at its next chunk once the bound is spent: its file goes, the live
// log keeps all it held, and what the pump could not take in is counted in
// event 9. The pump's thread runs a chunk at each of the drain's waits.
TEST(Log, ADrainThatMeetsACopyWaitsWhileItMovesAndStopsItCleanly)
{
    for (size_t old_size : {size_t(4 * 65536), size_t(40 * 65536)}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(65536));
        const std::string old = fixed_lines(old_size);
        platform.disk[log_path] = old;
        HANDLE reader;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &reader), 0u);
        feed(platform, "new\n", 4);
        platform.step_threads = true;
        const std::string copy = log_path + ".~";
        bool copying = false;
        platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
            while (platform.run_thread_until({"WriteFile"}) && platform.calls.back().args.rfind(copy, 0) != 0) {
            }
            copying = !platform.thread_ended();
            host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
            return WAIT_OBJECT_0;
        };
        platform.on_thread_wait = [&](DWORD) { platform.run_thread_until({"WriteFile"}); };
        ULONGLONG begin = platform.now_ms;
        run_host();
        ASSERT_TRUE(copying) << old_size;
        EXPECT_LE(platform.now_ms - begin, (ULONGLONG)whole_stop_bound_ms(stop_wait_ms) + 1000) << old_size;
        EXPECT_EQ(platform.disk.count(copy), 0u) << old_size;
        std::vector<std::vector<std::string>> failed;
        for (const auto &event : platform.events)
            if (event.id == MSG_LOG_WRITE_FAILED)
                failed.push_back(event.strings);
        if (old_size == 4 * 65536) {
            EXPECT_TRUE(platform.disk[log_path + ".1"] == old) << old_size;
            EXPECT_EQ(platform.disk[log_path], "new\n") << old_size;
            EXPECT_TRUE(failed.empty()) << old_size;
        } else {
            EXPECT_EQ(platform.disk.count(log_path + ".1"), 0u) << old_size;
            EXPECT_TRUE(platform.disk[log_path] == old) << old_size;
            EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{
                                  {"svc", log_path, "4", "drain: (1460) System text for 1460."}}))
                << old_size;
        }
        platform.close_reader(reader);
    }
}

// A drain that gives up while one read of the pump still holds many
// rotations (a small limit, many archives to shift, a slow disk): the pump
// stops at the next rotation rather than leave the host to end between two
// of its renames, so the archives stay in order without a <log>.0 and a
// gap below it, and the count of event 9 covers what is missing.
TEST(Log, ADrainThatGivesUpInsideAReadOfManyRotationsEndsBetweenThem)
{
    // How many renames the pump makes at each of the drain's waits, so that
    // the drain's bound falls at different steps of a rotation.
    for (int renames : {1, 2, 3, 5}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        set_value(platform, "LogKeep", REG_DWORD, dword(99));
        const std::string written = fixed_lines(256 * 1024);
        feed(platform, written, written.size());
        platform.step_threads = true;
        platform.on_thread_wait = [&](DWORD) {
            for (int i = 0; i < renames; ++i)
                platform.run_thread_until({"MoveFileExA", "SetFileInformationByHandle"});
        };
        run_host();
        EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u) << renames;
        std::string kept;
        for (int n = 99; n >= 1; --n) {
            auto found = platform.disk.find(log_path + "." + std::to_string(n));
            if (found != platform.disk.end())
                kept += found->second;
            else
                EXPECT_TRUE(kept.empty()) << renames << ": a gap at ." << n;
        }
        kept += platform.disk[log_path];
        ASSERT_LT(kept.size(), written.size()) << renames; // the drain gave up
        EXPECT_TRUE(written.compare(0, kept.size(), kept) == 0) << renames;
        unsigned long long counted = 0;
        for (const auto &event : platform.events)
            if (event.id == MSG_LOG_WRITE_FAILED)
                counted = std::stoull(event.strings[2]);
        EXPECT_EQ(counted, written.size() - kept.size()) << renames; // exactly what is missing
    }
}

// A rotation among 99 full archives is a chain of 99 renames, which a
// loaded machine may take seconds over: each rename is the pump moving,
// so a drain that sees renames go on waits for them, within its bound.
TEST(Log, ADrainWaitsForALongChainOfRenamesThatKeepsMoving)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(99));
    for (int n = 1; n <= 99; ++n)
        platform.disk[log_path + "." + std::to_string(n)] = fmt("archive %02d\n", n);
    const std::string written = fixed_lines(6000);
    feed(platform, written, written.size());
    platform.step_threads = true;
    // A rename takes 200 ms: the chain takes some 20 s, within the drain's
    // bound, and longer than the drain waits on a pump that stands still.
    platform.on_thread_wait = [&](DWORD ms) {
        for (DWORD i = 0; i < ms / 200; ++i)
            platform.run_thread_until({"MoveFileExA", "SetFileInformationByHandle"});
    };
    run_host();
    platform.run_thread_to_end();
    for (const auto &event : platform.events)
        EXPECT_NE(event.id, (DWORD)MSG_LOG_WRITE_FAILED) << "the drain gave up on a pump that moved";
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
    EXPECT_EQ(platform.disk[log_path + ".1"] + platform.disk[log_path], written);
    EXPECT_EQ(platform.disk[log_path + ".2"], "archive 01\n");
}

// The program's last write, read from the pipe by the pump just as the
// program ends, before the pump has counted it: the drain must still see
// it, and write it or count it in event 9, never lose it without a word.
TEST(Log, ADrainThatComesJustAfterThePumpsLastReadKeepsOrCountsIt)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    feed(platform, "last words\n", 11);
    platform.step_threads = true;
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        platform.run_thread_until({"ReadFile returns"});
        return WAIT_OBJECT_0 + 1; // the program has ended
    };
    // The pump gets no time until the drain has decided.
    int waits = 0;
    platform.on_thread_wait = [&](DWORD) {
        if (++waits > 1)
            platform.run_thread_to_end();
    };
    run_host();
    platform.run_thread_to_end();
    bool counted = false;
    for (const auto &event : platform.events)
        counted = counted || (event.id == MSG_LOG_WRITE_FAILED && event.strings[2] == "11");
    EXPECT_TRUE(platform.disk[log_path] == "last words\n" || counted) << platform.disk[log_path];
}

// A copy that a host ended in the middle of left <log>.~ behind, empty or
// with part of the log: the next start deletes it (what it held is still in
// the live log), and no archive doubles any of it.
TEST(Log, ACopyLeftByAnEndedHostIsRemovedAndNothingDoubles)
{
    const std::string old = fixed_lines(5000);
    for (size_t part : {size_t(0), size_t(4096)}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        platform.disk[log_path] = old.substr(0, 4096 - 64);
        platform.disk[log_path + ".~"] = old.substr(0, part);
        platform.disk[log_path + ".1"] = "older\n";
        std::string written = fixed_lines(3000);
        feed(platform, written, 1000);
        run_host();
        EXPECT_EQ(platform.disk.count(log_path + ".~"), 0u) << part;
        std::string kept = platform.disk[log_path + ".2"] + platform.disk[log_path + ".1"] + platform.disk[log_path];
        EXPECT_TRUE(kept == "older\n" + old.substr(0, 4096 - 64) + written) << part;
    }
}

TEST(Log, WithoutAThreadOrPipeTheChildRunsWithoutItsLogAndNothingLeaks)
{
    for (const char *refused : {"CreatePipe", "SetHandleInformation", "CreateThread"}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        platform.fail(refused, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_EQ(launch_program(), 0) << refused;
        EXPECT_EQ(platform.created_process.startup.dwFlags, 0u) << refused;
        EXPECT_EQ(platform.open_count(), 2u) << refused; // the child's process handle and its job
    }
}

TEST(Log, FailedLaunchStillEndsTheThreadAndClosesEverything)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    platform.fail("CreateProcessA", ERROR_FILE_NOT_FOUND);
    platform.closes_clobber_last_error = true;
    EXPECT_EQ(launch_program(), -1);
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Log, StopDrainsThePipeBeforeTheFinalReportWithinItsBound)
{
    for (bool hangs : {false, true}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_QWORD, qword(1 << 20));
        feed(platform, "before the stop\n", 100);
        platform.thread_hangs = hangs; // a process outside the job holds the pipe
        platform.on_wait_multiple = [](DWORD, const HANDLE *) {
            host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
            return WAIT_OBJECT_0;
        };
        ULONGLONG begin = platform.now_ms;
        run_host();
        EXPECT_EQ(platform.reports.back().dwCurrentState, (DWORD)SERVICE_STOPPED);
        EXPECT_EQ(platform.disk[log_path], hangs ? "" : "before the stop\n");
        // A pump that stands still is given up after 2 s, and then a second
        // for what it may be handling.
        EXPECT_EQ(platform.now_ms - begin, hangs ? 3000u : 0u);
            // What it leaves is said, with its count.
        std::vector<std::vector<std::string>> failed;
        for (const auto &event : platform.events)
            if (event.id == MSG_LOG_WRITE_FAILED)
                failed.push_back(event.strings);
        if (hangs)
            EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{
                                  {"svc", log_path, "16", "drain: (1460) System text for 1460."}}));
        else
            EXPECT_TRUE(failed.empty());
        // With a hanging thread, its pipe, its log and the log's guard stay
        // with it until the process ends; otherwise only the stop event remains.
        EXPECT_EQ(platform.open_count(), hangs ? 4u : 1u);
    }
}

// Once a stop is under way the output is not held back for a reader: the
// stop keeps to its announced time, and what the log could not take is
// reported with its count.
TEST(Log, AStopDoesNotWaitForReadersThatKeepTheLogFromTheStart)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_QWORD, qword(1 << 24));
    platform.fail("CreateFileA", ERROR_SHARING_VIOLATION, 100000);
    feed(platform, "line\n", 5);
    platform.on_wait_multiple = [](DWORD, const HANDLE *) {
        host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        return WAIT_OBJECT_0;
    };
    ULONGLONG begin = platform.now_ms;
    run_host();
    EXPECT_LT(platform.now_ms - begin, 10000u);
    EXPECT_EQ(platform.reports.back().dwCurrentState, (DWORD)SERVICE_STOPPED);
    std::vector<std::vector<std::string>> failed;
    for (const auto &event : platform.events)
        if (event.id == MSG_LOG_WRITE_FAILED)
            failed.push_back(event.strings);
    EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{
                          {"svc", log_path, "5", "CreateFile: (32) System text for 32."}}));
}

// Rotation by age: the program's chunks, each `delay` virtual ms after
// the one before, into a log with a period of 60 s and maybe a size limit.
struct AgeCase {
    const char *what;
    DWORD max_bytes; // 0: none
    std::vector<std::pair<ULONGLONG, std::string>> chunks;
    std::vector<std::string> files; // oldest first: <log>.2, <log>.1, <log>
};

TEST(Log, RotatesAtTheFirstWriteOnceTheLogHasBeenWrittenForItsPeriod)
{
    const std::string k(3000, 'k'); // 3000 bytes
    std::vector<AgeCase> cases = {
        {"a write within the period stays",
         0,
         {{0, "a"}, {59999, "b"}},
         {"ab"}},
        {"the first write past the period begins a new log",
         0,
         {{0, "a"}, {30000, "b"}, {30000, "c"}, {1000, "d"}},
         {"ab", "cd"}},
        {"the period counts from the last rotation",
         0,
         {{0, "a"}, {60000, "b"}, {59000, "c"}, {1000, "d"}},
         {"a", "bc", "d"}},
        {"an idle period rotates nothing, and nothing empty",
         0,
         {{0, "a"}, {60000, "b"}, {600000, "c"}},
         {"a", "b", "c"}},
        {"a log still empty when its period ends is kept, and its period begins at the write",
         0,
         {{70000, "a"}, {30000, "b"}},
         {"ab"}},
        {"size first, then age",
         4096,
         {{0, k}, {1000, k}, {60000, "x"}},
         {k + k.substr(0, 1096), k.substr(1096), "x"}},
        {"age first, then size",
         4096,
         {{0, "a"}, {60000, k}, {0, k}},
         {"a", k + k.substr(0, 1096), k.substr(1096)}},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogRotateSeconds", REG_DWORD, dword(60));
        set_value(platform, "LogKeep", REG_DWORD, dword(3));
        if (c.max_bytes != 0)
            set_value(platform, "LogMaxBytes", REG_DWORD, dword(c.max_bytes));
        for (const auto &[delay, text] : c.chunks) {
            platform.pipe_delays.push_back(delay);
            platform.pipe_chunks.push_back(text);
        }
        run_host();
        ASSERT_EQ(final_code(platform), 1u) << c.what;
        std::vector<std::string> files;
        for (size_t n = c.files.size() - 1; n >= 1; --n)
            files.push_back(platform.disk[log_path + "." + std::to_string(n)]);
        files.push_back(platform.disk[log_path]);
        EXPECT_EQ(files, c.files) << c.what;
        EXPECT_EQ(platform.disk.count(log_path + "." + std::to_string(c.files.size())), 0u) << c.what;
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

// A time zone as GetTimeZoneInformation gives it: local time is UTC minus
// the bias (plus the daylight bias in daylight saving time), in minutes.
struct Zone {
    LONG bias;
    LONG daylight_bias;
    DWORD id;
};
const Zone utc = {0, 0, TIME_ZONE_ID_UNKNOWN};
const Zone central_europe = {-60, -60, TIME_ZONE_ID_STANDARD}; // in winter
const Zone sydney_summer = {-600, -60, TIME_ZONE_ID_DAYLIGHT};
const Zone newfoundland_winter = {210, -60, TIME_ZONE_ID_STANDARD};
const Zone new_york_summer = {300, -60, TIME_ZONE_ID_DAYLIGHT};

void set_zone(FakePlatform &platform, const Zone &zone)
{
    platform.time_zone.Bias = zone.bias;
    platform.time_zone.StandardBias = 0;
    platform.time_zone.DaylightBias = zone.daylight_bias;
    platform.time_zone_id = zone.id;
}

// The wall clock reads this UTC time now, and `below_ms` 100 ns units more.
struct Utc {
    WORD year, month, day, hour, minute, second, ms;
    ULONGLONG below_ms;
};

void set_utc(FakePlatform &platform, const Utc &t)
{
    SYSTEMTIME time = {t.year, t.month, 0, t.day, t.hour, t.minute, t.second, t.ms};
    FILETIME file_time;
    ASSERT_TRUE(SystemTimeToFileTime(&time, &file_time));
    ULONGLONG ticks = (ULONGLONG)file_time.dwHighDateTime << 32 | file_time.dwLowDateTime;
    platform.utc_at_zero = ticks + t.below_ms - platform.now_ms * 10000;
}

std::string repeated(const std::string &text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

TEST(Log, StampsBeginEveryLineWithTheLocalTimeOfItsFirstByte)
{
    const Utc evening = {2026, 12, 20, 17, 30, 50, 123, 0};
    struct Case {
        const char *what;
        Zone zone;
        Utc start;
        std::vector<std::pair<ULONGLONG, std::string>> reads; // each ms after the one before
        std::string log;
        bool zone_fails = false;
    };
    const std::string s124 = "2026-12-20T18:30:50.124+01:00 ";
    const std::string s134 = "2026-12-20T18:30:50.134+01:00 ";
    const std::string s144 = "2026-12-20T18:30:50.144+01:00 ";
    std::string every_length, every_length_stamped;
    for (size_t length = 0; length <= 17; ++length) {
        std::string line = std::string("\x8a\x0b\xff\x09zzzzzzzzzzzzzzzzz").substr(0, length) + "\n";
        every_length += line;
        every_length_stamped += "2026-12-20T17:30:50.123+00:00 " + line;
    }
    std::vector<Case> cases = {
        {"several lines in one read, a CR kept, an empty line",
         central_europe, evening,
         {{1, "a\r\nb\n\nc\n"}},
         s124 + "a\r\n" + s124 + "b\n" + s124 + "\n" + s124 + "c\n"},
        {"a line in several reads has one stamp, of its first byte",
         central_europe, evening,
         {{1, "ab"}, {10, "cd"}, {10, "e\nf"}, {10, "\n"}},
         s124 + "abcde\n" + s144 + "f\n"},
        {"split after a CR",
         central_europe, evening,
         {{1, "a\r"}, {10, "\nb\r"}, {10, "\n"}},
         s124 + "a\r\n" + s134 + "b\r\n"},
        {"split after a LF: the next line has the time of its own read; a last line without LF as it is",
         central_europe, evening,
         {{1, "a\n"}, {10, "b\n"}, {10, "c"}},
         s124 + "a\n" + s134 + "b\n" + s144 + "c"},
        {"reads of one byte",
         central_europe, evening,
         {{1, "x"}, {1, "\r"}, {1, "\n"}, {1, "\n"}, {1, "y"}},
         s124 + "x\r\n2026-12-20T18:30:50.127+01:00 \n2026-12-20T18:30:50.128+01:00 y"},
        {"UTC",
         utc, evening,
         {{0, "u\n"}},
         "2026-12-20T17:30:50.123+00:00 u\n"},
        {"no zone to be had: UTC",
         central_europe, evening,
         {{0, "u\n"}},
         "2026-12-20T17:30:50.123+00:00 u\n", true},
        {"positive offset in daylight saving time, the next day",
         sydney_summer, evening,
         {{0, "s\n"}},
         "2026-12-21T04:30:50.123+11:00 s\n"},
        {"negative offset with minutes",
         newfoundland_winter, evening,
         {{0, "n\n"}},
         "2026-12-20T14:00:50.123-03:30 n\n"},
        {"negative offset in daylight saving time, the day before",
         new_york_summer, {2026, 7, 1, 2, 15, 0, 0, 0},
         {{0, "y\n"}},
         "2026-06-30T22:15:00.000-04:00 y\n"},
        {"a millisecond not yet full is not rounded; the next one carries into the year",
         central_europe, {2026, 12, 31, 22, 59, 59, 998, 9999},
         {{1, "old\n"}, {1, "new\n"}},
         "2026-12-31T23:59:59.999+01:00 old\n2027-01-01T00:00:00.000+01:00 new\n"},
        {"line feeds at every place in a word, among bytes past ASCII",
         utc, evening,
         {{0, every_length}},
         every_length_stamped},
        {"a read of many empty lines",
         utc, evening,
         {{0, std::string(100000, '\n')}},
         repeated("2026-12-20T17:30:50.123+00:00 \n", 100000)},
        {"a line longer than a read",
         utc, evening,
         {{0, std::string(300000, 'x') + "\n"}, {0, "y\n"}},
         "2026-12-20T17:30:50.123+00:00 " + std::string(300000, 'x') + "\n2026-12-20T17:30:50.123+00:00 y\n"},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
        set_zone(platform, c.zone);
        set_utc(platform, c.start);
        if (c.zone_fails)
            platform.fail("GetTimeZoneInformation", ERROR_INVALID_FUNCTION);
        for (const auto &[delay, text] : c.reads) {
            platform.pipe_delays.push_back(delay);
            platform.pipe_chunks.push_back(text);
        }
        run_host();
        ASSERT_EQ(final_code(platform), 1u) << c.what;
        EXPECT_TRUE(platform.disk[log_path] == c.log)
            << c.what << "\n" << platform.disk[log_path].substr(0, 400) << "\nwanted\n" << c.log.substr(0, 400);
        // Gathered: one write for each read, while a read's share fits.
        if (c.log.size() < 200000) {
            EXPECT_EQ(platform.count("WriteFile"), (int)c.reads.size()) << c.what;
        }
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

// With stamps every file holds whole lines, each begun with its stamp, the
// stamps counted in the limit; a line longer than the limit is cut at the
// limit, and its rest begins the next file with a stamp of its own.
TEST(Log, StampedRotationsKeepWholeLinesEachBegunWithItsStamp)
{
    const std::string stamp = "2026-12-20T00:00:00.000+00:00 "; // one clock for all the reads
    for (bool long_line : {false, true}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        set_value(platform, "LogKeep", REG_DWORD, dword(20));
        std::string written = numbered_lines(1, 4000);
        if (long_line)
            written += std::string(9000, 'L') + "\n";
        written += numbered_lines(1000, 4000);
        feed(platform, written, 700); // lines cut across reads
        run_host();
        std::string stamped;
        for (size_t at = 0; at < written.size();) {
            size_t end = written.find('\n', at) + 1;
            stamped += stamp + written.substr(at, end - at);
            at = end;
        }
        std::vector<std::string> files;
        for (size_t n = 20; n >= 1; --n) {
            auto found = platform.disk.find(log_path + "." + std::to_string(n));
            if (found != platform.disk.end())
                files.push_back(found->second);
        }
        files.push_back(platform.disk[log_path]);
        ASSERT_GE(files.size(), long_line ? 5u : 2u) << long_line;
        std::string kept;
        bool cut = false; // the file before ended inside a line
        for (const std::string &file : files) {
            EXPECT_LE(file.size(), 4096u) << long_line;
            EXPECT_EQ(file.compare(0, stamp.size(), stamp), 0) << long_line;
            kept += cut ? file.substr(stamp.size()) : file;
            cut = file.back() != '\n';
            if (cut) { // only the long line, and at the limit
                EXPECT_TRUE(long_line);
                EXPECT_EQ(file.size(), 4096u);
            }
        }
        EXPECT_TRUE(kept == stamped) << long_line;
    }
}

TEST(Log, PeriodAloneSendsTheProgramIntoThePipe)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogRotateSeconds", REG_DWORD, dword(86400));
    feed(platform, "line\n", 5);
    run_host();
    EXPECT_EQ(platform.count("CreatePipe"), 1);
    EXPECT_EQ(platform.disk[log_path], "line\n");
}

// Dated archives, under the fake's clock and zone.
const std::string dated = std::string("dated\0", 6);
// 2026-12-19T23:00:12.345Z, a FILETIME.
const ULONGLONG dec19_230012_345 = 134421948123450000ull;

void dated_log(FakePlatform &platform, const std::string &log, DWORD keep)
{
    settings(platform, log);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(keep));
    set_value(platform, "LogArchiveNames", REG_SZ, dated);
    platform.time_zone.Bias = -60; // UTC+1, without daylight time
    platform.utc_at_zero = dec19_230012_345 - platform.now_ms * 10000; // the log begins at this time
}

// The files of the disk below `dir` with what they hold.
std::map<std::string, std::string> files_in(const FakePlatform &platform, const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &[name, data] : platform.disk)
        if (name.rfind(dir, 0) == 0)
            files[name.substr(dir.size())] = data;
    return files;
}

// The log's name with the local time of its beginning before the extension
// of its file name (a dot in a directory is none). Three rotations in one
// millisecond: each log counts as begun a millisecond after the name before
// it, and a name that is there already is passed over.
TEST(Log, DatedArchivesAreNamedByTheLocalTimeAtWhichTheirLogBegan)
{
    struct Case {
        std::string log;
        std::string stem;
        std::string extension;
    };
    for (const Case &c : std::vector<Case>{{"C:\\logs\\web.log", "C:\\logs\\web", ".log"},
                                           {"C:\\logs\\web", "C:\\logs\\web", ""},
                                           {"C:\\logs.d\\web", "C:\\logs.d\\web", ""},
                                           {"C:\\logs\\web.tar.gz", "C:\\logs\\web.tar", ".gz"}}) {
        FakePlatform platform;
        dated_log(platform, c.log, 5);
        auto name = [&](const char *time) { return c.stem + "." + time + c.extension; };
        platform.disk[name("20261220-000012.346")] = "in the way";
        std::string written = fixed_lines(3 * 4096 + 100);
        feed(platform, written, 1000);
        run_host();
        ASSERT_EQ(final_code(platform), 1u) << c.log;
        EXPECT_EQ(platform.disk, (std::map<std::string, std::string>{
                                     {name("20261220-000012.345"), written.substr(0, 4096)},
                                     {name("20261220-000012.346"), "in the way"},
                                     {name("20261220-000012.347"), written.substr(4096, 4096)},
                                     {name("20261220-000012.348"), written.substr(8192, 4096)},
                                     {c.log, written.substr(12288)}}))
            << c.log;
        // One rename each, of the open log, to a name in its directory.
        EXPECT_EQ(platform.count("MoveFileExA"), 0) << c.log;
        EXPECT_EQ(platform.count("SetFileInformationByHandle"), 3) << c.log;
        EXPECT_EQ(platform.args_of("SetFileInformationByHandle"), c.log + ",rename," + name("20261220-000012.345") + ",0")
            << c.log;
        EXPECT_EQ(platform.count("DeleteFileA"), 0) << c.log;
        EXPECT_EQ(platform.open_count(), 1u) << c.log;
    }
}

// The name is the local time of the log's beginning as the zone's rules
// have it on that day: a log begun in summer, in an earlier run, and
// rotated in winter. A log whose beginning is not known is named by the
// start of the run, and so is one deleted while the service was stopped,
// whatever beginning an earlier run left.
TEST(Log, DatedNameOfALogBegunInAnEarlierRunFollowsTheZonesRulesOfThatDay)
{
    struct Case {
        const char *what;
        bool known;         // a beginning from an earlier run
        bool there;         // the log, over its limit: renamed aside at the start
        const char *archive;
        ULONGLONG begun_at_launch; // LogBegun when the program starts, and after the run
        ULONGLONG begun_after;
    };
    const ULONGLONG now = dec19_230012_345, next_ms = dec19_230012_345 + 10000;
    const ULONGLONG july = 134273736000050000ull; // 2026-07-01T10:00:00.005Z
    const Case cases[] = {
        {"known", true, true, "C:\\logs\\p.20260701-120000.005.log", july, now},
        {"not known", false, true, "C:\\logs\\p.20261220-000012.345.log", now, next_ms},
        {"known, and the log deleted while stopped: rotated later in the run", true, false,
         "C:\\logs\\p.20261220-000012.345.log", now, next_ms},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        dated_log(platform, log_path, 5);
        // Central Europe: UTC+1, and UTC+2 from March's last Sunday to October's.
        platform.time_zone.DaylightBias = -60;
        platform.time_zone.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
        platform.time_zone.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
        if (c.known)
            set_value(platform, "LogBegun", REG_QWORD, qword(july));
        const std::string old = c.there ? std::string(5000, 'o') : std::string(4096, 'o');
        if (c.there)
            platform.disk[log_path] = old;
        else
            feed(platform, old, 4096); // fills the new log to its limit
        feed(platform, "new\n", 4);
        std::string begun_at_launch;
        platform.on_create_process = [&] { begun_at_launch = platform.registry[key]["LogBegun"]; };
        run_host();
        EXPECT_EQ(platform.disk[c.archive], old) << c.what;
        EXPECT_EQ(platform.disk[log_path], "new\n") << c.what;
        EXPECT_EQ(platform.disk.size(), 2u) << c.what;
        // The log's beginning is kept for the next run as soon as it is
        // known (a log over its limit at the start is rotated by the pump's
        // thread, once the program runs); a log begun in the millisecond of
        // the name before it counts as begun one later.
        EXPECT_EQ(begun_at_launch, qword(c.begun_at_launch)) << c.what;
        EXPECT_EQ(platform.registry[key]["LogBegun"], qword(c.begun_after)) << c.what;
    }
}

// LogKeep keeps the newest dated archives by name and deletes the older
// ones of this log; nothing else in the directory is touched. Five
// rotations in one millisecond reuse no name, so what is kept stays in
// order. The archive just made stays even when a clock that was ahead
// named another one later.
TEST(Log, DatedArchivesBeyondLogKeepGoOldestFirstAndNothingElse)
{
    const std::map<std::string, std::string> others = {
        {"p.20261101-000000.000.txt", "another extension"},
        {"p.log.20261101-000000.000", "the time after the extension"},
        {"p.2026110-000000.000.log", "a shorter time"},
        {"p.20261101-000000.0000.log", "a longer time"},
        {"p.20261101_000000.000.log", "another shape"},
        {"p.2026110x-000000.000.log", "a letter"},
        {"q.20261101-000000.000.log", "another stem"},
        {"pp.20261101-000000.000.log", "a longer stem"},
        {"p.log.1", "numbered"},
        {"sub\\p.20261101-000000.000.log", "another directory"},
    };
    for (bool clock_set_back : {false, true}) {
        FakePlatform platform;
        dated_log(platform, log_path, 2);
        for (const auto &[name, data] : others)
            platform.disk["C:\\logs\\" + name] = data;
        platform.disk["C:\\logs\\p.20261102-000000.000.log"] = "old 1";
        platform.disk["C:\\logs\\p.20261103-000000.000.log"] = "old 2";
        if (clock_set_back) {
            platform.disk["C:\\logs\\p.20271230-000000.000.log"] = "from a clock ahead";
            platform.disk["C:\\logs\\p.20271231-000000.000.log"] = "from a clock ahead, later";
        }
        std::string written = fixed_lines(5 * 4096 + 100);
        feed(platform, written, 1000);
        run_host();
        std::map<std::string, std::string> expected;
        for (const auto &[name, data] : others)
            expected[name] = data;
        expected["p.log"] = written.substr(5 * 4096);
        expected["p.20261220-000012.349.log"] = written.substr(4 * 4096, 4096);
        if (clock_set_back)
            expected["p.20271231-000000.000.log"] = "from a clock ahead, later";
        else
            expected["p.20261220-000012.348.log"] = written.substr(3 * 4096, 4096);
        EXPECT_EQ(files_in(platform, "C:\\logs\\"), expected) << clock_set_back;
        // Only dated archives of this log were deleted, each once.
        EXPECT_EQ(platform.count("DeleteFileA"), clock_set_back ? 7 : 5) << clock_set_back;
        EXPECT_EQ(platform.args_of("FindFirstFileA"), "C:\\logs\\p*") << clock_set_back;
        EXPECT_EQ(platform.open_count(), 1u) << clock_set_back; // every search closed
    }
}

// A reader holds an old archive: it stays, is tried again at the next
// rotation, and costs no other archive and no rotation. A reader that
// holds the live log makes the host copy it into its dated name.
TEST(Log, HeldDatedArchivesStayAndAreTriedAgainAtTheNextRotation)
{
    FakePlatform platform;
    dated_log(platform, log_path, 1);
    const std::string held = "C:\\logs\\p.20261101-000000.000.log";
    platform.disk[held] = "held";
    platform.held_files = {held, log_path};
    std::string written = fixed_lines(2 * 4096 + 100);
    feed(platform, written, 1000);
    run_host();
    EXPECT_EQ(platform.disk, (std::map<std::string, std::string>{
                                 {held, "held"},
                                 {"C:\\logs\\p.20261220-000012.346.log", written.substr(4096, 4096)},
                                 {log_path, written.substr(8192)}}));
    int tries = 0;
    for (const auto &call : platform.calls)
        tries += call.name == "DeleteFileA" && call.args == held;
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(platform.args_of("DeleteFileA", 1), "C:\\logs\\p.20261220-000012.345.log");
    EXPECT_EQ(platform.count("SetEndOfFile"), 2); // copied and emptied, both times
    for (const auto &event : platform.events)
        EXPECT_NE(event.id, (DWORD)MSG_ROTATION_FAILED);
    EXPECT_EQ(platform.open_count(), 1u);
}

} // namespace

// The numbered files of a log, oldest first, the live log last.
std::vector<std::string> numbered_files(FakePlatform &platform, int keep)
{
    std::vector<std::string> files;
    for (int n = keep; n >= 1; --n) {
        auto found = platform.disk.find(log_path + "." + std::to_string(n));
        if (found != platform.disk.end())
            files.push_back(found->second);
    }
    files.push_back(platform.disk[log_path]);
    return files;
}

// Whether `text` begins and ends at a character boundary of UTF-8: no
// continuation byte first, no sequence left without its last bytes.
bool whole_characters(const std::string &text)
{
    if (!text.empty() && ((unsigned char)text[0] & 0xC0) == 0x80)
        return false;
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        unsigned char byte = (unsigned char)text[text.size() - back];
        if ((byte & 0xC0) == 0x80)
            continue;
        size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length <= back;
    }
    return true;
}

const std::string fake_stamp = "2026-12-20T00:00:00.000+00:00 "; // the fake's clock, standing still

// A line longer than the limit is cut at the last character boundary at or
// before the limit, never inside a UTF-8 sequence nor between CR and LF,
// however the reads split it, stamped or not; with stamps, the rest begins
// the next file with a stamp of its own. A log shipper decodes each file on
// its own.
TEST(Log, ALineLongerThanTheLimitIsCutBetweenCharactersAndNeverInsideCrLf)
{
    struct Case {
        const char *what;
        size_t before; // bytes of 'a' up to the limit (the stamp's room aside)...
        std::string then; // ...and what comes then, across the limit
        size_t first; // how much of the line the first file takes, from the limit back
    };
    const std::vector<Case> cases = {
        {"a three-byte character begun at the limit's last byte", 1, "\xe2\x82\xac\n", 1},
        {"a three-byte character ending past the limit", 2, "\xe2\x82\xac\n", 2},
        {"a four-byte character across the limit", 3, "\xf0\x9f\x98\x80\n", 3},
        {"a two-byte character whose last byte is the limit's", 2, "\xc3\xa9" + std::string(5000, 'b') + "\n", 0},
        {"a character that ends at the limit", 3, "\xe2\x82\xac" "x\n", 0},
        {"CR at the limit's last byte, LF past it", 1, "\r\n", 1},
        {"two-byte characters throughout", 1, repeated("\xc3\xa9", 3000) + "\n", 1},
    };
    const size_t limit = 4096;
    for (bool stamped : {false, true})
        for (const auto &c : cases) {
            const size_t room = limit - (stamped ? fake_stamp.size() : 0);
            const std::string line = std::string(room - c.before, 'a') + c.then;
            // One read; a split just before the limit; one at the limit.
            for (size_t chunk : {line.size(), room - 1, room}) {
                const std::string label =
                    std::string(c.what) + (stamped ? ", stamped" : "") + ", reads of " + std::to_string(chunk);
                FakePlatform platform;
                settings(platform, log_path);
                set_value(platform, "LogMaxBytes", REG_DWORD, dword(limit));
                set_value(platform, "LogTimestamps", REG_DWORD, dword(stamped));
                feed(platform, line, chunk);
                run_host();
                std::vector<std::string> files = numbered_files(platform, 5);
                ASSERT_GE(files.size(), 2u) << label;
                EXPECT_EQ(files[0].size(), limit - c.first) << label;
                std::string kept;
                for (size_t i = 0; i < files.size(); ++i) {
                    EXPECT_LE(files[i].size(), limit) << label << ", file " << i;
                    EXPECT_TRUE(whole_characters(files[i])) << label << ", file " << i;
                    if (stamped) {
                        EXPECT_EQ(files[i].compare(0, fake_stamp.size(), fake_stamp), 0) << label << ", file " << i;
                        kept += files[i].substr(fake_stamp.size());
                    } else {
                        kept += files[i];
                    }
                    if (i + 1 < files.size()) {
                        EXPECT_FALSE(files[i].back() == '\r') << label << ", file " << i;
                    }
                }
                EXPECT_TRUE(kept == line) << label;
            }
        }
}

// A stamped log that an earlier run left over its new limit, ending inside a
// line, goes aside whole at the start, renamed or copied for a reader that
// refuses the rename: that run's line has ended, and every line of this run
// begins with one stamp.
TEST(Log, AStampedLogLeftOverItsLimitInsideALineLeavesOneStampALine)
{
    const std::string written = "second run line 1\nsecond run line 2\n";
    const std::string stamped = fake_stamp + "second run line 1\n" + fake_stamp + "second run line 2\n";
    for (bool inside : {true, false})
        for (bool reader : {false, true}) {
            const std::string label = std::string(inside ? "inside a line" : "after a whole line") +
                                      (reader ? ", copied for a reader" : ", renamed");
            FakePlatform platform;
            settings(platform, log_path);
            set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
            set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
            std::string old = repeated("2027-01-04T05:07:06.072+00:00 an earlier run's line\n", 100);
            if (inside)
                old += "2027-01-04T05:07:06.073+00:00 unended";
            platform.disk[log_path] = old;
            HANDLE held = nullptr;
            if (reader) {
                ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &held), 0u);
            }
            feed(platform, written, 18);
            run_host();
            EXPECT_TRUE(platform.disk[log_path + ".1"] == old) << label;
            EXPECT_EQ(platform.disk[log_path], stamped) << label;
            if (reader)
                platform.close_reader(held);
        }
}

// Event 9's strings, in order.
std::vector<std::vector<std::string>> losses(const FakePlatform &platform)
{
    std::vector<std::vector<std::string>> found;
    for (const auto &event : platform.events)
        if (event.id == MSG_LOG_WRITE_FAILED)
            found.push_back(event.strings);
    return found;
}

// What the program wrote of a stamped file of whole lines: each line
// without its stamp.
std::string without_stamps(const std::string &file)
{
    std::string text;
    for (size_t at = 0; at < file.size();) {
        size_t end = file.find('\n', at);
        end = end == std::string::npos ? file.size() : end + 1;
        text += file.substr(at + fake_stamp.size(), end - at - fake_stamp.size());
        at = end;
    }
    return text;
}

// A line longer than the limit goes on in the fresh log after a stamp of
// its own, and the log takes neither without the other: when the write of
// that stamp fails, the rest of the line is dropped with it (event 9);
// when the stamp is written and the rest's write fails, the stamp serves
// the next line, which gets no second one.
TEST(Log, TheRestOfACutLineGoesInWithItsStampOrNotAtAll)
{
    const std::string rest = std::string(934, 'a') + "\n";
    for (int failing : {2, 3}) { // the writes: the line's first part, the rest's stamp, the rest
        const std::string label = failing == 2 ? "the stamp refused" : "the rest refused";
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
        platform.pipe_chunks = {std::string(4066, 'a') + rest, "next\n"};
        platform.fail_call("WriteFile", failing, ERROR_IO_DEVICE);
        run_host();
        EXPECT_EQ(numbered_files(platform, 5),
                  (std::vector<std::string>{fake_stamp + std::string(4066, 'a'), fake_stamp + "next\n"}))
            << label;
        EXPECT_EQ(losses(platform), (std::vector<std::vector<std::string>>{
                                        {"svc", log_path, std::to_string(rest.size()),
                                         "WriteFile: (1117) System text for 1117."}}))
            << label;
    }
}

// The rest of a line cut at the limit whose fresh log the system refused
// goes on in the archive; the fresh log that opens later (at the rest's
// next piece) takes it from there with the stamp it goes on with, and the
// archive ends at the cut.
TEST(Log, TheRestOfACutLineTakenFromTheArchiveBeginsTheFreshLogWithAStamp)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
    const std::string rest = std::string(934, 'b') + "\n";
    platform.pipe_chunks = {std::string(4066, 'a'), rest.substr(0, 500), rest.substr(500), "next\n"};
    platform.pass("CreateFileA", 3); // the log and its guard, the rename's handle
    platform.fail("CreateFileA", ERROR_ACCESS_DENIED); // the fresh log's guard
    run_host();
    EXPECT_EQ(numbered_files(platform, 5), (std::vector<std::string>{fake_stamp + std::string(4066, 'a'),
                                                                      fake_stamp + rest + fake_stamp + "next\n"}));
}

// A drain that gives up while the pump copies the log for a reader that
// refuses the rename, in the middle of a read: the copy stops, and the pump
// with it, rather than write the rest of the read past the limit. Event 9
// counts exactly what the files lack, in the program's bytes.
TEST(Log, ADrainThatGivesUpInTheMiddleOfACopyLeavesNoFilePastItsLimit)
{
    for (bool stamped : {false, true}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(65536));
        set_value(platform, "LogTimestamps", REG_DWORD, dword(stamped));
        platform.disk[log_path] = "";
        HANDLE reader;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &reader), 0u);
        const std::string written = fixed_lines(256 * 1024);
        feed(platform, written, written.size());
        platform.step_threads = true;
        const std::string copy = log_path + ".~";
        platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
            while (platform.run_thread_until({"WriteFile"}) && platform.calls.back().args.rfind(copy, 0) != 0) {
            }
            return WAIT_OBJECT_0 + 1; // the program has ended
        };
        // The pump stands still in its copy until the drain gives up.
        ULONGLONG first_wait = 0;
        platform.on_thread_wait = [&](DWORD) {
            if (first_wait == 0)
                first_wait = platform.now_ms;
            else if (platform.now_ms - first_wait >= log_drain_wait_ms)
                platform.run_thread_to_end();
        };
        run_host();
        platform.run_thread_to_end();
        std::string kept;
        for (const std::string &file : numbered_files(platform, 5)) {
            EXPECT_LE(file.size(), 65536u) << stamped;
            kept += stamped ? without_stamps(file) : file;
        }
        EXPECT_EQ(platform.disk.count(copy), 0u) << stamped;
        ASSERT_LT(kept.size(), written.size()) << stamped;
        EXPECT_TRUE(written.compare(0, kept.size(), kept) == 0) << stamped;
        EXPECT_EQ(losses(platform), (std::vector<std::vector<std::string>>{
                                        {"svc", log_path, std::to_string(written.size() - kept.size()),
                                         "drain: (1460) System text for 1460."}}))
            << stamped;
        platform.close_reader(reader);
    }
}

// A run's loss is said once at its end, with its whole count: output dropped
// for a full disk after the first loss and its recovery were said, and a
// drain that then gives up in the middle of a read of many rotations, make
// one event, whose count is what the files lack.
// An operator's delete that meets the rotation's moment, and then a full
// disk that refuses every file: the deleted live log cannot go into the
// archive nor into a fresh log, and what it still holds goes with it at the
// run's end. Event 9 counts that too: its last count is all that is in no
// file, whether the deleted file's name goes at once or at its last close,
// and with stamps in the program's bytes, each line's stamp aside; when the
// file cannot be read then, by its length.
TEST(Log, WhatADeletedLiveLogHoldsWhenNoFileTakesItIsCounted)
{
    for (auto deletes : {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix})
    for (bool stamped : {false, true})
    for (bool unread : {false, true}) {
        if (stamped && unread)
            continue; // its stamps unseen, the count is the file's length
        SCOPED_TRACE(std::string(deletes == FakePlatform::Deletes::pending ? "delete pending" : "POSIX delete") +
                     (stamped ? ", stamped" : "") + (unread ? ", unread at the close" : ""));
        FakePlatform platform;
        std::string written = one_rotation(platform, deletes);
        set_value(platform, "LogTimestamps", REG_DWORD, dword(stamped ? 1 : 0));
        // The close's read: the file's delete looked at, then a seek to its start.
        platform.inject = [&](const std::string &name) -> DWORD {
            size_t n = platform.calls.size();
            return unread && name == "ReadFile" && n >= 3 &&
                           platform.calls[n - 3].name == "GetFileInformationByHandleEx" &&
                           platform.calls[n - 2].name == "SetFilePointerEx"
                       ? ERROR_IO_DEVICE
                       : 0;
        };
        HANDLE operator_handle = INVALID_HANDLE_VALUE;
        // The guard let go, the host's rename not yet begun: the delete
        // lands at the host's first retry, the disk full from then on.
        platform.at_call("CreateFileA", 3, [&] {
            ASSERT_EQ(platform.open_reader(log_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           &operator_handle),
                      0u);
            platform.at_call("Sleep", platform.count("Sleep") + 1, [&] {
                EXPECT_EQ(platform.other_delete_by(operator_handle), 0u);
                platform.close_reader(operator_handle);
                platform.disk_full = true;
            });
        });
        run_host();
        std::string kept;
        for (const std::string &file : numbered_files(platform, 5))
            kept += stamped ? without_stamps(file) : file;
        EXPECT_EQ(written.compare(0, kept.size(), kept), 0);
        std::vector<std::vector<std::string>> lost = losses(platform);
        ASSERT_FALSE(lost.empty());
        EXPECT_EQ(lost.back()[2], std::to_string(written.size() - kept.size()));
    }
}

TEST(Log, TheRunsWholeLossIsSaidOnceWithItsExactCount)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    set_value(platform, "LogKeep", REG_DWORD, dword(99));
    const std::string flood = fixed_lines(256 * 1024);
    for (const std::string chunk : {"dropped 1\n", "kept\n", "dropped 2\n"})
        feed(platform, chunk, chunk.size());
    feed(platform, flood, flood.size());
    platform.fail("WriteFile", ERROR_DISK_FULL);
    platform.pass("WriteFile", 1);
    platform.fail("WriteFile", ERROR_DISK_FULL);
    platform.step_threads = true;
    platform.on_thread_wait = [&](DWORD) { platform.run_thread_until({"MoveFileExA", "SetFileInformationByHandle"}); };
    run_host();
    platform.run_thread_to_end();
    std::string kept;
    for (const std::string &file : numbered_files(platform, 99))
        kept += file;
    ASSERT_GT(kept.size(), 5u);
    ASSERT_LT(kept.size(), 5 + flood.size()); // the drain gave up
    EXPECT_TRUE(kept == "kept\n" + flood.substr(0, kept.size() - 5));
    const size_t lost = 10 + 10 + flood.size() - (kept.size() - 5);
    EXPECT_EQ(losses(platform),
              (std::vector<std::vector<std::string>>{
                  {"svc", log_path, "10", "WriteFile: (112) System text for 112."},
                  {"svc", log_path, std::to_string(lost), "drain: (1460) System text for 1460."}}));
}

// A read of the pipe that fails for a moment (the system short of
// resources) ends neither the pump nor the log: it is tried again, the
// live log stays guarded meanwhile, and nothing is lost.
TEST(Log, APipeReadThatFailsIsTriedAgainWithTheLogStillGuarded)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    for (const std::string chunk : {"one\n", "two\n", "three\n"})
        feed(platform, chunk, chunk.size());
    platform.pass("ReadFile", 1);
    platform.fail("ReadFile", ERROR_IO_DEVICE, 2);
    DWORD deleted = 0;
    platform.at_call("ReadFile", 4, [&] { deleted = platform.other_delete(log_path); });
    run_host();
    EXPECT_EQ(deleted, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(platform.disk[log_path], "one\ntwo\nthree\n");
    EXPECT_TRUE(losses(platform).empty());
    EXPECT_EQ(platform.open_count(), 1u);
}

// A drain that takes the pump at rest says the run's whole loss once and
// leaves the live log closed: on a pipe without writers the pump ends at
// once; on one that a writer outside the tree still holds, the drain closes
// the log itself and cancels the pump's read, so that it ends too, or, when
// the pump does not get to run, leaves it the pipe alone: a read that ends
// afterwards is not written.
TEST(Log, ADrainThatTakesThePumpAtRestSaysTheWholeLossAndClosesTheLog)
{
    struct Case {
        const char *what;
        bool writer_left; // a process outside the tree holds the pipe
        std::string unread; // what it wrote that the pump has not read
        size_t open; // handles left after the final report
        std::vector<std::string> last_loss;
    };
    const std::vector<Case> cases = {
        {"no writer left", false, "", 1, {"svc", log_path, "10", "WriteFile: (112) System text for 112."}},
        {"a writer left, the pump waits in its read", true, "", 1,
         {"svc", log_path, "10", "WriteFile: (112) System text for 112."}},
        {"a writer left output that the pump does not get to read", true, "four\n", 2,
         {"svc", log_path, "15", "drain: (1460) System text for 1460."}},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        for (const std::string chunk : {"one\n", "two\n", "three\n"})
            feed(platform, chunk, chunk.size());
        if (!c.unread.empty())
            feed(platform, c.unread, c.unread.size());
        platform.pipe_open = c.writer_left;
        platform.fail("WriteFile", ERROR_DISK_FULL);
        platform.pass("WriteFile", 1);
        platform.fail("WriteFile", ERROR_DISK_FULL);
        platform.step_threads = true;
        platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
            for (int reads = 0; reads < 4; ++reads)
                platform.run_thread_until({"ReadFile"});
            return WAIT_OBJECT_0 + 1; // the program has ended; the pump waits on the pipe
        };
        // The drain looks before the pump runs on; output left unread keeps
        // the pump from running at all.
        int waits = 0;
        platform.on_thread_wait = [&](DWORD) {
            if (c.unread.empty() && ++waits > 1 && !platform.pipe_waiting)
                platform.run_thread_until({});
        };
        run_host();
        EXPECT_EQ(platform.open_count(), c.open) << c.what; // with the pipe the pump still waits on
        platform.pipe_open = false;
        platform.run_thread_to_end();
        EXPECT_EQ(platform.disk[log_path], "two\n") << c.what;
        EXPECT_EQ(losses(platform), (std::vector<std::vector<std::string>>{
                                        {"svc", log_path, "4", "WriteFile: (112) System text for 112."}, c.last_loss}))
            << c.what;
    }
}

// The rest of a line cut by a rotation gets a stamp only when the output
// goes on with that line: a line whose end a full disk dropped has ended,
// the log is rotated at its end, and the next line begins the fresh log
// with its own stamp alone, whole.
TEST(Log, ALineWhoseEndWasDroppedGetsNoRestStampAtTheRotation)
{
    for (bool dropped : {true, false}) {
        FakePlatform platform;
        settings(platform, log_path);
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
        const std::string filling(4096 - fake_stamp.size() - 1, 'p'); // and a line feed: the limit
        feed(platform, filling, filling.size());
        feed(platform, dropped ? "\n" : "q", 1);
        feed(platform, "next\n", 5);
        if (dropped) {
            platform.pass("WriteFile", 1);
            platform.fail("WriteFile", ERROR_DISK_FULL);
        }
        run_host();
        EXPECT_TRUE(platform.disk[log_path + ".1"] == fake_stamp + filling + (dropped ? "" : "q")) << dropped;
        EXPECT_EQ(platform.disk[log_path], fake_stamp + "next\n") << dropped;
    }
}

// A rotation lifts the unended last line out of the log before it is cut;
// when a full disk then refuses it to the file that goes on (a fresh log
// after a rename, or the log emptied in place at LogKeep 0), its bytes are
// in no file, and event 9 counts them, the program's alone.
TEST(Log, ALiftedLineThatNoFileTakesIsCountedLost)
{
    for (DWORD keep : {1u, 0u})
        for (bool stamped : {false, true}) {
            const std::string what = "LogKeep " + std::to_string(keep) + (stamped ? ", stamped" : "");
            FakePlatform platform;
            settings(platform, log_path);
            set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
            set_value(platform, "LogKeep", REG_DWORD, dword(keep));
            set_value(platform, "LogTimestamps", REG_DWORD, dword(stamped ? 1 : 0));
            const std::string filling = std::string(4096 - 2 * fake_stamp.size() - 11, 'f') + "\n";
            const std::string rest = "end" + std::string(100, 'n') + "\n";
            feed(platform, filling, filling.size());
            feed(platform, "unended", 7);
            feed(platform, rest, rest.size());
            platform.pass("WriteFile", 2);
            platform.fail("WriteFile", ERROR_DISK_FULL); // the lifted line, into the file that goes on
            run_host();
            const std::string stamp = stamped ? fake_stamp : "";
            if (keep > 0) {
                EXPECT_EQ(platform.disk[log_path + ".1"], stamp + filling) << what;
            }
            EXPECT_EQ(platform.disk[log_path], stamp + rest) << what;
            EXPECT_EQ(losses(platform), (std::vector<std::vector<std::string>>{
                                            {"svc", log_path, "7", "WriteFile: (112) System text for 112."}}))
                << what;
        }
}

// A reader that maps the live log keeps it from being cut short: a rotation
// then leaves the unended line's first bytes in the archive. When a read
// ended inside a character there, the character is ended first, so that
// the archive still ends between characters.
TEST(Log, AnArchiveThatKeepsAnUnmovableTailEndsBetweenCharacters)
{
    FakePlatform platform;
    settings(platform, log_path);
    set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
    platform.disk[log_path] = "";
    HANDLE reader;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &reader),
              0u);
    platform.map_view(reader);
    const std::string lines = fixed_lines(4000);
    const std::string euro = "\xe2\x82\xac";
    feed(platform, lines + "x" + euro.substr(0, 1), lines.size() + 2); // a read ends inside the character
    feed(platform, euro.substr(1) + std::string(200, 'y') + "\n", 203);
    run_host();
    std::string kept;
    for (const std::string &file : numbered_files(platform, 5)) {
        EXPECT_TRUE(whole_characters(file)) << file.size();
        kept += file;
    }
    EXPECT_TRUE(kept == lines + "x" + euro + std::string(200, 'y') + "\n");
    platform.unmap_view(reader);
    platform.close_reader(reader);
}

// What the pump counts of a stamped piece, for event 9 and the drain: the
// program's bytes of any stretch, every stamp's bytes aside, also a stamp
// that the stretch only touches. Checked for every stretch of pieces with
// lines of every length up to past a stamp's width and past a word's,
// begun with a stamp or inside a line, against the piece's own map.
TEST(Log, APiecesProgramBytesAreCountedWithoutItsStamps)
{
    const std::string stamp(log_stamp_length, 's');
    for (bool stamped : {true, false}) {
        std::string piece, is_stamp;
        bool line_begins = stamped;
        for (size_t length = 0; length <= 40; length += length < 12 ? 1 : 7) {
            if (line_begins) {
                piece += stamp;
                is_stamp += std::string(stamp.size(), '1');
            }
            piece += std::string(length, 'p') + "\n";
            is_stamp += std::string(length + 1, '0');
            line_begins = true;
        }
        piece += stamp + "unended";
        is_stamp += std::string(stamp.size(), '1') + "0000000";
        for (DWORD from = 0; from <= piece.size(); ++from)
            for (DWORD to = from; to <= piece.size(); ++to) {
                DWORD wanted = (DWORD)std::count(is_stamp.begin() + from, is_stamp.begin() + to, '0');
                ASSERT_EQ(program_bytes_in(piece.data(), from, to, stamped), wanted)
                    << stamped << " " << from << ".." << to;
            }
    }
}
