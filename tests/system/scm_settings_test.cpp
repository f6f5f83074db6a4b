// The SCM's own settings of an installed service, changed as the system's
// tools change them (sc config, sc failure), through the same calls: the
// service still starts, stops and uninstalls, and its host leaves the
// changes as they are. Wine's sc has no config or failure, hence the calls.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// The start type and account as the SCM tells them.
struct ServiceConfig {
    bool read = false;
    DWORD start_type = 0;
    std::string account;
};

ServiceConfig query_config(SC_HANDLE service)
{
    ServiceConfig config;
    union {
        QUERY_SERVICE_CONFIGA header;
        BYTE bytes[8192];
    } buffer;
    DWORD needed = 0;
    if (!QueryServiceConfigA(service, &buffer.header, sizeof buffer, &needed))
        return config;
    config.read = true;
    config.start_type = buffer.header.dwStartType;
    config.account = buffer.header.lpServiceStartName != nullptr ? buffer.header.lpServiceStartName : "";
    return config;
}

TEST(SystemScmSettings, StartTypeDependenciesRecoveryAndAccountChangedLeaveTheServiceWorking)
{
    ServiceGuard dependency(unique_name("krt_scmdep"));
    ServiceGuard service(unique_name("krt_scm"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\program.log";
    DeleteFileA(log.c_str());
    ASSERT_EQ(kestrun({"install", dependency.name, "-a", "manual", "--", fixture_exe(), "tick", "d", "1000"}).exit_code,
              0u);
    ASSERT_EQ(kestrun({"install", service.name, "-a", "manual", "-l", log, "--", fixture_exe(), "tick", "t", "50"})
                  .exit_code,
              0u);
    SC_HANDLE scm = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE handle = OpenServiceA(scm, service.name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
    ASSERT_NE(handle, nullptr) << GetLastError();

    // sc config <name> start= auto (and the first half of delayed-auto,
    // whose delay, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, Wine refuses).
    EXPECT_TRUE(ChangeServiceConfigA(handle, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, NULL, NULL,
                                     NULL, NULL, NULL, NULL, NULL))
        << GetLastError();
    // sc config <name> depend= Tcpip/<other>: the whole list replaced.
    std::string dependencies = std::string("Tcpip") + '\0' + dependency.name + '\0' + '\0';
    EXPECT_TRUE(ChangeServiceConfigA(handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL, NULL,
                                     dependencies.data(), NULL, NULL, NULL))
        << GetLastError();
    // sc failure <name> reset= 3600 actions= restart/10000/restart/30000/restart/120000
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 120000}};
    SERVICE_FAILURE_ACTIONSA failure = {3600, NULL, NULL, 3, actions};
    EXPECT_TRUE(ChangeServiceConfig2A(handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) << GetLastError();
    // sc config <name> obj= "NT AUTHORITY\LocalService" password= ""
    EXPECT_TRUE(ChangeServiceConfigA(handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL, NULL,
                                     NULL, "NT AUTHORITY\\LocalService", "", NULL))
        << GetLastError();
    ServiceConfig changed = query_config(handle);
    ASSERT_TRUE(changed.read) << GetLastError();
    EXPECT_EQ(changed.start_type, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(changed.account, "NT AUTHORITY\\LocalService");

    // The host needs nothing for any of them: the program runs and stops
    // as before.
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("t 3\n") != std::string::npos; }, 15000)) << read_file(log);
    ProcessResult stopped = kestrun({"stop", service.name});
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
    EXPECT_EQ(stopped.out, service.name + " stopped\n");
    ASSERT_TRUE(query_service(service.name, &status));
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    // A run leaves the operator's changes as they were.
    ServiceConfig after = query_config(handle);
    EXPECT_EQ(after.start_type, changed.start_type);
    EXPECT_EQ(after.account, changed.account);
    CloseServiceHandle(handle);
    CloseServiceHandle(scm);

    ProcessResult removed = kestrun({"uninstall", service.name});
    EXPECT_EQ(removed.exit_code, 0u) << removed.err;
    EXPECT_FALSE(service_exists(service.name));
    EXPECT_FALSE(settings_key_exists(service.name));
}

} // namespace
