// A stop asks the program to finish with Ctrl+C, and ends its tree only
// when it does not finish within the stop wait.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// Well short of the 20 s stop wait, which is what a program that never got
// its Ctrl+C takes; a graceful stop takes about half a second.
const DWORD graceful_stop_bound_ms = 15000;

size_t ready_count(const std::string &log)
{
    return numbers_after(read_file(log), "ready").size();
}

// Starts the service and waits until the log holds `readies` more "ready"
// lines. A program that Wine started without a console could never get the
// Ctrl+C: it is stopped (after the whole stop wait) and started once more,
// with its lines taken out of the log.
void start_until_ready(const std::string &name, const std::string &log, size_t readies)
{
    std::string dir = fresh_dir(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string before = read_file(log);
        size_t wanted = numbers_after(before, "ready").size() + readies;
        ASSERT_EQ(kestrun({"start", name}).exit_code, 0u);
        ASSERT_TRUE(wait_for_state(name, SERVICE_RUNNING, 30000));
        ASSERT_TRUE(wait_until([&] { return ready_count(log) >= wanted; }, 15000)) << read_file(log);
        if (!console_less_program(dir))
            return;
        kestrun({"stop", name});
        FILE *file = fopen(log.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(before.data(), 1, before.size(), file);
        fclose(file);
    }
}

// Installs `name` around the fixture in these words, with a log, starts it
// and waits until the program has printed `readies` "ready" lines. Returns
// the log's path.
std::string install_and_start(const std::string &name, const std::vector<std::string> &words, size_t readies = 1)
{
    std::string dir = fresh_dir(name);
    std::string log = dir + "\\program.log";
    DeleteFileA(log.c_str());
    std::vector<std::string> args = {"install", name, "-w", dir, "-l", log, "--", fixture_exe()};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(kestrun(args).exit_code, 0u);
    start_until_ready(name, log, readies);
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
    tree->log = install_and_start(name, words, 2);
    ASSERT_EQ(ready_count(tree->log), 2u) << read_file(tree->log);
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
        if (cycle == 1)
            log = install_and_start(service.name, {"graceful", "7"});
        else
            ASSERT_NO_FATAL_FAILURE(start_until_ready(service.name, log, 1));
        ASSERT_EQ(ready_count(log), (size_t)cycle) << read_file(log);
        SERVICE_STATUS_PROCESS running{};
        ASSERT_TRUE(query_service(service.name, &running));
        HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.dwProcessId);
        DWORD program = numbers_after(read_file(log), "ready").back();

        DWORD win32 = 99, specific = 99;
        ProcessResult result = stop_and_check(service.name, &win32, &specific);
        printf("graceful stop %d took %lu ms\n", cycle, result.elapsed_ms);
        EXPECT_LT(result.elapsed_ms, graceful_stop_bound_ms) << "cycle " << cycle;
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
    std::string log = dir + "\\program.log";
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "graceful", "0"}).exit_code,
              0u);
    bool retried = false;
    for (int round = 1; round <= 5; ++round) {
        size_t ready_before = numbers_after(read_file(log), "ready").size();
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status, 1)) << "round " << round;
        DWORD begin = GetTickCount();
        ASSERT_TRUE(send_stop(service.name)) << GetLastError();
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
        DWORD took = GetTickCount() - begin;
        printf("early stop %d took %lu ms\n", round, took);
        if (took >= graceful_stop_bound_ms && !retried && console_less_program(dir)) {
            retried = true; // no Ctrl+C could reach that one: the round once more
            --round;
            continue;
        }
        // A Ctrl+C that comes while a program is still starting can crash it
        // inside Wine ("Fatal glibc error: malloc assertion failure", about
        // one early stop in 150, the same with earlier hosts): it hangs
        // until its tree is ended, before it ever said "ready". A program
        // that said "ready" and took the whole wait never got its Ctrl+C.
        if (took >= graceful_stop_bound_ms && !retried &&
            numbers_after(read_file(log), "ready").size() == ready_before) {
            retried = true;
            note_wine_retry("an early stop whose program hung in its start-up");
            --round;
            continue;
        }
        EXPECT_LT(took, graceful_stop_bound_ms) << "round " << round << ": the program never got the Ctrl+C";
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
    EXPECT_LT(result.elapsed_ms, graceful_stop_bound_ms);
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
    // The whole stop wait, then the tree's end (at most 3 s), with room
    // for load; a host that waited the stop wait twice would take 40 s.
    EXPECT_GE(result.elapsed_ms, 19500u);
    EXPECT_LT(result.elapsed_ms, 36000u);
    EXPECT_EQ(win32, 0u);
    EXPECT_EQ(specific, 0u);
    // Both got the event, ignored it, and were ended with the job.
    expect_marked_and_ended(service.name, tree, "swallowed");
}

TEST(SystemGraceful, StopAfterAThousandHelpersIsGracefulAndQuick)
{
    // The host keeps no record of processes that came and went: a stop
    // after 1,000 helpers is a graceful stop like any other. How it
    // compares with a stop after none is a bench figure.
    ServiceGuard busy(unique_name("krt_helpers"));
    std::string busy_log = install_and_start(busy.name, {"helpers", "1"});
    DWORD begin = GetTickCount();
    SERVICE_STATUS_PROCESS busy_status{};
    // How fast helpers start is the machine's and its load's: the wait
    // lasts while they keep coming, and fails only when a minute passes
    // without another hundred.
    DWORD reached = 0, last_progress = GetTickCount();
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<DWORD> counts = numbers_after(read_file(busy_log), "helpers");
            bool ended = query_service(busy.name, &busy_status) && busy_status.dwCurrentState == SERVICE_STOPPED;
            if (!counts.empty() && counts.back() > reached) {
                reached = counts.back();
                last_progress = GetTickCount();
            }
            return ended || reached >= 1000 || GetTickCount() - last_progress > 60000;
        },
        1800000, 200));
    ASSERT_NE(busy_status.dwCurrentState, (DWORD)SERVICE_STOPPED) << "the program ended: " << read_file(busy_log);
    ASSERT_GE(reached, 1000u) << "no more helpers for a minute: " << read_file(busy_log);
    std::string text = read_file(busy_log);
    int retries = 0;
    for (size_t at = text.find("after Wine's start-up failure"); at != std::string::npos;
         at = text.find("after Wine's start-up failure", at + 1))
        ++retries;
    printf("1000 helpers took %lu ms, with %d retries after Wine's start-up failure\n", GetTickCount() - begin,
           retries);

    DWORD win32 = 99, specific = 99;
    ProcessResult after_many = stop_and_check(busy.name, &win32, &specific);
    printf("stop after 1000 helpers %lu ms\n", after_many.elapsed_ms);
    EXPECT_EQ(win32, 0u);
    EXPECT_LT(after_many.elapsed_ms, graceful_stop_bound_ms);
    DWORD program = numbers_after(read_file(busy_log), "ready")[0];
    EXPECT_FALSE(process_alive(program));
    EXPECT_EQ(numbers_after(read_file(busy_log), "cleanup done").size(), 1u);
}

} // namespace
