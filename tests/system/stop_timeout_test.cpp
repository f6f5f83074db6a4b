// How long a stop waits (StopTimeoutMs), what the SCM sees while it waits,
// and what a reboot is promised, against Wine's SCM. Wine never sends
// shutdown or preshutdown controls: only their registration shows here.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

DWORD preshutdown_timeout(const std::string &name)
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(scm, name.c_str(), SERVICE_QUERY_CONFIG);
    SERVICE_PRESHUTDOWN_INFO info{};
    DWORD needed = 0;
    BOOL read = service != nullptr && QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, (LPBYTE)&info,
                                                           sizeof info, &needed);
    DWORD error = read ? 0 : GetLastError();
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return read ? info.dwPreshutdownTimeout : 0xFFFF0000 | error;
}

// Installs the fixture as a program that swallows Ctrl+C, in a fresh
// directory; the stop then always takes the whole stop wait.
void install_swallower(const std::string &name)
{
    std::string dir = fresh_dir(name);
    ProcessResult result = kestrun({"install", name, "-w", dir, "--", fixture_exe(), "swallow"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
}

TEST(SystemStopTimeout, BadValuesFailTheStartWith13)
{
    struct Case {
        const char *what;
        DWORD type;
        std::string data;
    };
    for (const Case &c : {Case{"below the least", REG_DWORD, dword(999)},
                          Case{"above the most", REG_DWORD, dword(600001)},
                          Case{"text", REG_SZ, std::string("5000\0", 5)}}) {
        ServiceGuard service(unique_name("krt_badstop"));
        ASSERT_NO_FATAL_FAILURE(install_swallower(service.name));
        ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", c.type, c.data));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status)) << c.what;
        EXPECT_EQ(status.dwWin32ExitCode, 1066u) << c.what;
        EXPECT_EQ(status.dwServiceSpecificExitCode, (DWORD)ERROR_INVALID_DATA) << c.what;
    }
}

bool delete_setting_value(const std::string &name, const char *value_name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Holmvik\\kestrun\\" + name).c_str(), 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return false;
    bool deleted = RegDeleteValueA(key, value_name) == ERROR_SUCCESS;
    RegCloseKey(key);
    return deleted;
}

bool process_ended(const AsyncProcess &process)
{
    return WaitForSingleObject(process.info.hProcess, 0) == WAIT_OBJECT_0;
}

TEST(SystemStopTimeout, ShortStopWaitIsHonoured)
{
    ServiceGuard service(unique_name("krt_stopwait"));
    ASSERT_NO_FATAL_FAILURE(install_swallower(service.name));
    // What install promises a reboot: the default stop, 25 s, and 5 s more.
    EXPECT_EQ(preshutdown_timeout(service.name), 30000u);
    const DWORD wait = 3000;
    ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, dword(wait)));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    // Stop, shutdown and preshutdown.
    EXPECT_EQ(status.dwControlsAccepted, 0x105u);
    // The host set the reboot's wait to cover this stop.
    EXPECT_EQ(preshutdown_timeout(service.name), wait + 3000 + 2000 + 5000);
    Sleep(500); // the program is past its start and swallows the Ctrl+C

    ProcessResult result = kestrun({"stop", service.name});
    printf("stop with StopTimeoutMs %lu took %lu ms\n", wait, result.elapsed_ms);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.out, service.name + " stopped\n");
    EXPECT_GE(result.elapsed_ms, wait - 500);
    EXPECT_LT(result.elapsed_ms, wait + 15000);
    ASSERT_TRUE(query_service(service.name, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

TEST(SystemStopTimeout, StopAndUninstallFollowTheStopThatRunsWhenTheValueIsGone)
{
    // Two services start with a stop wait of 45 s, longer than the 300 polls
    // of 100 ms that the verbs make at least; the value is deleted then, so
    // only the stop's own progress can tell them how long it takes. One is
    // stopped, the other removed, side by side.
    const DWORD wait = 45000;
    ServiceGuard stopped(unique_name("krt_follow_stop"));
    ServiceGuard removed(unique_name("krt_follow_rm"));
    std::string logs[2];
    DWORD pids[2] = {};
    const std::string *names[2] = {&stopped.name, &removed.name};
    for (int i = 0; i < 2; ++i) {
        const std::string &name = *names[i];
        std::string dir = fresh_dir(name);
        logs[i] = dir + "\\program.log";
        DeleteFileA(logs[i].c_str()); // an earlier run's
        ProcessResult installed = kestrun({"install", name, "-w", dir, "-l", logs[i], "--", fixture_exe(), "swallow"});
        ASSERT_EQ(installed.exit_code, 0u) << installed.err;
        ASSERT_TRUE(set_setting_value(name, "StopTimeoutMs", REG_DWORD, dword(wait)));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(name, SERVICE_RUNNING, 30000, &status)) << name;
        EXPECT_EQ(preshutdown_timeout(name), wait + 10000) << name;
        ASSERT_TRUE(delete_setting_value(name, "StopTimeoutMs"));
    }
    // Both programs are past their start and swallow the Ctrl+C.
    for (int i = 0; i < 2; ++i) {
        std::vector<DWORD> ready;
        wait_until([&] { return !(ready = numbers_after(read_file(logs[i]), "ready")).empty(); }, 15000);
        ASSERT_EQ(ready.size(), 1u) << read_file(logs[i]);
        pids[i] = ready[0];
    }

    AsyncProcess stop = start_command_line(kestrun_line({"stop", stopped.name}));
    AsyncProcess uninstall = start_command_line(kestrun_line({"uninstall", removed.name}));
    std::vector<DWORD> checkpoints;
    DWORD stop_ms = 0, uninstall_ms = 0;
    bool record_left = true, program_left = true, removed_while_stopping = false;
    wait_until(
        [&] {
            if (uninstall_ms == 0 && process_ended(uninstall)) {
                // What uninstall left the moment it returned.
                uninstall_ms = GetTickCount() - uninstall.begin;
                record_left = service_exists(removed.name);
                program_left = process_alive(pids[1]);
            }
            if (stop_ms == 0 && process_ended(stop))
                stop_ms = GetTickCount() - stop.begin;
            // The removal comes after the stop, not while the program runs.
            if (uninstall_ms == 0 && process_alive(pids[1]) && !settings_key_exists(removed.name))
                removed_while_stopping = true;
            SERVICE_STATUS_PROCESS now{};
            bool stopping = query_service(stopped.name, &now) && now.dwCurrentState == SERVICE_STOP_PENDING;
            if (stopping && (checkpoints.empty() || checkpoints.back() != now.dwCheckPoint))
                checkpoints.push_back(now.dwCheckPoint);
            return uninstall_ms != 0 && stop_ms != 0;
        },
        wait + 30000, 100);
    ProcessResult stop_result = finish(stop);
    ProcessResult uninstall_result = finish(uninstall);
    std::string seen;
    for (DWORD c : checkpoints)
        seen += " " + std::to_string(c);
    printf("with StopTimeoutMs %lu deleted after the start: stop took %lu ms, uninstall %lu ms; checkpoints%s\n",
           wait, stop_ms, uninstall_ms, seen.c_str());

    EXPECT_EQ(stop_result.exit_code, 0u) << stop_result.out << stop_result.err;
    EXPECT_EQ(stop_result.out, stopped.name + " stopped\n");
    EXPECT_GE(stop_ms, wait - 500);
    EXPECT_LT(stop_ms, wait + 15000);
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(query_service(stopped.name, &status));
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_FALSE(process_alive(pids[0]));
    // The checkpoint only rises, and moves at least every 5 s.
    ASSERT_FALSE(checkpoints.empty());
    for (size_t i = 1; i < checkpoints.size(); ++i)
        EXPECT_GT(checkpoints[i], checkpoints[i - 1]);
    EXPECT_GE(checkpoints.back(), wait / 5000u);

    EXPECT_EQ(uninstall_result.exit_code, 0u) << uninstall_result.out << uninstall_result.err;
    EXPECT_EQ(uninstall_result.out, "removed service " + removed.name + "\n");
    EXPECT_GE(uninstall_ms, wait - 500);
    EXPECT_LT(uninstall_ms, wait + 15000);
    EXPECT_FALSE(removed_while_stopping);
    EXPECT_FALSE(record_left);
    EXPECT_FALSE(program_left);
    EXPECT_FALSE(settings_key_exists(removed.name));
}

TEST(SystemStopTimeout, PreshutdownTimeoutFollowsTheValueAtEveryStart)
{
    // A program that ends at its Ctrl+C: no stop here waits long.
    ServiceGuard service(unique_name("krt_preshut"));
    std::string dir = fresh_dir(service.name);
    ProcessResult installed = kestrun({"install", service.name, "-w", dir, "--", fixture_exe(), "idle"});
    ASSERT_EQ(installed.exit_code, 0u) << installed.err;
    ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, dword(1000)));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    EXPECT_EQ(preshutdown_timeout(service.name), 11000u);
    ProcessResult stop = kestrun({"stop", service.name});
    ASSERT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    // Without the value the stop waits 20 s again, and a reboot with it.
    ASSERT_TRUE(delete_setting_value(service.name, "StopTimeoutMs"));
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    EXPECT_EQ(preshutdown_timeout(service.name), 30000u);
    stop = kestrun({"stop", service.name});
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
}

} // namespace

namespace {

// A process that left the job on purpose but writes into the log's pipe:
// the stop must still end within the whole stop that the host announces
// and that the preshutdown timeout covers, not wait on that writer.
TEST(SystemStopTimeout, WriterOutsideTheJobDoesNotStretchTheStop)
{
    ServiceGuard service(unique_name("krt_leakwriter"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\log.txt";
    // An earlier run's log would name an earlier run's ticker (the test
    // program's id, and so the directory, comes again with a fresh prefix).
    DeleteFileA(log.c_str());
    ProcessResult result =
        kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "leak-tick", "20"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(1048576)));
    ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, dword(2000)));
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, nullptr));
    std::vector<DWORD> ticker;
    ASSERT_TRUE(wait_until([&] { return !(ticker = numbers_after(read_file(log), "ticker")).empty(); }, 10000));
    result = kestrun({"stop", service.name});
    printf("stop with a writer outside the job took %lu ms (preshutdown timeout %lu ms)\n", result.elapsed_ms,
           (unsigned long)preshutdown_timeout(service.name));
    kill_process(ticker[0], 1);
    EXPECT_EQ(result.out, service.name + " stopped\n");
    EXPECT_LE(result.elapsed_ms, preshutdown_timeout(service.name));
}

} // namespace
