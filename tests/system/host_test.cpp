// The host under Wine's SCM, with services that the test registers itself.
#include <gtest/gtest.h>

#include <memory>

#include "system/harness.h"

#include <tlhelp32.h>

namespace {

std::string fixture_line(const std::string &arguments)
{
    return "\"" + fixture_exe() + "\" " + arguments;
}

TEST(SystemHostLog, ChildRunsWithItsArgvAndWorkDirAndAppendsToTheLog)
{
    ServiceGuard service(unique_name("krt_log"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\child.log";
    DeleteFileA(log.c_str());
    register_service(service.name, fixture_line("args one \"two three\""), dir, log);

    std::string expected = "cwd=" + dir + "\nargc=2\narg=6f6e65\narg=74776f207468726565\nstdout line\nstderr line\n";
    for (int run = 1; run <= 2; ++run) {
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status)) << "error " << GetLastError();
        EXPECT_EQ(status.dwWin32ExitCode, 1066u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
        std::string all;
        for (int i = 0; i < run; ++i)
            all += expected;
        EXPECT_EQ(read_file(log), all) << "after run " << run;
    }
}

TEST(SystemHostExit, ExitCodesAndAMissingCommandReachTheScm)
{
    struct Case {
        std::string base, command;
        DWORD specific;
    };
    std::vector<Case> cases = {{"krt_exit0", fixture_line("exit 0"), 1},
                               {"krt_exit3", fixture_line("exit 3"), 3},
                               {"krt_nocmd", "<none>", ERROR_FILE_NOT_FOUND},
                               {"krt_noexe", "\"" + build_dir() + "\\missing.exe\"", ERROR_FILE_NOT_FOUND}};
    std::vector<std::unique_ptr<ServiceGuard>> guards;
    for (const auto &c : cases) {
        guards.push_back(std::make_unique<ServiceGuard>(unique_name(c.base)));
        std::string dir = fresh_dir(guards.back()->name);
        std::string log = dir + "\\child.log";
        DeleteFileA(log.c_str());
        register_service(guards.back()->name, c.command, "", log);
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(start_and_wait(guards.back()->name, SERVICE_STOPPED, 30000, &status))
            << c.base << ": error " << GetLastError();
        EXPECT_EQ(status.dwWin32ExitCode, 1066u) << c.base;
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific) << c.base;
    }
    // The service without a command never launched anything, so no log.
    EXPECT_FALSE(file_exists(fresh_dir(guards[2]->name) + "\\child.log"));
}

TEST(SystemHostStop, StopEndsTheChildAndReportsNoError)
{
    ServiceGuard service(unique_name("krt_stop"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\child.log";
    DeleteFileA(log.c_str());
    register_service(service.name, fixture_line("idle"), dir, log);
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SERVICE_STATUS_PROCESS started;
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &started)) << "error " << GetLastError();
        wait_until([&] { return numbers_after(read_file(log), "idle").size() >= attempt; }, 10000);
        std::vector<DWORD> pids = numbers_after(read_file(log), "idle");
        ASSERT_EQ(pids.size(), attempt);
        EXPECT_TRUE(process_alive(pids.back()));
        SERVICE_STATUS_PROCESS running;
        ASSERT_TRUE(query_service(service.name, &running));
        HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.dwProcessId);
        ASSERT_NE(host, nullptr);

        DWORD begin = GetTickCount();
        ASSERT_TRUE(send_stop(service.name));
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(query_service(service.name, &status));
        // Stop-pending, unless the program's Ctrl+C exit was quicker still.
        EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED)
            << status.dwCurrentState;
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 40000, &status));
        DWORD took = GetTickCount() - begin;
        printf("stop took %lu ms\n", took);
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
        EXPECT_FALSE(process_alive(pids.back()));
        // The host process itself ends, with 0.
        DWORD host_exit = 0xFFFFFFFF;
        EXPECT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
        GetExitCodeProcess(host, &host_exit);
        CloseHandle(host);
        EXPECT_EQ(host_exit, 0u);
        // The program ends on the Ctrl+C, long before the 20 s wait is out,
        // unless Wine gave it no console to receive it on: once more then.
        if (took >= 15000 && attempt == 1 && console_less_program(dir))
            continue;
        EXPECT_LT(took, 15000u);
        break;
    }
}

// Whether a live process has `parent` as its parent.
bool has_children(DWORD parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
        found = entry.th32ParentProcessID == parent && entry.th32ProcessID != parent;
    CloseHandle(snapshot);
    return found;
}

TEST(SystemHostStop, StopDuringTheDrainAfterTheProgramsOwnEndIsAStopOnRequest)
{
    // The program ends with 7 at once; a reader that shares read only keeps
    // the limited log from the start, so the host drains (reporting
    // stop-pending) until the reader lets go. A stop then is the operator's.
    ServiceGuard service(unique_name("krt_drainstop"));
    std::string log = install_limited(service.name, {"exit", "7"}, 4096, 3);
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    AsyncProcess reader = start_command_line(quote_word(fixture_exe()) + " hold " + quote_word(log) + " r 10000");
    ASSERT_TRUE(wait_until([&] { return read_file(reader.out_path) == "holding\n"; }, 15000));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    // Once the program has ended the host drains, still running for 2.5 s,
    // until its first progress report: the SCM sends no stop to a service
    // that is stopping.
    ASSERT_TRUE(wait_until([&] { return !has_children(status.dwProcessId); }, 15000));
    ASSERT_TRUE(query_service(service.name, &status));
    ASSERT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING) << "too late for the stop to be the host's";
    ProcessResult stop = kestrun({"stop", service.name});
    EXPECT_EQ(stop.out, service.name + " stopped\n") << stop.err;
    EXPECT_EQ(stop.exit_code, 0u);
    ASSERT_TRUE(query_service(service.name, &status));
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    EXPECT_NE(kestrun({"status", service.name}).out.find("(exit 0)"), std::string::npos);
    finish(reader, 60000);
    // The program did end by itself, and its output waited for the log.
    EXPECT_EQ(read_file(log), "exiting with 7\n");
    // Stopped now: a stop is an error again.
    ProcessResult again = kestrun({"stop", service.name});
    EXPECT_EQ(again.exit_code, 1u);
    EXPECT_EQ(again.err.substr(0, 22), "ControlService: (1062)") << again.err;
}

} // namespace
