// The program's whole process tree ends with the service.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// Installs a service around the fixture in `mode`, starts it and returns
// the child's and grandchild's process ids once the child has printed them.
std::vector<DWORD> start_tree(const std::string &name, const std::string &mode, const std::string &extra = "")
{
    // The path depends only on the service name, so a test can build it again to read the same log
    // later.
    std::string log = fresh_dir(name) + "\\tree.log";
    DeleteFileA(log.c_str());
    std::vector<std::string> args = {"install", name, "-l", log, "--", fixture_exe(), mode};
    if (!extra.empty())
        args.push_back(extra);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(kestrun(args).exit_code, 0u);
    EXPECT_EQ(kestrun({"start", name}).exit_code, 0u);
    // Waits for the end of start-pending and not for running: with "spawn-exit" the service may
    // already have stopped by now.
    EXPECT_TRUE(wait_past_start(name, 30000));
    std::vector<DWORD> child, grandchild;
    bool printed = wait_until(
        [&] {
            std::string text = read_file(log);
            child = numbers_after(text, "child");
            grandchild = numbers_after(text, "grandchild");
            return !child.empty() && !grandchild.empty();
        },
        15000);
    if (printed)
        return {child[0], grandchild[0]};
    // The failure is recorded but does not end the test, so two zero ids are returned to keep the
    // callers' ids[0] and ids[1] within range.
    ADD_FAILURE() << "the child printed no ids: " << read_file(log);
    return {0, 0};
}

TEST(SystemJob, StopEndsChildAndGrandchild)
{
    ServiceGuard service(unique_name("krt_tree_stop"));
    std::vector<DWORD> ids = start_tree(service.name, "spawn-idle");
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 10000));
    EXPECT_TRUE(process_alive(ids[0]));
    EXPECT_TRUE(process_alive(ids[1]));
    ProcessResult result = kestrun({"stop", service.name});
    EXPECT_EQ(result.out, service.name + " stopped\n");
    // Checked at once, without polling: when the stop command reports "stopped", both processes
    // must already be gone.
    EXPECT_FALSE(process_alive(ids[0]));
    EXPECT_FALSE(process_alive(ids[1]));
}

TEST(SystemJob, ChildThatEndsByItselfTakesItsGrandchildAlong)
{
    ServiceGuard service(unique_name("krt_tree_exit"));
    std::vector<DWORD> ids = start_tree(service.name, "spawn-exit");
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
    // Only the grandchild is checked, since the child's own end is what stopped the service.
    EXPECT_FALSE(process_alive(ids[1]));
}

TEST(SystemJob, KilledHostTakesTheTreeAlongAndTheServiceStartsAgain)
{
    ServiceGuard service(unique_name("krt_tree_kill"));
    std::vector<DWORD> ids = start_tree(service.name, "spawn-idle");
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 10000, &status));
    // The SCM gives process id 0 for a service without a process, and that must not reach
    // kill_process.
    ASSERT_NE(status.dwProcessId, 0u);
    kill_process(status.dwProcessId, 7);
    // No stop command waits for the processes here, so they get up to 5 seconds to disappear
    // before the checks judge them.
    wait_until([&] { return !process_alive(ids[0]) && !process_alive(ids[1]); }, 5000);
    EXPECT_FALSE(process_alive(ids[0]));
    EXPECT_FALSE(process_alive(ids[1]));
    // Wine's SCM does not notice a service process that dies unreported;
    // what it shows is printed, not judged.
    bool stopped = wait_for_state(service.name, SERVICE_STOPPED, 3000, &status);
    printf("after the kill the SCM shows state %lu%s\n", status.dwCurrentState, stopped ? "" : " (not stopped)");
    // A new start runs the program again.
    std::string log = fresh_dir(service.name) + "\\tree.log";
    EXPECT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    EXPECT_TRUE(wait_past_start(service.name, 30000));
    // Each run prints one line with both ids.
    wait_until([&] { return numbers_after(read_file(log), "grandchild").size() >= 2; }, 15000);
    // The log still holds the first run's line, so the new start makes two. A third would mean
    // that the program was launched once too often.
    EXPECT_EQ(numbers_after(read_file(log), "grandchild").size(), 2u) << read_file(log);
    EXPECT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 10000));
}

TEST(SystemJob, GrandchildThatBreaksAwaySurvivesTheStop)
{
    ServiceGuard service(unique_name("krt_tree_away"));
    std::vector<DWORD> ids = start_tree(service.name, "spawn-idle", "breakaway");
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 10000));
    EXPECT_EQ(kestrun({"stop", service.name}).exit_code, 0u);
    EXPECT_FALSE(process_alive(ids[0]));
    EXPECT_TRUE(process_alive(ids[1]));
    // The stop leaves this process running and the guard removes only the service, so the test has
    // to end it itself.
    kill_process(ids[1], 0);
}

} // namespace
