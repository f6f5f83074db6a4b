#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "fake/fake_platform.h"

namespace {

// The settings key under HKLM that belongs to the service name "svc" passed to the verbs. The last
// part has to match that name, or values stored here would not be found by the command.
const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

// The four verbs share one way of failing here: exit code 1, one error line, nothing on out. The
// settings key survives even for uninstall, because a service that could not be opened was not
// deleted either.
TEST(Control, EveryVerbReportsAServiceThatCannotBeOpened)
{
    for (const char *verb : {"uninstall", "start", "stop", "status"}) {
        FakePlatform platform;
        platform.registry[key]["Command"] = std::string("p\0", 2);
        platform.fail("OpenServiceA", ERROR_SERVICE_DOES_NOT_EXIST);
        // The manager handle is closed on the way out, after the failed open. With this switch on
        // the message must still say 1060, so the error code has to be taken before that close.
        platform.closes_clobber_last_error = true;
        EXPECT_EQ(service_control_command(verb, "svc"), 1) << verb;
        EXPECT_EQ(platform.err, "OpenService: (1060) " + FakePlatform::message_text(1060)) << verb;
        EXPECT_EQ(platform.out, "");
        // 0x1 is SC_MANAGER_CONNECT, the least right that lets a service be opened, so the verbs
        // ask for no right to create services.
        EXPECT_EQ(platform.args_of("OpenSCManagerA"), "NULL,NULL,0x1");
        EXPECT_EQ(platform.registry.count(key), 1u) << verb;
        EXPECT_EQ(platform.open_count(), 0u) << verb;
    }
}

// Without a manager handle there is nothing to open and nothing to close, so the verb must end
// straight after reporting. A close of the null handle would show up as a third call.
TEST(Control, EveryVerbReportsAnUnreachableScm)
{
    for (const char *verb : {"uninstall", "start", "stop", "status"}) {
        FakePlatform platform;
        platform.fail("OpenSCManagerA", ERROR_ACCESS_DENIED);
        EXPECT_EQ(service_control_command(verb, "svc"), 1) << verb;
        EXPECT_EQ(platform.err, "OpenSCManager: (5) " + FakePlatform::message_text(5)) << verb;
        EXPECT_EQ(platform.calls.size(), 2u); // the open and the error text
    }
}

// The full list of calls holds no QueryServiceStatus and no Sleep: "started" means that the
// request was accepted, not that the service has reached SERVICE_RUNNING. The service handle is
// closed before the manager's.
TEST(Control, StartAsksOnceAndDoesNotWait)
{
    FakePlatform platform;
    EXPECT_EQ(service_control_command("start", "svc"), 0);
    EXPECT_EQ(platform.out, "svc started\n");
    EXPECT_EQ(platform.names(), (std::vector<std::string>{"OpenSCManagerA", "OpenServiceA", "StartServiceA",
                                                          "CloseServiceHandle", "CloseServiceHandle"}));
    EXPECT_EQ(platform.args_of("StartServiceA"), "service,0,NULL");
    EXPECT_EQ(platform.args_of("CloseServiceHandle", 0), "service");
    EXPECT_EQ(platform.args_of("CloseServiceHandle", 1), "scm");
}

// A refusal alone does not say whether there is a stop to follow, so the state is queried once.
// Here it shows SERVICE_STOPPED, and the refusal's own error 1062 is what gets printed.
TEST(Control, StopThatIsRefusedLooksOnceAndDoesNotWait)
{
    FakePlatform platform;
    platform.fail("ControlService", ERROR_SERVICE_NOT_ACTIVE);
    platform.service_status.dwCurrentState = SERVICE_STOPPED;
    EXPECT_EQ(service_control_command("stop", "svc"), 1);
    EXPECT_EQ(platform.err, "ControlService: (1062) " + FakePlatform::message_text(1062));
    EXPECT_EQ(platform.count("QueryServiceStatus"), 1);
    EXPECT_EQ(platform.sleeps, 0);
    EXPECT_EQ(platform.open_count(), 0u);
}

// The state is queried before the first pause, so a service that stops at once costs no 100 ms
// sleep. The 1 passed to ControlService is SERVICE_CONTROL_STOP.
TEST(Control, StopSeenAtTheFirstQueryNeedsNoPause)
{
    FakePlatform platform;
    platform.service_status.dwCurrentState = SERVICE_STOPPED;
    EXPECT_EQ(service_control_command("stop", "svc"), 0);
    EXPECT_EQ(platform.out, "svc stopped\n");
    EXPECT_EQ(platform.args_of("ControlService"), "service,1");
    EXPECT_EQ(platform.count("QueryServiceStatus"), 1);
    EXPECT_EQ(platform.sleeps, 0);
}

// The usual limit when the status carries no progress: 300 queries with a 100 ms sleep after each,
// 300 x 100 = 30000 ms. Running out of time is told on out with exit code 1, and err stays empty
// because no call failed.
TEST(Control, StopThatNeverEndsPolls300Times)
{
    FakePlatform platform;
    platform.service_status.dwCurrentState = SERVICE_STOP_PENDING;
    EXPECT_EQ(service_control_command("stop", "svc"), 1);
    EXPECT_EQ(platform.out, "svc still stopping\n");
    EXPECT_EQ(platform.err, "");
    EXPECT_EQ(platform.count("QueryServiceStatus"), 300);
    EXPECT_EQ(platform.sleeps, 300);
    EXPECT_EQ(platform.slept_ms, 30000ul);
    EXPECT_EQ(platform.open_count(), 0u);
}

// The longer wait is (40000 + 5000 + 5000) / 100 = 500 polls. By the same sum 1000 ms would give
// 110, yet 300 are expected: a short timeout does not shorten the usual wait.
TEST(Control, StopWaitsAsLongAsTheServicesStopMayTake)
{
    // StopTimeoutMs 40 s: the whole stop's 45 s and 5 s more, in 100 ms
    // polls; unreadable or out of range, the usual 300.
    struct Case {
        DWORD type;
        DWORD value;
        int polls;
    };
    for (const Case &c : {Case{REG_DWORD, 40000, 500}, Case{REG_DWORD, 1000, 300}, Case{REG_SZ, 40000, 300},
                          Case{REG_DWORD, 700000, 300}}) {
        FakePlatform platform;
        // The value is stored as the raw four bytes of the DWORD, with its type set apart from it.
        // The REG_SZ case thus holds the same bytes as the first one, and the type alone makes it
        // fall back to 300 polls.
        platform.registry[key]["StopTimeoutMs"] = std::string((const char *)&c.value, 4);
        platform.registry_types[key]["StopTimeoutMs"] = c.type;
        platform.service_status.dwCurrentState = SERVICE_STOP_PENDING;
        EXPECT_EQ(service_control_command("stop", "svc"), 1);
        EXPECT_EQ(platform.count("QueryServiceStatus"), c.polls) << c.value;
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

// The service's record goes as soon as it is deleted: no removal wait.
void record_goes_when_deleted(FakePlatform &platform)
{
    platform.on_open_service = [&platform](SC_HANDLE, LPCSTR, DWORD access) -> SC_HANDLE {
        // The access right tells the removal probes from the verb's own opening: a probe asks for
        // exactly SERVICE_QUERY_STATUS. These probes fail from the start, not just after
        // DeleteService, so this suits verbs that open the service with other rights.
        if (access == SERVICE_QUERY_STATUS) {
            platform.last_error = ERROR_SERVICE_DOES_NOT_EXIST;
            return nullptr;
        }
        return (SC_HANDLE)platform.new_handle("service");
    };
}

// A service that reports its stop the SCM's way, as kestrun's host and any
// other may: SERVICE_STOP_PENDING with a checkpoint one higher every
// `step_ms` until `halt_ms`, each report with `hint_ms`; stopped from
// `stopped_ms` on (0: never). Its record goes as soon as it is deleted.
void stop_reported(FakePlatform &platform, ULONGLONG step_ms, ULONGLONG halt_ms, ULONGLONG stopped_ms, DWORD hint_ms)
{
    // The times count from this call, so the helper has to be called right before the verb. The
    // callback keeps its own copy of the start but refers to the platform, whose clock it reads at
    // each query.
    ULONGLONG begin = platform.now_ms;
    platform.on_query_status = [=, &platform](SC_HANDLE, LPSERVICE_STATUS status) {
        ULONGLONG since = platform.now_ms - begin;
        memset(status, 0, sizeof *status);
        // A stopped_ms of 0 has to be tested first, since any elapsed time is >= 0 and the service
        // would otherwise look stopped at the first query.
        status->dwCurrentState = stopped_ms != 0 && since >= stopped_ms ? SERVICE_STOPPED : SERVICE_STOP_PENDING;
        // The elapsed time is capped at halt_ms before the division, which freezes the checkpoint.
        // With a step of 2500 and a halt at 40000 it reaches 16 at 40 s and is still 16 at 45 s.
        // step_ms must not be 0.
        status->dwCheckPoint = (DWORD)(std::min(since, halt_ms) / step_ms);
        status->dwWaitHint = hint_ms;
        return TRUE;
    };
    record_goes_when_deleted(platform);
}

// One way a stop may progress and the wait it should get. The stop and uninstall tests below share
// these rows; result and out hold for stop alone, while waited_ms holds for both.
struct ProgressCase {
    const char *what;
    // Both count from the start of the wait: when the checkpoint ceases to rise, and when the
    // service shows as stopped. A halt_ms of 0 means that the checkpoint stays at 0 from the first
    // report.
    ULONGLONG halt_ms, stopped_ms;
    DWORD hint_ms;
    int result;
    const char *out;
    // Time on the fake clock, in steps of the 100 ms poll. A limit ends the wait at the first poll
    // past it: the last rise at 40000 plus the hint of 5000 gives 45000, hence 45100, and a hint
    // cut to 60000 gives 60100.
    ULONGLONG waited_ms;
};

// A checkpoint every 2.5 s, as the host reports; the usual count is 30 s.
const ProgressCase progress_cases[] = {
    {"rising until it stops at 60 s", 1000000, 60000, 5000, 0, "svc stopped\n", 60000},
    {"rising until 40 s, then still", 40000, 0, 5000, 1, "svc still stopping\n", 45100},
    {"still from the first report: the usual count", 0, 0, 5000, 1, "svc still stopping\n", 30000},
    {"still, but within a hint of 50 s, and stopped at 45 s", 0, 45000, 50000, 0, "svc stopped\n", 45000},
    {"still, with a hint of weeks: a minute at most", 0, 0, 1814400000, 1, "svc still stopping\n", 60100},
};

// Two limits work together. The usual 30 s are granted in any case, so a still checkpoint with a 5
// s hint gets 30000 ms, not 5000. Past that the wait goes on as long as the last rise of the
// checkpoint is no older than the wait hint, with the hint cut to one minute.
TEST(Control, StopIsWaitedForWhileItsCheckpointRisesWithinItsHint)
{
    for (const ProgressCase &c : progress_cases) {
        FakePlatform platform;
        stop_reported(platform, 2500, c.halt_ms, c.stopped_ms, c.hint_ms);
        ULONGLONG begin = platform.now_ms;
        EXPECT_EQ(service_control_command("stop", "svc"), c.result) << c.what;
        EXPECT_EQ(platform.out, c.out) << c.what;
        EXPECT_EQ(platform.err, "") << c.what;
        EXPECT_EQ(platform.now_ms - begin, c.waited_ms) << c.what;
        EXPECT_EQ(platform.open_count(), 0u) << c.what;
    }
}

// Uninstall follows a stop by the same limits but treats the outcome differently: where stop
// returns 1 for a halted stop, uninstall goes on to delete the service and returns 0.
TEST(Control, UninstallWaitsTheSameAndRemovesAfterAHaltedStopAllTheSame)
{
    for (const ProgressCase &c : progress_cases) {
        FakePlatform platform;
        platform.registry[key]["Command"] = std::string("p\0", 2);
        stop_reported(platform, 2500, c.halt_ms, c.stopped_ms, c.hint_ms);
        ULONGLONG begin = platform.now_ms;
        EXPECT_EQ(service_control_command("uninstall", "svc"), 0) << c.what;
        // Deleted once the stop wait is over, stopped or not: the record goes
        // at once here, so all the time was the stop's.
        EXPECT_EQ(platform.now_ms - begin, c.waited_ms) << c.what;
        // With DeleteService last among these names, no query or pause came after it. That rules
        // out a removal wait hidden in the time measured above.
        EXPECT_EQ(platform.names_among({"QueryServiceStatus", "Sleep", "DeleteService"}).back(), "DeleteService");
        EXPECT_EQ(platform.out, "removed service svc\n") << c.what;
        EXPECT_EQ(platform.registry.count(key), 0u) << c.what;
        EXPECT_EQ(platform.open_count(), 0u) << c.what;
    }
}

// Once a query fails there is nothing newer to go by, so the last state received decides the
// answer and the failure itself is not printed. With no successful query at all, that state is the
// one ControlService handed back.
TEST(Control, StopWhoseQueryFailsGoesByTheLastStatusReceived)
{
    struct Case {
        DWORD from_control;
        std::vector<DWORD> queries; // states of the successful queries before one fails
        int result;
        std::string out;
    };
    for (const Case &c : {Case{SERVICE_STOP_PENDING, {}, 1, "svc still stopping\n"},
                          Case{SERVICE_STOPPED, {}, 0, "svc stopped\n"},
                          Case{SERVICE_RUNNING, {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING}, 1, "svc still stopping\n"}}) {
        FakePlatform platform;
        // The state that comes back with the accepted stop request. In the third case it is
        // SERVICE_RUNNING, which two later pending answers replace, so the verb says "still
        // stopping".
        platform.service_status.dwCurrentState = c.from_control;
        size_t answered = 0;
        platform.on_query_status = [&](SC_HANDLE, LPSERVICE_STATUS status) -> BOOL {
            // Once the listed states are used up the query fails. An empty list makes the very
            // first query fail.
            if (answered == c.queries.size()) {
                platform.last_error = ERROR_INVALID_HANDLE;
                return FALSE;
            }
            status->dwCurrentState = c.queries[answered++];
            return TRUE;
        };
        EXPECT_EQ(service_control_command("stop", "svc"), c.result);
        EXPECT_EQ(platform.out, c.out);
        EXPECT_EQ(platform.err, "");
        // A pause follows each successful query that is not yet stopped, and none follows the
        // failed one: two pending answers give two sleeps, an empty list gives none.
        EXPECT_EQ(platform.sleeps, (int)c.queries.size());
    }
}

// The exit code of status tells scripts whether the service runs: 0 for SERVICE_RUNNING, 3 for the
// rest. The paused states and numbers that are no service state print as "?" instead of failing.
TEST(Control, StatusPrintsStateExitCodeAndCommand)
{
    struct Case {
        DWORD state;
        const char *name;
        int result;
    };
    for (const Case &c : {Case{SERVICE_STOPPED, "stopped", 3}, Case{SERVICE_START_PENDING, "starting", 3},
                          Case{SERVICE_STOP_PENDING, "stopping", 3}, Case{SERVICE_RUNNING, "running", 0},
                          Case{SERVICE_CONTINUE_PENDING, "?", 3}, Case{SERVICE_PAUSE_PENDING, "?", 3},
                          Case{SERVICE_PAUSED, "?", 3}, Case{0, "?", 3}, Case{99, "?", 3}}) {
        FakePlatform platform;
        // The length is given because the data holds NULs, at which a plain literal would be cut.
        // These 16 bytes are 14 characters and two NULs, and neither NUL may show in the output.
        platform.registry[key]["Command"] = std::string("C:\\p.exe \"a b\"\0", 16);
        platform.service_status.dwCurrentState = c.state;
        // The largest DWORD shows that the code is printed unsigned; as a signed number it would
        // read -1. Error 1066 is ERROR_SERVICE_SPECIFIC_ERROR, which says that the code to show is
        // the service-specific one.
        platform.service_status.dwServiceSpecificExitCode = 4294967295u;
        platform.service_status.dwWin32ExitCode = 1066;
        EXPECT_EQ(service_control_command("status", "svc"), c.result) << c.state;
        EXPECT_EQ(platform.out, std::string("svc: ") + c.name + " (exit 4294967295)\n  command: C:\\p.exe \"a b\"\n");
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

// A missing settings key is no error for status: the state is still printed, and the command line
// stays there with nothing after its label.
TEST(Control, StatusWithoutSettingsShowsAnEmptyCommand)
{
    FakePlatform platform;
    platform.service_status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_EQ(service_control_command("status", "svc"), 0);
    EXPECT_EQ(platform.out, "svc: running (exit 0)\n  command: \n");
}

// The registry does not ensure that a string value ends in a NUL, so data with and without one
// must show alike. REG_EXPAND_SZ is shown with its %ROOT% unexpanded, as it was stored.
TEST(Control, StatusShowsTheCommandAsStoredAndNoneOfAnotherType)
{
    struct Case {
        DWORD type;
        std::string data;
        const char *shown;
    };
    for (const Case &c : {Case{REG_SZ, std::string("a.exe x\0", 8), "a.exe x"},
                          Case{REG_SZ, "a.exe no-nul", "a.exe no-nul"},
                          Case{REG_EXPAND_SZ, std::string("%ROOT%\\a.exe\0", 14), "%ROOT%\\a.exe"},
                          Case{REG_DWORD, std::string("A\0\0\0", 4), ""},
                          Case{REG_MULTI_SZ, std::string("a.exe\0\0", 7), ""},
                          Case{REG_BINARY, "a.exe", ""}}) {
        FakePlatform platform;
        platform.registry[key]["Command"] = c.data;
        // The stored type has to decide, not the bytes: the REG_DWORD case holds "A" and NULs, and
        // the REG_BINARY case "a.exe", both of which would pass for text if the type were ignored.
        platform.registry_types[key]["Command"] = c.type;
        platform.service_status.dwCurrentState = SERVICE_STOPPED;
        EXPECT_EQ(service_control_command("status", "svc"), 3) << c.type;
        EXPECT_EQ(platform.out, std::string("svc: stopped (exit 0)\n  command: ") + c.shown + "\n") << c.type;
        EXPECT_EQ(platform.err, "") << c.type;
    }
}

// Without a state there is nothing to show, so out stays empty, the command line included, and the
// exit code is 1 and not the 3 of a service that is not running.
TEST(Control, StatusWhoseQueryFailsIsReported)
{
    FakePlatform platform;
    platform.fail("QueryServiceStatus", ERROR_ACCESS_DENIED);
    EXPECT_EQ(service_control_command("status", "svc"), 1);
    EXPECT_EQ(platform.err, "QueryServiceStatus: (5) " + FakePlatform::message_text(5));
    EXPECT_EQ(platform.out, "");
    EXPECT_EQ(platform.open_count(), 0u);
}

// Pins the whole order of an uninstall: stop, wait, delete, remove the settings, wait for the
// record to go. A changed order of calls fails here even if the end result is the same.
TEST(Control, UninstallStopsDeletesRemovesTheKeyAndWaitsForTheRecord)
{
    FakePlatform platform;
    platform.registry[key]["Command"] = std::string("p\0", 2);
    // Naming the parent key is enough to create it, empty. It is there to show later that
    // uninstall removes the service's own key and leaves the one above it.
    platform.registry["SOFTWARE\\Holmvik\\kestrun"];
    platform.service_status.dwCurrentState = SERVICE_STOP_PENDING;
    int queries = 0;
    platform.on_query_status = [&](SC_HANDLE, LPSERVICE_STATUS status) -> BOOL {
        // The first two queries answer pending and the third stopped, which gives three queries
        // with two pauses between them in the list below.
        status->dwCurrentState = ++queries < 3 ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
        return TRUE;
    };
    int probes = 0;
    platform.on_open_service = [&](SC_HANDLE, LPCSTR, DWORD access) -> SC_HANDLE {
        // The access is tested first, so the opening with full rights does not raise the count.
        // Probes one and two still find the service, and the third gets "does not exist", which
        // ends the wait.
        if (access == SERVICE_QUERY_STATUS && ++probes > 2) {
            platform.last_error = ERROR_SERVICE_DOES_NOT_EXIST;
            return nullptr;
        }
        return (SC_HANDLE)platform.new_handle("service");
    };
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    std::vector<std::string> calls;
    for (const auto &call : platform.calls)
        calls.push_back(call.name + "(" + call.args + ")");
    // The service handle is closed right after the deletion and before the first probe, because
    // Windows keeps a deleted service's record while a handle to it is open; a wait with the
    // handle still held would hold up what it waits for. Each probe that succeeds is closed again
    // for the same reason. The third probe yields no handle, so the manager's is the last one to
    // close. The look at the process uses a timeout of 0, so it does not block.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "OpenSCManagerA(NULL,NULL,0x1)",
                         "OpenServiceA(scm,\"svc\",0xf01ff)",
                         "ControlService(service,1)",
                         // How long the stop may take, by its StopTimeoutMs (absent here).
                         "RegOpenKeyExA(HKLM,\"" + key + "\",0,0x20019)",
                         "RegQueryValueExA(key:svc,\"StopTimeoutMs\",NULL,4)",
                         "RegCloseKey(key:svc)",
                         // While it stops, whether its process is still there.
                         "QueryServiceStatus(service)",
                         "QueryServiceStatusEx(service,0,36)",
                         "OpenProcess(0x100000,0,1717)",
                         "WaitForSingleObject(host,0)",
                         "CloseHandle(host)",
                         "Sleep(100)",
                         "QueryServiceStatus(service)",
                         "QueryServiceStatusEx(service,0,36)",
                         "OpenProcess(0x100000,0,1717)",
                         "WaitForSingleObject(host,0)",
                         "CloseHandle(host)",
                         "Sleep(100)",
                         "QueryServiceStatus(service)",
                         "DeleteService(service)",
                         "RegDeleteKeyA(HKLM,\"" + key + "\")",
                         "CloseServiceHandle(service)",
                         "OpenServiceA(scm,\"svc\",0x4)",
                         "CloseServiceHandle(service)",
                         "Sleep(100)",
                         "OpenServiceA(scm,\"svc\",0x4)",
                         "CloseServiceHandle(service)",
                         "Sleep(100)",
                         "OpenServiceA(scm,\"svc\",0x4)",
                         "CloseServiceHandle(scm)",
                     }));
    EXPECT_EQ(platform.out, "removed service svc\n");
    EXPECT_EQ(platform.registry.count(key), 0u);
    EXPECT_EQ(platform.registry.count("SOFTWARE\\Holmvik\\kestrun"), 1u); // the parents stay
    EXPECT_EQ(platform.open_count(), 0u);
}

// Two things are missing at once: the service is not running, so the stop is refused with 1062,
// and the registry has no settings key. Both already are what uninstall wants, so neither is
// reported.
TEST(Control, UninstallOfAStoppedServiceOrAMissingKeyIsNoError)
{
    FakePlatform platform;
    platform.fail("ControlService", ERROR_SERVICE_NOT_ACTIVE);
    platform.on_open_service = [&](SC_HANDLE, LPCSTR, DWORD access) -> SC_HANDLE {
        if (access == SERVICE_QUERY_STATUS) {
            platform.last_error = ERROR_SERVICE_DOES_NOT_EXIST;
            return nullptr;
        }
        return (SC_HANDLE)platform.new_handle("service");
    };
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    EXPECT_EQ(platform.out, "removed service svc\n");
    EXPECT_EQ(platform.err, "");
    EXPECT_EQ(platform.count("QueryServiceStatus"), 1); // one look: stopped, nothing to wait for
    EXPECT_EQ(platform.count("ControlService"), 1);
    EXPECT_EQ(platform.count("Sleep"), 0);
    // The key's removal is tried though there is none, and its failure leaves err empty and the
    // exit code 0.
    EXPECT_EQ(platform.count("RegDeleteKeyA"), 1);
    EXPECT_EQ(platform.open_count(), 0u);
}

// The settings may go only after the deletion has worked. If the key went first, a refused
// deletion would leave an installed service without its command.
TEST(Control, FailedDeleteLeavesTheSettingsKey)
{
    FakePlatform platform;
    platform.registry[key]["Command"] = std::string("p\0", 2);
    platform.service_status.dwCurrentState = SERVICE_STOPPED;
    platform.fail("DeleteService", ERROR_ACCESS_DENIED);
    // Handles are closed after the failed deletion too, so its error code has to be taken before
    // them for the message to say 5.
    platform.closes_clobber_last_error = true;
    EXPECT_EQ(service_control_command("uninstall", "svc"), 1);
    EXPECT_EQ(platform.err, "DeleteService: (5) " + FakePlatform::message_text(5));
    EXPECT_EQ(platform.out, "");
    EXPECT_EQ(platform.count("RegDeleteKeyA"), 0);
    EXPECT_EQ(platform.registry.count(key), 1u);
    EXPECT_EQ(platform.open_count(), 0u);
}

// No callback makes the probes fail here, so the record outlasts the whole removal wait. The
// deletion itself was accepted, so running out of probes still counts as removed, with exit code
// 0.
TEST(Control, UninstallWhoseRecordStaysStillReportsRemoval)
{
    FakePlatform platform;
    platform.fail("ControlService", ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    EXPECT_EQ(platform.out, "removed service svc\n");
    EXPECT_EQ(platform.count("OpenServiceA"), 301); // the opening and 300 probes
    EXPECT_EQ(platform.sleeps, 300);
    EXPECT_EQ(platform.open_count(), 0u);
}

// A service may be deleted while it is still stopping: Windows marks it, and the record goes once
// it has ended and its handles are closed. A stop that outlasts its wait is thus no reason to give
// up.
TEST(Control, UninstallStopWaitThatRunsOutGoesOn)
{
    FakePlatform platform;
    platform.service_status.dwCurrentState = SERVICE_STOP_PENDING;
    platform.on_open_service = [&](SC_HANDLE, LPCSTR, DWORD access) -> SC_HANDLE {
        if (access == SERVICE_QUERY_STATUS) {
            platform.last_error = ERROR_SERVICE_DOES_NOT_EXIST;
            return nullptr;
        }
        return (SC_HANDLE)platform.new_handle("service");
    };
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    EXPECT_EQ(platform.count("QueryServiceStatus"), 300);
    // All 300 pauses belong to the stop wait, since the first removal probe finds the record gone.
    EXPECT_EQ(platform.sleeps, 300);
    EXPECT_EQ(platform.count("DeleteService"), 1);
    EXPECT_EQ(platform.out, "removed service svc\n");
}

} // namespace

namespace {

// Answers QueryServiceStatus with these states in turn, the last one for
// ever after; a stopped one with these exit codes.
void states_in_turn(FakePlatform &platform, std::vector<DWORD> states, DWORD win32_exit = 0, DWORD specific_exit = 0)
{
    // The position lives on the heap because the callback outlasts this function, and because
    // copies of the callback must share one count.
    auto next = std::make_shared<size_t>(0);
    platform.on_query_status = [states, next, win32_exit, specific_exit](SC_HANDLE, LPSERVICE_STATUS status) {
        memset(status, 0, sizeof *status);
        // The index stops at the last state, which then repeats without end. The list must not be
        // empty: size() - 1 would wrap round and the read would go past the vector.
        status->dwCurrentState = states[std::min(*next, states.size() - 1)];
        if (status->dwCurrentState == SERVICE_STOPPED) {
            status->dwWin32ExitCode = win32_exit;
            status->dwServiceSpecificExitCode = specific_exit;
        }
        ++*next;
        return TRUE;
    };
    record_goes_when_deleted(platform);
}

// The trace: the refused request is followed by one look, which shows a start under way. Two more
// pending answers cost a pause each, then SERVICE_RUNNING ends that wait and the stop is asked
// again. Its own wait takes one pending answer and one stopped, which makes six queries and three
// pauses before the deletion.
TEST(Control, UninstallOfAServiceStillStartingWaitsForTheStartThenStopsIt)
{
    FakePlatform platform;
    platform.fail("ControlService", ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    states_in_turn(platform, {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING,
                              SERVICE_STOP_PENDING, SERVICE_STOPPED});
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    EXPECT_EQ(platform.names_among({"ControlService", "QueryServiceStatus", "Sleep", "DeleteService"}),
              (std::vector<std::string>{"ControlService", "QueryServiceStatus", "QueryServiceStatus", "Sleep",
                                        "QueryServiceStatus", "Sleep", "QueryServiceStatus", "ControlService",
                                        "QueryServiceStatus", "Sleep", "QueryServiceStatus", "DeleteService"}));
    EXPECT_EQ(platform.out, "removed service svc\n");
    EXPECT_EQ(platform.err, "");
}

// The refusal is the same 1052 as for a service still starting; the look after it makes the
// difference. As it shows a stop under way, a second request would gain nothing, and the first of
// the three queries is that look.
TEST(Control, UninstallOfAServiceAlreadyStoppingWaitsWithoutAskingAgain)
{
    FakePlatform platform;
    platform.fail("ControlService", ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    states_in_turn(platform, {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED});
    EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
    EXPECT_EQ(platform.count("ControlService"), 1);
    EXPECT_EQ(platform.names_among({"QueryServiceStatus", "DeleteService"}),
              (std::vector<std::string>{"QueryServiceStatus", "QueryServiceStatus", "QueryServiceStatus",
                                        "DeleteService"}));
}

TEST(Control, UninstallOfAStartThatNeverSettlesWaitsOnlyBoundedly)
{
    // The usual count when the start claims nothing; a minute at most past
    // it when it claims weeks.
    for (DWORD hint_ms : {0u, 1814400000u}) {
        FakePlatform platform;
        // Both requests are refused, the first one and the one made after the start's wait ran
        // out. Uninstall then deletes the service all the same.
        platform.fail("ControlService", ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 2);
        platform.on_query_status = [hint_ms](SC_HANDLE, LPSERVICE_STATUS status) {
            memset(status, 0, sizeof *status);
            status->dwCurrentState = SERVICE_START_PENDING;
            status->dwWaitHint = hint_ms;
            return TRUE;
        };
        record_goes_when_deleted(platform);
        EXPECT_EQ(service_control_command("uninstall", "svc"), 0);
        // At 100 ms a pause, 300 are the usual 30 s. The hint of weeks is cut to 60 s, and the
        // wait ends at the first poll past it: 601 pauses, 60100 ms. The second refusal adds no
        // further wait.
        EXPECT_EQ(platform.sleeps, hint_ms == 0 ? 300 : 601) << hint_ms;
        EXPECT_EQ(platform.count("ControlService"), 2); // asked again once the wait ran out
        EXPECT_EQ(platform.count("DeleteService"), 1);
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

// The service's process as QueryServiceStatusEx and OpenProcess show it:
// running, ended, or no process id at all (0).
enum class Host { alive, ended, none };

// What `stop` and `uninstall` answer to each state the SCM may show when
// they ask, and to each refusal it may give.
struct AnswerCase {
    const char *what;
    const char *verb;
    // Serves as script and as expectation: the test also checks that ControlService was called
    // exactly as many times as there are entries, so a row with one entry demands that the verb
    // does not ask again.
    std::vector<DWORD> requests; // ControlService's answers in turn: 0 accepted, else its error
    // Includes the look that follows a refusal, not just the answers to the polls. It needs at
    // least one entry, as states_in_turn repeats the last.
    std::vector<DWORD> states;   // QueryServiceStatus's in turn, the last one for ever after
    DWORD delete_error;          // DeleteService's error (0: it works)
    int result;
    const char *out;
    DWORD reported;        // the code of the error line (0: none)
    // Compared just for an uninstall that returns 0; other rows leave it at 0.
    DWORD state_at_delete; // what the last look before DeleteService saw
    // False where the service was not seen to stop: its record stays until it ends, so probing for
    // its removal would use up the wait for nothing.
    bool removal_wait;     // whether the record's removal was waited for
    Host host = Host::alive; // the service's process while the SCM shows it stopping
    // With 1066 here the message quotes specific_exit as "exit 7"; another code is quoted itself,
    // as "error 1067".
    DWORD win32_exit = 0;    // the stopped service's exit codes
    DWORD specific_exit = 0;
};

const DWORD start_p = SERVICE_START_PENDING, stop_p = SERVICE_STOP_PENDING, running = SERVICE_RUNNING,
            stopped = SERVICE_STOPPED;

// How to read a row, by the second one: the request is refused with 1061, and the look shows
// start_p, so the start is followed through start_p to running. The second request is accepted
// (0), and stop_p and stopped end it with "svc stopped". The look is needed because 1061 comes for
// a start under way as well as for a stop, and the two want different answers: one is asked again,
// the other just followed.
const AnswerCase answer_cases[] = {
    {"stop under way (1061): followed as its own, not asked again", "stop", {1061}, {stop_p, stop_p, stopped}, 0,
     0, "svc stopped\n", 0, 0, false},
    {"start under way (1061, Windows): followed, then stopped", "stop", {1061, 0},
     {start_p, start_p, running, stop_p, stopped}, 0, 0, "svc stopped\n", 0, 0, false},
    {"start under way (1052, Wine): followed, then stopped", "stop", {1052, 0}, {start_p, running, stopped}, 0, 0,
     "svc stopped\n", 0, 0, false},
    {"start that fails: stopped without a request", "stop", {1061}, {start_p, stopped}, 0, 0, "svc stopped\n", 0, 0,
     false},
    {"start followed, then refused again: that error", "stop", {1052, 1061}, {start_p, running}, 0, 1, "", 1061, 0,
     false},
    {"start followed, then refused for another's stop: that stop followed", "stop", {1052, 1061},
     {start_p, running, stop_p, stopped}, 0, 0, "svc stopped\n", 0, 0, false},
    {"stop under way (1061) that ends before the look: stopped", "stop", {1061}, {stopped}, 0, 0, "svc stopped\n", 0,
     0, false},
    {"start under way (1052) that ends before the look: asked again", "stop", {1052, 0}, {running, stopped}, 0, 0,
     "svc stopped\n", 0, 0, false},
    {"already stopped (1062): the error", "stop", {1062}, {stopped}, 0, 1, "", 1062, 0, false},
    // A service that ends with an error of its own was not stopped by the
    // request, whatever became of it: its recovery actions apply.
    {"stop under way (1061) that ends with the program's code: said, exit 1", "stop", {1061},
     {stop_p, stop_p, stopped}, 0, 1, "svc stopped by itself (exit 7)\n", 0, 0, false, Host::alive, 1066, 7},
    {"stop under way (1061) that ends with its code before the look", "stop", {1061}, {stopped}, 0, 1,
     "svc stopped by itself (exit 7)\n", 0, 0, false, Host::alive, 1066, 7},
    {"stop taken, yet ended with the program's code", "stop", {0}, {stop_p, stopped}, 0, 1,
     "svc stopped by itself (exit 7)\n", 0, 0, false, Host::alive, 1066, 7},
    {"stop taken, ended with a system error", "stop", {0}, {stop_p, stopped}, 0, 1,
     "svc stopped by itself (error 1067)\n", 0, 0, false, Host::alive, 1067, 0},
    {"start that fails with its code", "stop", {1061}, {start_p, stopped}, 0, 1, "svc stopped by itself (exit 2)\n",
     0, 0, false, Host::alive, 1066, 2},
    {"already stopped with the program's code (1062): the error", "stop", {1062}, {stopped}, 0, 1, "", 1062, 0,
     false, Host::alive, 1066, 7},
    {"running, taking no stop (1052): asked again, the error", "stop", {1052, 1052}, {running}, 0, 1, "", 1052, 0,
     false},
    {"stop under way that halts", "stop", {1061}, {stop_p}, 0, 1, "svc still stopping\n", 0, 0, false},
    {"start that outlasts its wait: still starting", "stop", {1052, 1052}, {start_p}, 0, 1, "svc still starting\n", 0,
     0, false},
    {"its process gone as it stops: said once it has settled", "stop", {0}, {stop_p}, 0, 1,
     "svc still stopping, but its process has ended\n", 0, 0, false, Host::ended},
    {"its process gone during another's stop (1061)", "stop", {1061}, {stop_p}, 0, 1,
     "svc still stopping, but its process has ended\n", 0, 0, false, Host::ended},
    {"its process gone as it stops: not removed", "uninstall", {0}, {stop_p}, 0, 1,
     "svc still stopping, but its process has ended\n", 0, 0, false, Host::ended},
    {"no process left as it stops (id 0, Wine): the same", "stop", {0}, {stop_p}, 0, 1,
     "svc still stopping, but its process has ended\n", 0, 0, false, Host::none},
    // The host reports its stop and ends between the query and the look at
    // its process: the next query shows it stopped.
    {"its process ends as it reports the stop: stopped", "stop", {0}, {stop_p, stopped}, 0, 0, "svc stopped\n", 0,
     0, false, Host::ended},
    {"its process ends as it reports the stop: removed", "uninstall", {0}, {stop_p, stopped}, 0, 0,
     "removed service svc\n", 0, stopped, true, Host::ended},
    {"no process id as it reports the stop: stopped", "stop", {0}, {stop_p, stopped}, 0, 0, "svc stopped\n", 0, 0,
     false, Host::none},
    {"stop of someone else under way (1061): not asked again, deleted once stopped", "uninstall", {1061},
     {stop_p, stop_p, stopped}, 0, 0, "removed service svc\n", 0, stopped, true},
    {"stop under way (1061) that ends with the program's code: said, removed", "uninstall", {1061},
     {stop_p, stopped}, 0, 0, "svc stopped by itself (exit 7)\nremoved service svc\n", 0, stopped, true,
     Host::alive, 1066, 7},
    {"stopped earlier with the program's code (1062): removed, nothing more", "uninstall", {1062}, {stopped}, 0, 0,
     "removed service svc\n", 0, stopped, true, Host::alive, 1066, 7},
    {"start under way (1052): followed, stopped, deleted once stopped", "uninstall", {1052, 0},
     {start_p, running, stop_p, stopped}, 0, 0, "removed service svc\n", 0, stopped, true},
    {"marked for deletion by someone else (1072): that removal followed", "uninstall", {1062}, {stopped}, 1072, 0,
     "removed service svc\n", 0, stopped, true},
    {"deletion refused otherwise: its error, the key kept", "uninstall", {1062}, {stopped}, 5, 1, "", 0, stopped,
     false},
    {"halted stop: removed right after its wait", "uninstall", {0}, {stop_p}, 0, 0, "removed service svc\n", 0,
     stop_p, false},
    {"running, taking no stop: asked again, marked, not waited for", "uninstall", {1052, 1052}, {running}, 0, 0,
     "removed service svc\n", 0, running, false},
};

// Runs each row through a fresh platform, then checks the calls made as well as the text, since
// two paths can print the same words and still differ in what they asked or deleted.
TEST(Control, VerbsAnswerEachStateAndRefusal)
{
    for (const AnswerCase &c : answer_cases) {
        FakePlatform platform;
        platform.registry[key]["Command"] = std::string("p\0", 2);
        // The answers are queued in the row's order. An accepted request needs its own turn in
        // that queue, so that it falls in the right place among the refusals.
        for (DWORD answer : c.requests) {
            if (answer == 0)
                platform.pass("ControlService", 1);
            else
                platform.fail("ControlService", answer);
        }
        if (c.delete_error != 0)
            platform.fail("DeleteService", c.delete_error);
        // This also makes the first removal probe find the record gone, which is why the number of
        // probes below can be no more than 1.
        states_in_turn(platform, c.states, c.win32_exit, c.specific_exit);
        platform.host_ended = c.host == Host::ended;
        if (c.host == Host::none)
            platform.service_pid = 0;
        ULONGLONG began = platform.now_ms;
        EXPECT_EQ(service_control_command(c.verb, "svc"), c.result) << c.what;
        EXPECT_EQ(platform.out, c.out) << c.what;
        std::string error_line;
        // A refused deletion is expected as an error line just when the verb fails. The row with
        // 1072 returns 0, because the service is already marked for deletion, and so must leave
        // err empty.
        if (c.reported != 0)
            error_line = fmt("ControlService: (%lu) ", (unsigned long)c.reported) + FakePlatform::message_text(c.reported);
        else if (c.result != 0 && c.delete_error != 0)
            error_line = fmt("DeleteService: (%lu) ", (unsigned long)c.delete_error) +
                         FakePlatform::message_text(c.delete_error);
        EXPECT_EQ(platform.err, error_line) << c.what;
        EXPECT_EQ(platform.count("ControlService"), (int)c.requests.size()) << c.what;
        bool uninstall = std::string(c.verb) == "uninstall";
        if (uninstall && c.result == 0) {
            // The answer of the last look before the deletion.
            int looks = 0;
            for (const auto &call : platform.calls) {
                if (call.name == "DeleteService")
                    break;
                looks += call.name == "QueryServiceStatus";
            }
            // Has to end the test at 0 looks: the index below subtracts 1 from an unsigned count,
            // which would wrap round.
            ASSERT_GT(looks, 0) << c.what;
            // Turns the number of looks into the state last seen, by the rule of states_in_turn.
            // Four looks at a list of four give index 3; 300 looks at the single stop_p of a
            // halted stop give min(300, 1) - 1 = 0.
            EXPECT_EQ(c.states[std::min((size_t)looks, c.states.size()) - 1], c.state_at_delete) << c.what;
            EXPECT_EQ(platform.registry.count(key), 0u) << c.what;
        }
        // A failed uninstall keeps the settings, whether the deletion was refused or not tried
        // because the host had gone.
        if (uninstall && c.result != 0) {
            EXPECT_EQ(platform.registry.count(key), 1u) << c.what;
        }
        // Taken from the expected text, so a row needs no field of its own for it. In these rows
        // uninstall must not call DeleteService; in its other rows it calls it once, even where
        // the call is refused.
        bool gone = strstr(c.out, "its process has ended") != nullptr;
        EXPECT_EQ(platform.count("DeleteService"), uninstall && !gone ? 1 : 0) << c.what;
        if (gone) {
            // Once the ended process has settled, not after a halted stop's wait.
            EXPECT_GE(platform.now_ms - began, (ULONGLONG)host_end_settle_ms) << c.what;
            // Under twice the settling time, the verdict cannot have come from the 30 s wait for a
            // halted stop as long as that time is short; the lower bound keeps it from being given
            // at the first sight of an ended process.
            EXPECT_LT(platform.now_ms - began, (ULONGLONG)(2 * host_end_settle_ms)) << c.what;
        }
        // Probes are counted by the access right they ask for, SERVICE_QUERY_STATUS, printed as
        // 0x4. The opening by uninstall asks for 0xf01ff and does not match.
        int probes = 0;
        for (const auto &call : platform.calls)
            probes += call.name == "OpenServiceA" && call.args.find(",0x4") != std::string::npos;
        EXPECT_EQ(probes, c.removal_wait ? 1 : 0) << c.what;
        EXPECT_EQ(platform.open_count(), 0u) << c.what;
    }
}

} // namespace
