// The host under Wine's SCM, with services that the test registers itself.
#include <gtest/gtest.h>

#include <memory>

#include "system/harness.h"

#include <tlhelp32.h>

namespace {

// Only the program path is quoted here. The arguments go in as they stand, so a caller quotes a
// word with spaces itself, as in args one "two three".
std::string fixture_line(const std::string &arguments)
{
    return "\"" + fixture_exe() + "\" " + arguments;
}

TEST(SystemHostLog, ChildRunsWithItsArgvAndWorkDirAndAppendsToTheLog)
{
    ServiceGuard service(unique_name("krt_log"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\child.log";
    // The test compares the whole file, so lines left by an earlier run would break it.
    DeleteFileA(log.c_str());
    register_service(service.name, fixture_line("args one \"two three\""), dir, log);

    // The fixture prints each argument as hex bytes: 6f6e65 is "one" and 74776f207468726565 is
    // "two three". That the space survives inside one argument, with argc at 2, shows that the
    // quoting reached the program intact.
    std::string expected = "cwd=" + dir + "\nargc=2\narg=6f6e65\narg=74776f207468726565\nstdout line\nstderr line\n";
    for (int run = 1; run <= 2; ++run) {
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status)) << "error " << GetLastError();
        EXPECT_EQ(status.dwWin32ExitCode, 1066u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
        std::string all;
        // The log is not deleted between the runs, so after run 2 it has to hold the block twice.
        // A host that truncated the log would leave it once.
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
    // A program that ends by itself counts as a failure even with exit code 0, which arrives as 1;
    // other codes pass through, so 3 stays 3. A command that cannot be launched gives
    // ERROR_FILE_NOT_FOUND, which is 2.
    std::vector<Case> cases = {{"krt_exit0", fixture_line("exit 0"), 1},
                               {"krt_exit3", fixture_line("exit 3"), 3},
                               {"krt_nocmd", "<none>", ERROR_FILE_NOT_FOUND},
                               {"krt_noexe", "\"" + build_dir() + "\\missing.exe\"", ERROR_FILE_NOT_FOUND}};
    // Held by pointer because a ServiceGuard removes its service when destroyed: a vector of plain
    // guards would copy them as it grows, and each dying copy would delete a service. The order
    // matches `cases`, which the check on guards[2] relies on.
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
    // A second round happens only when the first stop was slow and the program had no console. The
    // log is kept between rounds, so round n expects n ids and the last one is the current
    // program.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SERVICE_STATUS_PROCESS started;
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &started)) << "error " << GetLastError();
        // The service can be running before the program has written its id. The result is not
        // looked at, as the count below fails the test on a time-out.
        wait_until([&] { return numbers_after(read_file(log), "idle").size() >= attempt; }, 10000);
        std::vector<DWORD> pids = numbers_after(read_file(log), "idle");
        ASSERT_EQ(pids.size(), attempt);
        EXPECT_TRUE(process_alive(pids.back()));
        SERVICE_STATUS_PROCESS running;
        ASSERT_TRUE(query_service(service.name, &running));
        // Opened before the stop, since an open handle keeps the exit code readable after the host
        // has ended.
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
        // The SCM can show the service as stopped while its process is still ending; without this
        // wait the exit code could read as STILL_ACTIVE.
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

TEST(SystemHostStop, StopDuringTheDrainAfterTheProgramsOwnEnd)
{
    // The program ends with 7 at once; a reader that shares read only keeps
    // the limited log from the start, so the host drains until the reader
    // lets go. For 2.5 s the host still runs and takes a stop, which is the
    // operator's; from its first progress report on it is stopping, the SCM
    // refuses a stop (1061), and the verb follows the program's own end.
    struct Case {
        const char *what, *verb;
        bool after_first_report;
        DWORD exit_code, win32_exit, specific_exit;
        std::string out_after_name; // "" for uninstall's line alone
    };
    const Case cases[] = {
        {"stop, taken by the host", "stop", false, 0, 0, 0, " stopped\n"},
        {"stop, refused while stopping", "stop", true, 1, 1066, 7, " stopped by itself (exit 7)\n"},
        {"uninstall, refused while stopping", "uninstall", true, 0, 1066, 7, " stopped by itself (exit 7)\n"},
    };
    for (const Case &c : cases) {
        ServiceGuard service(unique_name("krt_drainstop"));
        std::string log = install_limited(service.name, {"exit", "7"}, 4096, 3);
        ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
        AsyncProcess reader = start_command_line(quote_word(fixture_exe()) + " hold " + quote_word(log) + " r 15000");
        ASSERT_TRUE(wait_until([&] { return read_file(reader.out_path) == "holding\n"; }, 15000)) << c.what;
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status)) << c.what;
        ASSERT_TRUE(wait_until([&] { return !has_children(status.dwProcessId); }, 15000)) << c.what;
        if (c.after_first_report) {
            ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOP_PENDING, 10000, &status)) << c.what;
        } else {
            ASSERT_TRUE(query_service(service.name, &status));
            ASSERT_EQ(status.dwCurrentState, (DWORD)SERVICE_RUNNING) << "too late for the stop to be the host's";
        }
        ProcessResult verb = kestrun({c.verb, service.name});
        std::string out = service.name + c.out_after_name;
        bool uninstall = std::string(c.verb) == "uninstall";
        if (uninstall)
            out += "removed service " + service.name + "\n";
        EXPECT_EQ(verb.out, out) << c.what << ": " << verb.err;
        EXPECT_EQ(verb.exit_code, c.exit_code) << c.what;
        if (uninstall) {
            EXPECT_FALSE(service_exists(service.name)) << c.what;
        } else {
            ASSERT_TRUE(query_service(service.name, &status));
            EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED) << c.what;
            EXPECT_EQ(status.dwWin32ExitCode, c.win32_exit) << c.what;
            EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific_exit) << c.what;
            EXPECT_NE(kestrun({"status", service.name}).out.find("(exit " + std::to_string(c.specific_exit) + ")"),
                      std::string::npos)
                << c.what;
            // Stopped now: a stop is an error again.
            ProcessResult again = kestrun({"stop", service.name});
            EXPECT_EQ(again.exit_code, 1u) << c.what;
            EXPECT_EQ(again.err.substr(0, 22), "ControlService: (1062)") << c.what << ": " << again.err;
        }
        finish(reader, 60000);
        // The program did end by itself, and its output waited for the log.
        EXPECT_EQ(read_file(log), "exiting with 7\n") << c.what;
    }
}

} // namespace
