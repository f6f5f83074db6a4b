#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"

namespace {

const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

// dwCurrentState, dwControlsAccepted, dwWin32ExitCode,
// dwServiceSpecificExitCode, dwCheckPoint, dwWaitHint (the type is checked
// for every report).
struct Report {
    DWORD state, controls, win32, specific, checkpoint, hint;
    bool operator==(const Report &o) const
    {
        return state == o.state && controls == o.controls && win32 == o.win32 && specific == o.specific &&
               checkpoint == o.checkpoint && hint == o.hint;
    }
};

std::ostream &operator<<(std::ostream &out, const Report &r)
{
    return out << "{state " << r.state << ", controls " << r.controls << ", win32 " << r.win32 << ", specific "
               << r.specific << ", checkpoint " << r.checkpoint << ", hint " << r.hint << "}";
}

const Report start_report{SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 5000};
// Stop, shutdown and preshutdown (0x105) from the running report on.
const DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
const Report running_report{SERVICE_RUNNING, accepted, NO_ERROR, 0, 0, 0};
const Report stop_pending_report{SERVICE_STOP_PENDING, accepted, NO_ERROR, 0, 0, 25000};
const Report stopped_on_request{SERVICE_STOPPED, accepted, NO_ERROR, 0, 0, 0};
Report stopped_with(DWORD code)
{
    return {SERVICE_STOPPED, accepted, ERROR_SERVICE_SPECIFIC_ERROR, code, 0, 0};
}

std::vector<Report> reports(const FakePlatform &platform)
{
    std::vector<Report> result;
    for (const auto &s : platform.reports) {
        EXPECT_EQ(s.dwServiceType, (DWORD)SERVICE_WIN32_OWN_PROCESS);
        result.push_back({s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                          s.dwCheckPoint, s.dwWaitHint});
    }
    return result;
}

void installed(FakePlatform &platform, const std::string &command = "prog")
{
    strcpy(hosted_service_name, "svc");
    platform.registry[key]["Command"] = command + '\0';
    platform.registry[key]["WorkDir"] = std::string("\0", 1);
    platform.registry[key]["LogFile"] = std::string("\0", 1);
}

void run_host()
{
    char name[] = "as-the-scm-says", parameter[] = "ignored";
    LPSTR argv[] = {name, parameter};
    host_service_main(2, argv);
}

// The stop control arrives while the host waits.
void stop_during_wait(FakePlatform &platform, DWORD control = SERVICE_CONTROL_STOP)
{
    platform.on_wait_multiple = [control](DWORD, const HANDLE *) {
        EXPECT_EQ(host_control_handler(control, 0, nullptr, nullptr), (DWORD)NO_ERROR);
        return WAIT_OBJECT_0;
    };
}

TEST(Host, FailedRegistrationSendsNothing)
{
    FakePlatform platform;
    installed(platform);
    platform.fail("RegisterServiceCtrlHandlerExA", ERROR_SERVICE_DOES_NOT_EXIST);
    run_host();
    EXPECT_EQ(platform.names(), std::vector<std::string>{"RegisterServiceCtrlHandlerExA"});
}

struct ExitCase {
    DWORD exit_code;
    bool query_fails;
    DWORD reported;
};

class HostChildEnd : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HostChildEnd, ReportsTheChildsExitCodeAsServiceSpecific)
{
    FakePlatform platform;
    installed(platform);
    platform.child_exit_code = GetParam().exit_code;
    if (GetParam().query_fails)
        platform.fail("GetExitCodeProcess", ERROR_ACCESS_DENIED);
    run_host();
    EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, running_report, stopped_with(GetParam().reported)}));
    EXPECT_EQ(platform.args_of("RegisterServiceCtrlHandlerExA"), "\"svc\",host_control_handler,NULL");
    EXPECT_EQ(platform.args_of("CreateEventA"), "NULL,1,0,NULL");
    EXPECT_EQ(platform.args_of("WaitForMultipleObjects"), "2,[H1 H12],0,4294967295");
    // The child's handle and its job are closed before the final report;
    // only the stop event lives on.
    EXPECT_EQ(platform.names_among({"CloseHandle", "SetServiceStatus"}).back(), "SetServiceStatus");
    EXPECT_EQ(child_process.hProcess, nullptr);
    ASSERT_EQ(platform.open_count(), 1u);
    EXPECT_EQ(platform.open_handles.begin()->second, "event");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostChildEnd,
                         ::testing::Values(ExitCase{0, false, 1}, ExitCase{3, false, 3},
                                           ExitCase{0xC0000005u, false, 0xC0000005u}, ExitCase{7, true, 1}));

TEST(Host, ChildThatEndsByItselfTakesItsTreeAlongBeforeTheReport)
{
    FakePlatform platform;
    installed(platform);
    platform.job_processes = 2; // the child's leftovers, which go only after a while
    platform.job_lingers = true;
    run_host();
    EXPECT_EQ(platform.names_among({"GetExitCodeProcess", "TerminateJobObject", "CreateIoCompletionPort",
                                    "GetQueuedCompletionStatus", "CloseHandle", "SetServiceStatus"}),
              (std::vector<std::string>{"SetServiceStatus", "CloseHandle", "SetServiceStatus", "GetExitCodeProcess",
                                        "CloseHandle", "TerminateJobObject", "CreateIoCompletionPort",
                                        "GetQueuedCompletionStatus", "CloseHandle", "CloseHandle",
                                        "SetServiceStatus"}));
    EXPECT_EQ(platform.args_of("GetQueuedCompletionStatus"), "H14,3000");
    EXPECT_EQ(platform.args_of("SetInformationJobObject", 1),
              fmt("H11,%d,%zu", (int)JobObjectAssociateCompletionPortInformation,
                  sizeof(JOBOBJECT_ASSOCIATE_COMPLETION_PORT)));
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, JobAlreadyEmptyCostsNoWaitAndNoPort)
{
    FakePlatform platform;
    installed(platform);
    run_host(); // the job's count is 0 once the child has ended
    EXPECT_EQ(platform.count("TerminateJobObject"), 1);
    EXPECT_EQ(platform.args_of("QueryInformationJobObject"),
              fmt("H11,%d,%zu,NULL", (int)JobObjectBasicAccountingInformation,
                  sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION)));
    EXPECT_EQ(platform.count("CreateIoCompletionPort"), 0);
    EXPECT_EQ(platform.count("GetQueuedCompletionStatus"), 0);
    EXPECT_EQ(platform.sleeps, 0);
}

TEST(Host, JobThatNeverReportsEmptyDelaysTheReportOnlyBoundedly)
{
    // A port that never says "empty", and one that cannot be had, where
    // the count is looked at in short pauses.
    for (bool port : {true, false}) {
        FakePlatform platform;
        installed(platform);
        platform.job_processes = 1;
        platform.job_lingers = true;
        if (port)
            platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
        else
            platform.fail("CreateIoCompletionPort", ERROR_NOT_ENOUGH_MEMORY);
        ULONGLONG begin = platform.now_ms;
        run_host();
        EXPECT_EQ(platform.now_ms - begin, 3000u) << port;
        EXPECT_EQ(platform.count("GetQueuedCompletionStatus"), port ? 1 : 0);
        EXPECT_EQ(platform.sleeps, port ? 0 : 3000 / 50);
        EXPECT_EQ(reports(platform).back(), stopped_with(1));
        EXPECT_EQ(platform.open_count(), 1u);
    }
}

TEST(Host, MessagesOfEarlierEndsDoNotEndTheWait)
{
    FakePlatform platform;
    installed(platform);
    platform.job_processes = 3;
    platform.job_lingers = true;
    platform.port_backlog = 2; // two process ends come before the job empties
    run_host();
    EXPECT_EQ(platform.count("GetQueuedCompletionStatus"), 3);
    EXPECT_EQ(platform.count("QueryInformationJobObject"), 4);
    EXPECT_EQ(reports(platform).back(), stopped_with(1));
}

TEST(Host, FailedWaitIsTakenAsTheChildsEndAndEndsTheTree)
{
    FakePlatform platform;
    installed(platform);
    platform.fail("WaitForMultipleObjects", ERROR_INVALID_HANDLE);
    platform.child_exit_code = STILL_ACTIVE;
    run_host();
    EXPECT_EQ(reports(platform).back(), stopped_with(STILL_ACTIVE));
    // Closing the job ends the child that still runs.
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, MissingCommandNeverReportsRunning)
{
    FakePlatform platform;
    strcpy(hosted_service_name, "svc");
    platform.registry[key]["WorkDir"] = std::string("\0", 1);
    platform.last_error = 1; // stale
    run_host();
    EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, stopped_with(ERROR_FILE_NOT_FOUND)}));
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, FailedCreateProcessReportsItsError)
{
    FakePlatform platform;
    installed(platform, "missing.exe");
    platform.fail("CreateProcessA", ERROR_FILE_NOT_FOUND);
    run_host();
    EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, stopped_with(ERROR_FILE_NOT_FOUND)}));
}

TEST(Host, WithoutStopEventNoChildIsLaunched)
{
    for (DWORD error : {(DWORD)ERROR_NOT_ENOUGH_MEMORY, (DWORD)0}) {
        FakePlatform platform;
        installed(platform);
        platform.fail("CreateEventA", error);
        run_host();
        EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, stopped_with(error != 0 ? error : 1)}));
        EXPECT_EQ(platform.count("CreateProcessA"), 0);
        EXPECT_EQ(platform.count("RegOpenKeyExA"), 0);
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

TEST(Host, StopSendsCtrlCToTheConsoleAndEndsWithNoError)
{
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    run_host();
    EXPECT_EQ(reports(platform),
              (std::vector<Report>{start_report, running_report, stop_pending_report, stopped_on_request}));
    std::vector<std::string> after_wait;
    bool seen = false;
    for (const auto &call : platform.calls) {
        seen = seen || call.name == "WaitForMultipleObjects";
        if (seen && call.name != "GetTickCount64")
            after_wait.push_back(call.name + "(" + call.args + ")");
    }
    std::string accounting = fmt("QueryInformationJobObject(H11,%d,%zu,NULL)", (int)JobObjectBasicAccountingInformation,
                                 sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION));
    EXPECT_EQ(after_wait, (std::vector<std::string>{
                              "WaitForMultipleObjects(2,[H1 H12],0,4294967295)",
                              "SetServiceStatus(status_handle,state=3)",
                              "SetEvent(H1)",
                              "AttachConsole(4242)",
                              "SetConsoleCtrlHandler(ignore_console_ctrl,1)",
                              "GenerateConsoleCtrlEvent(0,0)",
                              "FreeConsole()",
                              // The first slice of the wait, up to the first progress report.
                              "WaitForSingleObject(H12,2500)",
                              // The child's tree is already empty: no wait.
                              accounting,
                              "TerminateJobObject(H11,1)",
                              accounting,
                              "CloseHandle(H12)",
                              "CloseHandle(H11)",
                              "ReportEventA(source,4,0,0x40000002,NULL,2,0,NULL)", // stopped, as asked
                              "SetServiceStatus(status_handle,state=1)",
                          }));
    EXPECT_EQ(platform.count("GetExitCodeProcess"), 0);
    EXPECT_EQ(platform.count("SetConsoleCtrlHandler"), 1); // never a NULL handler, never removed
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, TreeGetsTheRestOfTheStopWaitAfterTheChildEnds)
{
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.job_processes = 2; // the child and a grandchild, which finishes later
    platform.job_lingers = true;
    platform.on_wait_single = [&](HANDLE, DWORD) {
        platform.now_ms += 1500; // the child took 1.5 s to finish
        platform.job_processes = 1;
        return (DWORD)WAIT_OBJECT_0;
    };
    platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000); // the grandchild takes its time
    run_host();
    // The tree waits what is left of the stop wait, in slices between the
    // progress reports, then is ended.
    unsigned long tree_wait = 0;
    for (int i = 0; i < platform.count("GetQueuedCompletionStatus"); ++i)
        tree_wait += std::stoul(platform.args_of("GetQueuedCompletionStatus", i).substr(4));
    EXPECT_EQ(tree_wait, 18500u + tree_end_wait_ms);
    EXPECT_EQ(platform.args_of("GetQueuedCompletionStatus", 0), "H14,1000");
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, WholeStopStaysWithinTheStopPendingHint)
{
    // A child that ignores Ctrl+C and a tree that never reports empty.
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; };
    platform.job_processes = 1;
    platform.job_lingers = true;
    platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
    ULONGLONG begin = platform.now_ms;
    run_host();
    EXPECT_EQ(platform.now_ms - begin, 23000u);
    EXPECT_LT(platform.now_ms - begin, (ULONGLONG)whole_stop_bound_ms(stop_wait_ms));
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, FinalReportIsSentWithoutTheLock)
{
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    run_host();
    ASSERT_EQ(platform.reports_locked.size(), 4u);
    EXPECT_FALSE(platform.reports_locked.back());
    EXPECT_EQ(platform.locks_held, 0);
}

TEST(Host, ShutdownAndPreshutdownStopLikeStop)
{
    for (DWORD control : {(DWORD)SERVICE_CONTROL_SHUTDOWN, (DWORD)SERVICE_CONTROL_PRESHUTDOWN}) {
        FakePlatform platform;
        installed(platform);
        stop_during_wait(platform, control);
        run_host();
        EXPECT_EQ(reports(platform),
                  (std::vector<Report>{start_report, running_report, stop_pending_report, stopped_on_request}))
            << control;
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 1) << control;
    }
}

TEST(Host, LongStopReportsRisingCheckpointsUntilTheFinalReport)
{
    // A child that ignores its Ctrl+C and a tree that never reports empty:
    // the longest stop there is.
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; };
    platform.job_processes = 1;
    platform.job_lingers = true;
    platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
    run_host();
    std::vector<Report> seen = reports(platform);
    ASSERT_GE(seen.size(), 5u);
    ASSERT_EQ(seen[2], stop_pending_report);
    EXPECT_EQ(seen.back(), stopped_on_request);
    DWORD expected_checkpoint = 0;
    for (size_t i = 3; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].state, (DWORD)SERVICE_STOP_PENDING) << i;
        EXPECT_EQ(seen[i].controls, accepted) << i;
        EXPECT_EQ(seen[i].checkpoint, ++expected_checkpoint) << i;
        EXPECT_EQ(seen[i].hint, (DWORD)progress_hint_ms) << i;
    }
    // From the stop request to the final report, never longer between two
    // reports than the hint of the one before.
    for (size_t i = 3; i < seen.size(); ++i)
        EXPECT_LE(platform.report_times[i] - platform.report_times[i - 1], (ULONGLONG)seen[i - 1].hint) << i;
    EXPECT_EQ(expected_checkpoint, (DWORD)(whole_stop_bound_ms(stop_wait_ms) - log_drain_wait_ms - 1) /
                                       progress_interval_ms);
    EXPECT_EQ(platform.locks_held, 0);
}

// StopTimeoutMs: the stop wait of the run, checked at launch.
struct StopTimeoutCase {
    const char *what;
    DWORD type;
    std::string data; // empty: absent
    bool launches;
    DWORD wait; // the stop wait that results
};

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

class HostStopTimeout : public ::testing::TestWithParam<StopTimeoutCase> {};

TEST_P(HostStopTimeout, SetsTheStopWaitOrFailsTheLaunchWith13)
{
    const StopTimeoutCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    if (!c.data.empty()) {
        platform.registry[key]["StopTimeoutMs"] = c.data;
        platform.registry_types[key]["StopTimeoutMs"] = c.type;
    }
    stop_during_wait(platform);
    platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; }; // swallows the Ctrl+C
    ULONGLONG begin = platform.now_ms;
    run_host();
    EXPECT_EQ(platform.count("CreateProcessA"), c.launches ? 1 : 0);
    if (!c.launches) {
        EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, stopped_with(ERROR_INVALID_DATA)}));
        EXPECT_EQ(platform.preshutdown_timeout, -1);
        return;
    }
    // The handler's hint and the whole stop follow the wait.
    EXPECT_EQ(reports(platform)[2].hint, whole_stop_bound_ms(c.wait));
    EXPECT_EQ(platform.now_ms - begin, (ULONGLONG)c.wait); // the tree is empty at once here
    if (c.data.empty()) {
        EXPECT_EQ(platform.count("OpenSCManagerA"), 0); // install's timeout covers the default
    } else {
        // The reboot waits for the whole stop of this wait, and a little more.
        std::string open_args = platform.args_of("OpenServiceA");
        EXPECT_EQ(open_args.substr(open_args.find(',')), ",\"svc\",0x2"); // SERVICE_CHANGE_CONFIG
        EXPECT_EQ(platform.preshutdown_timeout, (long)(whole_stop_bound_ms(c.wait) + preshutdown_margin_ms));
    }
    EXPECT_EQ(platform.open_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStopTimeout,
    ::testing::Values(StopTimeoutCase{"absent", REG_DWORD, "", true, 20000},
                      StopTimeoutCase{"least", REG_DWORD, dword(1000), true, 1000},
                      StopTimeoutCase{"forty_seconds", REG_DWORD, dword(40000), true, 40000},
                      StopTimeoutCase{"most", REG_DWORD, dword(600000), true, 600000},
                      StopTimeoutCase{"below_the_least", REG_DWORD, dword(999), false, 0},
                      StopTimeoutCase{"above_the_most", REG_DWORD, dword(600001), false, 0},
                      StopTimeoutCase{"text", REG_SZ, std::string("5000\0", 5), false, 0},
                      StopTimeoutCase{"qword", REG_QWORD, dword(5000) + dword(0), false, 0},
                      StopTimeoutCase{"binary", REG_BINARY, dword(5000), false, 0}),
    [](const ::testing::TestParamInfo<StopTimeoutCase> &info) { return std::string(info.param.what); });

TEST(Host, ServiceThatMayNotChangeItsConfigurationStillRuns)
{
    FakePlatform platform;
    installed(platform);
    platform.registry[key]["StopTimeoutMs"] = dword(40000);
    platform.registry_types[key]["StopTimeoutMs"] = REG_DWORD;
    platform.fail("OpenServiceA", ERROR_ACCESS_DENIED);
    stop_during_wait(platform);
    run_host();
    EXPECT_EQ(platform.count("CreateProcessA"), 1);
    EXPECT_EQ(platform.count("ChangeServiceConfig2A"), 0);
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, ChildThatOutlastsTheWaitIsEndedWithItsTree)
{
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; };
    run_host();
    EXPECT_EQ(platform.args_of("TerminateJobObject"), "H11,1");
    EXPECT_EQ(platform.count("TerminateProcess"), 0);
    EXPECT_EQ(platform.names_among({"TerminateJobObject", "CloseHandle"}),
              (std::vector<std::string>{"CloseHandle" /* the thread */, "TerminateJobObject", "CloseHandle",
                                        "CloseHandle"}));
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
}

TEST(Host, WithoutAJobTheChildAloneIsTerminated)
{
    FakePlatform platform;
    installed(platform);
    platform.fail("CreateJobObjectA", ERROR_ACCESS_DENIED);
    stop_during_wait(platform);
    platform.fail("WaitForSingleObject", ERROR_INVALID_HANDLE); // a failed wait counts as not ended
    run_host();
    EXPECT_EQ(platform.args_of("TerminateProcess"), "H11,1");
    EXPECT_EQ(platform.count("TerminateJobObject"), 0);
    EXPECT_EQ(platform.created_process.flags, (DWORD)CREATE_NO_WINDOW); // nothing to join: not suspended
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

// A stop right after the start: the child's console is not made yet, and
// AttachConsole answers 6 until it is.
struct AttachCase {
    const char *what;
    DWORD error;          // what the failing attaches answer
    int failures;         // how many attaches fail first (-1: all of them)
    int child_ends_after; // the child ends during the nth pause (0: never)
    int ctrl_c;           // Ctrl+C events sent
    int attaches;         // AttachConsole calls
    ULONGLONG stop_ms;    // virtual time from the stop request to the final report
};

class HostEarlyStop : public ::testing::TestWithParam<AttachCase> {};

TEST_P(HostEarlyStop, TriesTheConsoleUntilItExistsAndSendsOneCtrlC)
{
    const AttachCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    if (c.failures < 0)
        platform.attach_console_works = false; // always 6, as for a program without a console
    else
        platform.fail("AttachConsole", c.error, c.failures);
    int pauses = 0;
    // The child ignores Ctrl+C: each wait on it times out, but for the
    // pause in which it is scripted to end.
    platform.on_wait_single = [&](HANDLE handle, DWORD ms) {
        if (handle != child_process.hProcess)
            return (DWORD)WAIT_OBJECT_0;
        if (ms == attach_retry_ms && ++pauses == c.child_ends_after)
            return (DWORD)WAIT_OBJECT_0;
        return (DWORD)WAIT_TIMEOUT;
    };
    ULONGLONG begin = platform.now_ms;
    run_host();
    EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), c.ctrl_c);
    EXPECT_EQ(platform.count("SetConsoleCtrlHandler"), c.ctrl_c);
    EXPECT_EQ(platform.count("AttachConsole"), c.attaches);
    // The wait after the Ctrl+C is what the tries left of the stop wait.
    EXPECT_EQ(platform.now_ms - begin, c.stop_ms);
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

// Each failed try costs one pause; a child that ignores the Ctrl+C keeps
// the whole stop wait, and never more.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostEarlyStop,
    ::testing::Values(AttachCase{"at once", 0, 0, 0, 1, 1, stop_wait_ms},
                      AttachCase{"after three tries", ERROR_INVALID_HANDLE, 3, 0, 1, 4, stop_wait_ms},
                      AttachCase{"another error: no retry", ERROR_ACCESS_DENIED, 1, 0, 0, 1, stop_wait_ms},
                      AttachCase{"child ends during the tries", ERROR_INVALID_HANDLE, 50, 4, 0, 4,
                                 3 * attach_retry_ms},
                      AttachCase{"never a console", ERROR_INVALID_HANDLE, -1, 0, 0,
                                 stop_wait_ms / attach_retry_ms + 1, stop_wait_ms}),
    [](const ::testing::TestParamInfo<AttachCase> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(Host, HandlerAnswersEachControl)
{
    FakePlatform platform;
    installed(platform);
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        EXPECT_EQ(host_control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), (DWORD)NO_ERROR);
        for (DWORD control : {(DWORD)SERVICE_CONTROL_PAUSE, (DWORD)SERVICE_CONTROL_CONTINUE,
                              (DWORD)SERVICE_CONTROL_PARAMCHANGE, (DWORD)128, (DWORD)0, (DWORD)0xFFFFFFFF})
            EXPECT_EQ(host_control_handler(control, 0, nullptr, nullptr), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_EQ(platform.reports.size(), 2u); // nothing sent for any of them
        EXPECT_EQ(platform.count("SetEvent"), 0);
        // A second stop repeats the report and sets the event again.
        host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        return WAIT_OBJECT_0;
    };
    run_host();
    EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, running_report, stop_pending_report,
                                                      stop_pending_report, stopped_on_request}));
    EXPECT_EQ(platform.count("SetEvent"), 2);
}

TEST(Host, NoStopPendingReportFollowsTheFinalOne)
{
    FakePlatform platform;
    installed(platform);
    run_host(); // the child ends by itself
    ASSERT_EQ(reports(platform).back(), stopped_with(1));
    EXPECT_EQ(host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), (DWORD)NO_ERROR);
    EXPECT_EQ(host_control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, nullptr), (DWORD)NO_ERROR);
    EXPECT_EQ(reports(platform).back(), stopped_with(1));
    EXPECT_EQ(platform.reports.size(), 3u);
}

TEST(Host, ASecondRunInTheSameProcessBeginsAfresh)
{
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    run_host();
    ASSERT_EQ(platform.open_count(), 1u); // the first run's stop event, signalled
    platform.reports.clear();
    platform.calls.clear();
    run_host();
    EXPECT_EQ(reports(platform),
              (std::vector<Report>{start_report, running_report, stop_pending_report, stopped_on_request}));
    EXPECT_EQ(platform.args_of("CloseHandle", 0), "H1"); // the old event goes first
    EXPECT_EQ(platform.count("CreateEventA"), 1);
    EXPECT_EQ(platform.args_of("WaitForMultipleObjects").substr(0, 7), "2,[H14 "); // the new event
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, IgnoresEveryConsoleEvent)
{
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_TRUE(ignore_console_ctrl(event));
}

TEST(Host, RunReturnsZeroAfterTheService)
{
    FakePlatform platform;
    char program[] = "kestrun", verb[] = "run", name[] = "svc";
    char *argv[] = {program, verb, name, nullptr};
    EXPECT_EQ(dispatch_command(3, argv), 0);
    EXPECT_EQ(platform.out + platform.err, "");
}

} // namespace
