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

TEST(SystemStopTimeout, ShortAndLongStopWaitsAreHonouredAndTheLongOneShowsProgress)
{
    // 3 s, then 40 s: longer than the 30 s that stop waits without the value.
    ServiceGuard service(unique_name("krt_stopwait"));
    ASSERT_NO_FATAL_FAILURE(install_swallower(service.name));
    // What install promises a reboot: the default stop, 25 s, and 5 s more.
    EXPECT_EQ(preshutdown_timeout(service.name), 30000u);
    for (DWORD wait : {3000u, 40000u}) {
        ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, dword(wait)));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status)) << wait;
        // Stop, shutdown and preshutdown.
        EXPECT_EQ(status.dwControlsAccepted, 0x105u);
        // The host raised the reboot's wait to cover this stop.
        EXPECT_EQ(preshutdown_timeout(service.name), wait + 3000 + 2000 + 5000);
        Sleep(500); // the program is past its start and swallows the Ctrl+C

        AsyncProcess stop = start_command_line(kestrun_line({"stop", service.name}));
        std::vector<DWORD> checkpoints;
        wait_until(
            [&] {
                SERVICE_STATUS_PROCESS now{};
                if (!query_service(service.name, &now) || now.dwCurrentState != SERVICE_STOP_PENDING)
                    return now.dwCurrentState == SERVICE_STOPPED;
                if (checkpoints.empty() || checkpoints.back() != now.dwCheckPoint)
                    checkpoints.push_back(now.dwCheckPoint);
                return false;
            },
            wait + 20000, 200);
        ProcessResult result = finish(stop);
        std::string seen;
        for (DWORD c : checkpoints)
            seen += " " + std::to_string(c);
        printf("stop with StopTimeoutMs %lu took %lu ms, checkpoints%s\n", wait, result.elapsed_ms, seen.c_str());
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.out, service.name + " stopped\n");
        EXPECT_GE(result.elapsed_ms, wait - 500);
        EXPECT_LT(result.elapsed_ms, wait + 15000);
        ASSERT_TRUE(query_service(service.name, &status));
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
        // The checkpoint only rises, and in a long stop it moves at least
        // every 5 s.
        for (size_t i = 1; i < checkpoints.size(); ++i)
            EXPECT_GT(checkpoints[i], checkpoints[i - 1]);
        if (wait == 40000u) {
            ASSERT_FALSE(checkpoints.empty());
            EXPECT_GE(checkpoints.back(), 40000u / 5000u);
        }
    }
}

} // namespace
