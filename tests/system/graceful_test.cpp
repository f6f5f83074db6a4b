// A stop asks the program to finish with Ctrl+C, and ends its tree only
// when it does not finish within the stop wait.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// Installs `name` around the fixture in these words, with a log, starts it
// and waits until the program has printed `ready`. Returns the log's path.
std::string install_and_start(const std::string &name, const std::vector<std::string> &words)
{
    std::string dir = fresh_dir(name);
    std::string log = dir + "\\program.log";
    DeleteFileA(log.c_str());
    std::vector<std::string> args = {"install", name, "-w", dir, "-l", log, "--", fixture_exe()};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(kestrun(args).exit_code, 0u);
    EXPECT_EQ(kestrun({"start", name}).exit_code, 0u);
    EXPECT_TRUE(wait_for_state(name, SERVICE_RUNNING, 30000));
    EXPECT_TRUE(wait_until([&] { return !numbers_after(read_file(log), "ready").empty(); }, 15000))
        << read_file(log);
    return log;
}

// `stop` through the tool, with the SCM's exit codes afterwards.
ProcessResult stop_and_check(const std::string &name, DWORD *win32, DWORD *specific)
{
    ProcessResult result = kestrun({"stop", name});
    EXPECT_EQ(result.out, name + " stopped\n") << result.err;
    SERVICE_STATUS_PROCESS status{};
    EXPECT_TRUE(query_service(name, &status));
    *win32 = status.dwWin32ExitCode;
    *specific = status.dwServiceSpecificExitCode;
    return result;
}

// A program and the grandchild it started on its console, both ready.
struct Tree {
    std::string log;
    DWORD child = 0, grandchild = 0;
};

void start_tree(const std::string &name, const std::vector<std::string> &words, Tree *tree)
{
    tree->log = install_and_start(name, words);
    ASSERT_TRUE(wait_until([&] { return numbers_after(read_file(tree->log), "ready").size() == 2; }, 15000))
        << read_file(tree->log);
    tree->child = numbers_after(read_file(tree->log), "child")[0];
    tree->grandchild = numbers_after(read_file(tree->log), "grandchild")[0];
}

// Both processes of the tree left `marker`.<pid> and are gone.
void expect_marked_and_ended(const std::string &name, const Tree &tree, const char *marker)
{
    for (DWORD pid : {tree.child, tree.grandchild}) {
        EXPECT_TRUE(file_exists(fresh_dir(name) + "\\" + marker + "." + std::to_string(pid)))
            << pid << ": " << read_file(tree.log);
        EXPECT_FALSE(process_alive(pid));
    }
}

TEST(SystemGraceful, StopLetsTheProgramCleanUpThreeTimesInARow)
{
    ServiceGuard service(unique_name("krt_graceful"));
    std::string log;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        if (cycle == 1) {
            log = install_and_start(service.name, {"graceful", "7"});
        } else {
            ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
            ASSERT_TRUE(wait_until([&] { return numbers_after(read_file(log), "ready").size() == (size_t)cycle; },
                                   15000));
        }
        SERVICE_STATUS_PROCESS running{};
        ASSERT_TRUE(query_service(service.name, &running));
        HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.dwProcessId);
        DWORD program = numbers_after(read_file(log), "ready").back();

        DWORD win32 = 99, specific = 99;
        ProcessResult result = stop_and_check(service.name, &win32, &specific);
        printf("graceful stop %d took %lu ms\n", cycle, result.elapsed_ms);
        EXPECT_LT(result.elapsed_ms, 5000u) << "cycle " << cycle;
        // A stop on request: no error, whatever the program's own code.
        EXPECT_EQ(win32, 0u);
        EXPECT_EQ(specific, 0u);
        std::vector<DWORD> done = numbers_after(read_file(log), "cleanup done");
        ASSERT_EQ(done.size(), (size_t)cycle) << read_file(log);
        EXPECT_EQ(done.back(), program);
        EXPECT_FALSE(process_alive(program));
        // The host took its own copy of the event, reported and ended with 0.
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
        DWORD host_exit = 0xFFFFFFFF;
        GetExitCodeProcess(host, &host_exit);
        CloseHandle(host);
        EXPECT_EQ(host_exit, 0u);
    }
}

TEST(SystemGraceful, StopTheMomentTheServiceRunsStillReachesTheProgram)
{
    // The program's console may not exist yet when the stop comes: the
    // host keeps trying it, so the stop ends quickly instead of taking the
    // whole stop wait. A program that had no handler yet ends by the
    // system's default action, one that had one cleans up first.
    ServiceGuard service(unique_name("krt_early_stop"));
    std::string dir = fresh_dir(service.name);
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "--", fixture_exe(), "graceful", "0"}).exit_code, 0u);
    for (int round = 1; round <= 5; ++round) {
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status, 1)) << "round " << round;
        DWORD begin = GetTickCount();
        ASSERT_TRUE(send_stop(service.name)) << GetLastError();
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
        DWORD took = GetTickCount() - begin;
        printf("early stop %d took %lu ms\n", round, took);
        EXPECT_LT(took, 10000u) << "round " << round << ": the program never got the Ctrl+C";
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    }
}

TEST(SystemGraceful, GrandchildOnTheSameConsoleCleansUpToo)
{
    ServiceGuard service(unique_name("krt_graceful_tree"));
    Tree tree;
    ASSERT_NO_FATAL_FAILURE(start_tree(service.name, {"graceful-spawn", "0"}, &tree));

    DWORD win32 = 99, specific = 99;
    ProcessResult result = stop_and_check(service.name, &win32, &specific);
    printf("stop of child and grandchild took %lu ms\n", result.elapsed_ms);
    EXPECT_LT(result.elapsed_ms, 5000u);
    expect_marked_and_ended(service.name, tree, "cleanup");
}

TEST(SystemGraceful, ProgramThatSwallowsCtrlCIsEndedWithItsTreeAfterTheWait)
{
    ServiceGuard service(unique_name("krt_swallow"));
    Tree tree;
    ASSERT_NO_FATAL_FAILURE(start_tree(service.name, {"swallow-spawn"}, &tree));

    DWORD win32 = 99, specific = 99;
    ProcessResult result = stop_and_check(service.name, &win32, &specific);
    printf("stop of a program that swallows Ctrl+C took %lu ms\n", result.elapsed_ms);
    EXPECT_GE(result.elapsed_ms, 19500u);
    EXPECT_LT(result.elapsed_ms, 25000u);
    EXPECT_EQ(win32, 0u);
    EXPECT_EQ(specific, 0u);
    // Both got the event, ignored it, and were ended with the job.
    expect_marked_and_ended(service.name, tree, "swallowed");
}

TEST(SystemGraceful, StopAfterAThousandHelpersTakesNoLongerThanAfterNone)
{
    ServiceGuard busy(unique_name("krt_helpers"));
    ServiceGuard idle(unique_name("krt_nohelpers"));
    std::string busy_log = install_and_start(busy.name, {"helpers", "1"});
    std::string idle_log = install_and_start(idle.name, {"graceful", "0"});
    DWORD begin = GetTickCount();
    SERVICE_STATUS_PROCESS busy_status{};
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<DWORD> counts = numbers_after(read_file(busy_log), "helpers");
            bool ended = query_service(busy.name, &busy_status) && busy_status.dwCurrentState == SERVICE_STOPPED;
            return ended || (!counts.empty() && counts.back() >= 1000);
        },
        240000));
    ASSERT_NE(busy_status.dwCurrentState, (DWORD)SERVICE_STOPPED) << "the program ended: " << read_file(busy_log);
    std::string text = read_file(busy_log);
    int retries = 0;
    for (size_t at = text.find("after Wine's start-up failure"); at != std::string::npos;
         at = text.find("after Wine's start-up failure", at + 1))
        ++retries;
    printf("1000 helpers took %lu ms, with %d retries after Wine's start-up failure\n", GetTickCount() - begin,
           retries);

    DWORD win32 = 99, specific = 99;
    ProcessResult after_none = stop_and_check(idle.name, &win32, &specific);
    ProcessResult after_many = stop_and_check(busy.name, &win32, &specific);
    printf("stop after no helpers %lu ms, after 1000 helpers %lu ms\n", after_none.elapsed_ms,
           after_many.elapsed_ms);
    EXPECT_EQ(win32, 0u);
    EXPECT_LT(after_many.elapsed_ms, 5000u);
    // Within the noise of one stop: both spend 500 ms cleaning up.
    EXPECT_LE(after_many.elapsed_ms, after_none.elapsed_ms + 500);
    DWORD program = numbers_after(read_file(busy_log), "ready")[0];
    EXPECT_FALSE(process_alive(program));
    EXPECT_EQ(numbers_after(read_file(busy_log), "cleanup done").size(), 1u);
}

} // namespace
