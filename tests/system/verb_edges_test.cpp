// The verbs at the edges of a service's life, against Wine's SCM: a stop
// asked while another one runs, and two removals at once.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

// A service whose program swallows Ctrl+C, running, past its start (it
// has left ready.<pid>): each stop takes the whole stop wait of `wait_ms`.
void run_swallower(const std::string &name, DWORD wait_ms)
{
    std::string dir = fresh_dir(name);
    ASSERT_EQ(kestrun({"install", name, "-w", dir, "--", fixture_exe(), "swallow"}).exit_code, 0u);
    ASSERT_TRUE(set_setting_value(name, "StopTimeoutMs", REG_DWORD, dword(wait_ms)));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(name, SERVICE_RUNNING, 30000, &status));
    ASSERT_TRUE(wait_until([&] { return marker_exists(dir, "ready"); }, 15000));
}

TEST(SystemVerbEdges, SecondStopDuringALongStopFollowsIt)
{
    // 45 s: past the 30 s that a stop waits without a StopTimeoutMs.
    ServiceGuard service(unique_name("krt_stop2"));
    ASSERT_NO_FATAL_FAILURE(run_swallower(service.name, 45000));
    AsyncProcess first = start_command_line(kestrun_line({"stop", service.name}));
    ASSERT_TRUE(wait_until(
        [&] {
            SERVICE_STATUS_PROCESS status;
            return query_service(service.name, &status) && status.dwCurrentState == SERVICE_STOP_PENDING;
        },
        10000));
    Sleep(1000);
    ProcessResult second = kestrun({"stop", service.name});
    ProcessResult first_result = finish(first);
    printf("the first stop took %lu ms, the second %lu ms\n", first_result.elapsed_ms, second.elapsed_ms);
    EXPECT_EQ(first_result.out, service.name + " stopped\n") << first_result.err;
    EXPECT_EQ(second.out, service.name + " stopped\n") << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.exit_code, 0u);
    // It waited for the stop: a refusal comes back at once.
    EXPECT_GT(second.elapsed_ms, 20000u);
    // A stopped service's stop is still an error.
    ProcessResult third = kestrun({"stop", service.name});
    EXPECT_EQ(third.exit_code, 1u);
    EXPECT_EQ(third.err.rfind("ControlService: (1062) ", 0), 0u) << third.err;
}

// The ready.<pid> markers of programs that ran in `dir` before.
void remove_ready_markers(const std::string &dir)
{
    WIN32_FIND_DATAA found;
    HANDLE search;
    for (int i = 0; i < 10 && (search = FindFirstFileA((dir + "\\ready.*").c_str(), &found)) != INVALID_HANDLE_VALUE;
         ++i) {
        FindClose(search);
        DeleteFileA((dir + "\\" + found.cFileName).c_str());
    }
}

TEST(SystemVerbEdges, StopAndUninstallSayAtOnceThatTheHostHasGone)
{
    // Wine's SCM ends a host that two stops from two processes reach within
    // milliseconds, and keeps the service stopping after. A host killed
    // during a long stop leaves the same record once a stop is sent to it;
    // before, for a second or two, Wine's SCM may still see the end by
    // itself (a demand start: Wine starts an automatic one again). A `stop`
    // that comes after that sees a stopped service: that round is made again.
    ServiceGuard service(unique_name("krt_gone"));
    std::string dir = fresh_dir(service.name);
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-a", "manual", "--", fixture_exe(), "swallow"}).exit_code,
              0u);
    ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, dword(60000)));
    ProcessResult stop;
    for (int round = 1; round <= 3; ++round) {
        remove_ready_markers(dir);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
        ASSERT_TRUE(wait_until([&] { return marker_exists(dir, "ready"); }, 15000));
        ASSERT_TRUE(send_stop(service.name));
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOP_PENDING, 10000, &status));
        kill_process(status.dwProcessId, 9);
        stop = kestrun({"stop", service.name});
        if (stop.err.rfind("ControlService: (1062) ", 0) != 0)
            break;
        note_wine_retry("stop came after Wine's SCM saw the host's end");
    }
    // Then the record stays: uninstall sees the same.
    ProcessResult uninstall = kestrun({"uninstall", service.name});
    for (const ProcessResult *result : {&stop, &uninstall}) {
        printf("took %lu ms\n", result->elapsed_ms);
        EXPECT_EQ(result->out, service.name + " still stopping, but its process has ended\n") << result->err;
        EXPECT_EQ(result->err, "");
        EXPECT_EQ(result->exit_code, 1u);
        EXPECT_LT(result->elapsed_ms, 10000u) << "not at once";
    }
    // Nothing is removed while the SCM shows it stopping.
    EXPECT_TRUE(service_exists(service.name));
    EXPECT_TRUE(settings_key_exists(service.name));
}

TEST(SystemVerbEdges, TwoUninstallsAtOnceBothRemoveTheService)
{
    // The second begins once the first's stop is seen under way, and that
    // stop takes 15 s: room for the second to open the service before the
    // first deletes it, even where a process start takes seconds.
    ServiceGuard service(unique_name("krt_uninst2"));
    ASSERT_NO_FATAL_FAILURE(run_swallower(service.name, 15000));
    AsyncProcess first = start_command_line(kestrun_line({"uninstall", service.name}));
    ASSERT_TRUE(wait_until(
        [&] {
            SERVICE_STATUS_PROCESS status;
            return query_service(service.name, &status) && status.dwCurrentState == SERVICE_STOP_PENDING;
        },
        10000));
    AsyncProcess second = start_command_line(kestrun_line({"uninstall", service.name}));
    ProcessResult results[2] = {finish(first), finish(second)};
    for (const ProcessResult &result : results) {
        printf("uninstall took %lu ms\n", result.elapsed_ms);
        EXPECT_EQ(result.exit_code, 0u) << result.err;
        EXPECT_EQ(result.out, "removed service " + service.name + "\n");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(service_exists(service.name));
    EXPECT_FALSE(settings_key_exists(service.name));
}

} // namespace
