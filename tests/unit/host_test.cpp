#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"
#include "messages.h"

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
    EXPECT_EQ(platform.args_of("WaitForMultipleObjects"), "2,[event process],0,4294967295");
    // The child's handle and its job are closed before the final report;
    // only the stop event lives on.
    EXPECT_EQ(platform.names_among({"CloseHandle", "SetServiceStatus"}).back(), "SetServiceStatus");
    EXPECT_EQ(run.child_process.hProcess, nullptr);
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
    EXPECT_EQ(platform.args_of("GetQueuedCompletionStatus"), "port,3000");
    EXPECT_EQ(platform.args_of("SetInformationJobObject", 1),
              fmt("job,%d,%zu", (int)JobObjectAssociateCompletionPortInformation,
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
              fmt("job,%d,%zu,NULL", (int)JobObjectBasicAccountingInformation,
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
    std::string accounting = fmt("QueryInformationJobObject(job,%d,%zu,NULL)", (int)JobObjectBasicAccountingInformation,
                                 sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION));
    EXPECT_EQ(after_wait, (std::vector<std::string>{
                              "WaitForMultipleObjects(2,[event process],0,4294967295)",
                              "SetServiceStatus(status_handle,state=3)",
                              "SetEvent(event)",
                              "AttachConsole(4242)",
                              "SetConsoleCtrlHandler(ignore_console_ctrl,1)",
                              "GenerateConsoleCtrlEvent(0,0)",
                              "FreeConsole()",
                              // A moment for the program to end at its Ctrl+C
                              // before its windows are looked for: it does, so
                              // USER32 is never loaded.
                              "WaitForSingleObject(process,50)",
                              // The child's tree is already empty: no wait.
                              accounting,
                              "TerminateJobObject(job,1)",
                              accounting,
                              "CloseHandle(process)",
                              "CloseHandle(job)",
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
        {
            std::string args = platform.args_of("GetQueuedCompletionStatus", i);
            tree_wait += std::stoul(args.substr(args.find(',') + 1));
        }
    EXPECT_EQ(tree_wait, 18500u + tree_end_wait_ms);
    // In slices between the looks for windows, which go on while the tree lives.
    EXPECT_EQ(platform.args_of("GetQueuedCompletionStatus", 0), "port,50");
    EXPECT_GT(platform.count("EnumWindows"), 1);
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, WholeStopStaysWithinTheStopPendingHint)
{
    // The longest stop there is: a child that ignores its Ctrl+C, a tree
    // that never reports empty, and a limited log whose pipe a writer that
    // left the job keeps open with output in it, so that the drain waits
    // until it gives up.
    FakePlatform platform;
    installed(platform);
    platform.registry[key]["LogFile"] = std::string("C:\\logs\\p.log\0", 14);
    DWORD max_bytes = 4096;
    platform.registry[key]["LogMaxBytes"] = std::string((const char *)&max_bytes, 4);
    platform.registry_types[key]["LogMaxBytes"] = REG_DWORD;
    platform.pipe_chunks = {"never read\n"};
    platform.thread_hangs = true;
    stop_during_wait(platform);
    platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; };
    platform.job_processes = 1;
    platform.job_lingers = true;
    platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
    run_host();
    std::vector<Report> seen = reports(platform);
    ASSERT_GE(seen.size(), 4u);
    ASSERT_EQ(seen[2].state, (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(seen.back(), stopped_on_request);
    // From the report that answered the stop to the final one: within the
    // hint that report gave.
    ULONGLONG whole = platform.report_times.back() - platform.report_times[2];
    EXPECT_LE(whole, (ULONGLONG)seen[2].hint) << "the stop took " << whole << " ms";
    // The drain was part of it, and waited its whole wait.
    ULONGLONG drained = 0;
    for (const FakeCall &call : platform.calls)
        if (call.name == "WaitForSingleObject" && call.args.rfind("thread", 0) == 0)
            drained += std::stoul(call.args.substr(call.args.find(',') + 1));
    EXPECT_EQ(drained, (ULONGLONG)log_drain_wait_ms);
    // The log and its pipe stay with the thread, which the writer keeps
    // busy until the process ends; everything of the program is closed.
    std::vector<std::string> open;
    for (const auto &handle : platform.open_handles)
        open.push_back(handle.second);
    EXPECT_EQ(open, (std::vector<std::string>{"event", "file:C:\\logs\\p.log", "file:C:\\logs\\p.log", "pipe-read"}));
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
    // The reboot waits for the whole stop of this wait, and a little more:
    // 30 s without the value.
    std::string open_args = platform.args_of("OpenServiceA");
    EXPECT_EQ(open_args.substr(open_args.find(',')), ",\"svc\",0x2"); // SERVICE_CHANGE_CONFIG
    EXPECT_EQ(platform.preshutdown_timeout, (long)(whole_stop_bound_ms(c.wait) + preshutdown_margin_ms));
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

// DoneExitCodes: which ends are a finished program, and which data fails
// the launch.
struct DoneCase {
    const char *what;
    DWORD type;
    std::string data; // empty: absent
    DWORD exit_code;
    Report final_report;
};

std::string multi(std::initializer_list<const char *> entries)
{
    std::string data;
    for (const char *entry : entries)
        data += std::string(entry) + '\0';
    return data + '\0';
}

class HostDoneExitCodes : public ::testing::TestWithParam<DoneCase> {};

TEST_P(HostDoneExitCodes, EndWithOneOfThemIsNoErrorAndBadDataFailsWith13)
{
    const DoneCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    if (!c.data.empty()) {
        platform.registry[key]["DoneExitCodes"] = c.data;
        platform.registry_types[key]["DoneExitCodes"] = c.type;
    }
    platform.child_exit_code = c.exit_code;
    run_host();
    EXPECT_EQ(reports(platform).back(), c.final_report);
    bool bad = c.final_report == stopped_with(ERROR_INVALID_DATA) && c.exit_code != ERROR_INVALID_DATA;
    EXPECT_EQ(platform.count("CreateProcessA"), bad ? 0 : 1);
    EXPECT_EQ(platform.open_count(), 1u);
}

std::string many_codes(int count)
{
    std::string data;
    for (int i = 0; i < count; ++i)
        data += std::to_string(1000 + i) + '\0';
    return data + '\0';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDoneExitCodes,
    ::testing::Values(
        DoneCase{"absent_0_is_still_1", REG_MULTI_SZ, "", 0, stopped_with(1)},
        DoneCase{"zero", REG_MULTI_SZ, multi({"0"}), 0, stopped_on_request},
        DoneCase{"second_of_two", REG_MULTI_SZ, multi({"0", "3010"}), 3010, stopped_on_request},
        DoneCase{"not_listed", REG_MULTI_SZ, multi({"0", "3010"}), 3, stopped_with(3)},
        DoneCase{"listed_but_not_0", REG_MULTI_SZ, multi({"3010"}), 0, stopped_with(1)},
        DoneCase{"largest", REG_MULTI_SZ, multi({"4294967295"}), 0xFFFFFFFFu, stopped_on_request},
        DoneCase{"leading_zeros", REG_MULTI_SZ, multi({"007"}), 7, stopped_on_request},
        DoneCase{"one_end_only", REG_MULTI_SZ, std::string("5\0", 2), 5, stopped_on_request},
        DoneCase{"no_end_at_all", REG_MULTI_SZ, std::string("5"), 5, stopped_on_request},
        DoneCase{"thirty_two", REG_MULTI_SZ, many_codes(32), 1031, stopped_on_request},
        DoneCase{"thirty_three", REG_MULTI_SZ, many_codes(33), 1000, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"empty_list", REG_MULTI_SZ, std::string("\0\0", 2), 0, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"empty_entry_inside", REG_MULTI_SZ, std::string("1\0\0002\0\0", 6), 2,
                 stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"beyond_32_bits", REG_MULTI_SZ, multi({"4294967296"}), 0, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"negative", REG_MULTI_SZ, multi({"-1"}), 0, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"sign", REG_MULTI_SZ, multi({"+1"}), 1, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"blank_after", REG_MULTI_SZ, multi({"1 "}), 1, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"hex", REG_MULTI_SZ, multi({"0x10"}), 16, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"text_type", REG_SZ, std::string("0\0", 2), 0, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"dword_type", REG_DWORD, dword(0), 0, stopped_with(ERROR_INVALID_DATA)},
        DoneCase{"too_long_to_read", REG_MULTI_SZ, std::string(600, '1') + std::string(2, '\0'), 1,
                 stopped_with(ERROR_INVALID_DATA)}),
    [](const ::testing::TestParamInfo<DoneCase> &info) { return std::string(info.param.what); });

TEST(Host, DoneExitCodeCountsOnlyForAnEndThatWasSeen)
{
    // An exit code that cannot be read, or a wait that failed, is no
    // finished program, even with 0 listed.
    for (bool wait_fails : {false, true}) {
        FakePlatform platform;
        installed(platform);
        platform.registry[key]["DoneExitCodes"] = multi({"0"});
        platform.registry_types[key]["DoneExitCodes"] = REG_MULTI_SZ;
        if (wait_fails)
            platform.fail("WaitForMultipleObjects", ERROR_INVALID_HANDLE);
        else
            platform.fail("GetExitCodeProcess", ERROR_ACCESS_DENIED);
        run_host();
        EXPECT_EQ(reports(platform).back(), stopped_with(1)) << wait_fails;
    }
}

TEST(Host, PreshutdownTimeoutIsWrittenAtEveryStartOnlyWhenItDiffers)
{
    // What the SCM keeps in the service's own key tells, without a
    // connection to the SCM.
    const std::string scm_key = "SYSTEM\\CurrentControlSet\\Services\\svc";
    struct Case {
        const char *what;
        DWORD kept_type;          // the kept value's type (0: absent)
        DWORD kept;               // the service's timeout before the start
        std::string stop_timeout; // empty: absent
        bool written;
    };
    for (const Case &c : {Case{"install's, for the default wait", REG_DWORD, 30000, "", false},
                          Case{"left by a 1 s wait, the value since deleted", REG_DWORD, 11000, "", true},
                          Case{"raised for a 40 s wait", REG_DWORD, 30000, dword(40000), true},
                          Case{"already right for it", REG_DWORD, 50000, dword(40000), false},
                          Case{"never set", 0, 0, dword(40000), true},
                          Case{"of another type", REG_BINARY, 50000, dword(40000), true}}) {
        FakePlatform platform;
        installed(platform);
        if (!c.stop_timeout.empty()) {
            platform.registry[key]["StopTimeoutMs"] = c.stop_timeout;
            platform.registry_types[key]["StopTimeoutMs"] = REG_DWORD;
        }
        if (c.kept_type != 0) {
            platform.registry[scm_key]["PreshutdownTimeout"] = dword(c.kept);
            platform.registry_types[scm_key]["PreshutdownTimeout"] = c.kept_type;
        }
        ASSERT_EQ(launch_program(), 0) << c.what;
        EXPECT_EQ(platform.count("OpenSCManagerA"), c.written ? 1 : 0) << c.what;
        EXPECT_EQ(platform.args_of("OpenServiceA"), c.written ? "scm,\"svc\",0x2" : "") << c.what;
        EXPECT_EQ(platform.preshutdown_timeout, c.written ? (long)(c.stop_timeout.empty() ? 30000 : 50000) : -1)
            << c.what;
        EXPECT_EQ(platform.open_count(), 2u) << c.what; // the child and its job
    }
}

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
    EXPECT_EQ(platform.args_of("TerminateJobObject"), "job,1");
    EXPECT_EQ(platform.count("TerminateProcess"), 0);
    EXPECT_EQ(platform.names_among({"TerminateJobObject", "CloseHandle"}),
              (std::vector<std::string>{"CloseHandle" /* the thread */, "CloseHandle" /* the window search's loader */,
                                        "TerminateJobObject", "CloseHandle", "CloseHandle"}));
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
    EXPECT_EQ(platform.args_of("TerminateProcess"), "process,1");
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
    DWORD send_error;     // what the Ctrl+C's send answers (0: it is sent)
    const char *not_sent; // the system's text in the event that says it was not sent ("": none)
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
    if (c.send_error != 0)
        platform.fail("GenerateConsoleCtrlEvent", c.send_error);
    int pauses = 0;
    // The child ignores Ctrl+C: each wait on it times out, but for the
    // pause in which it is scripted to end.
    platform.on_wait_single = [&](HANDLE handle, DWORD ms) {
        if (handle != run.child_process.hProcess)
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
    // A Ctrl+C that did not go out is said, before the stop's own event.
    std::vector<std::vector<std::string>> not_sent;
    for (const FakePlatform::Event &event : platform.events)
        if (event.id == MSG_CTRL_C_NOT_SENT) {
            EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
            not_sent.push_back(event.strings);
        }
    std::vector<std::vector<std::string>> expected;
    if (*c.not_sent != '\0')
        expected.push_back({"svc", "4242", c.not_sent});
    EXPECT_EQ(not_sent, expected);
}

// Each failed try costs one pause; a child that ignores the Ctrl+C keeps
// the whole stop wait, and never more.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostEarlyStop,
    ::testing::Values(AttachCase{"at once", 0, 0, 0, 1, 1, stop_wait_ms, 0, ""},
                      AttachCase{"after three tries", ERROR_INVALID_HANDLE, 3, 0, 1, 4, stop_wait_ms, 0, ""},
                      AttachCase{"another error: no retry", ERROR_ACCESS_DENIED, 1, 0, 0, 1, stop_wait_ms, 0,
                                 "AttachConsole: (5) System text for 5."},
                      AttachCase{"child ends during the tries", ERROR_INVALID_HANDLE, 50, 4, 0, 4,
                                 3 * attach_retry_ms, 0, ""},
                      AttachCase{"never a console", ERROR_INVALID_HANDLE, -1, 0, 0,
                                 (DWORD)stop_wait_ms / attach_retry_ms + 1, stop_wait_ms, 0,
                                 "AttachConsole: (6) System text for 6."},
                      AttachCase{"the send fails", 0, 0, 0, 1, 1, stop_wait_ms, ERROR_GEN_FAILURE,
                                 "GenerateConsoleCtrlEvent: (31) System text for 31."}),
    [](const ::testing::TestParamInfo<AttachCase> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

// The stop command, the windows and the console tries: what a stop asks
// the program with, and in what order.

// The child ends `ms` after its first wait in the stop (the other
// handles, threads but for a pending one, are there at once).
void ends_after(FakePlatform &platform, ULONGLONG ms)
{
    auto asked = std::make_shared<ULONGLONG>(0);
    platform.on_wait_single = [&platform, ms, asked](HANDLE handle, DWORD wait_ms) {
        if (handle != run.child_process.hProcess)
            return (DWORD)WAIT_OBJECT_0;
        if (*asked == 0)
            *asked = platform.now_ms;
        if (wait_ms != INFINITE && platform.now_ms + wait_ms < *asked + ms)
            return (DWORD)WAIT_TIMEOUT;
        if (platform.now_ms < *asked + ms)
            platform.now_ms = *asked + ms;
        return (DWORD)WAIT_OBJECT_0;
    };
}
void set_value(FakePlatform &platform, const std::string &name, DWORD type, const std::string &bytes)
{
    platform.registry[key][name] = bytes;
    platform.registry_types[key][name] = type;
}

void with_stop_command(FakePlatform &platform, const std::string &command, const std::string &log_file = "")
{
    installed(platform, "C:\\srv\\server.exe --port 80");
    platform.registry[key]["WorkDir"] = std::string("C:\\srv") + '\0';
    platform.registry[key]["LogFile"] = log_file + '\0';
    set_value(platform, "StopCommand", REG_SZ, command + '\0');
}

// The calls of a stop from the stop request on, with their arguments,
// among those named.
std::vector<std::string> stop_calls(const FakePlatform &platform, const std::vector<std::string> &wanted)
{
    std::vector<std::string> seen;
    bool stopping = false;
    for (const auto &call : platform.calls) {
        stopping = stopping || call.name == "SetEvent";
        for (const auto &name : wanted)
            if (stopping && call.name == name)
                seen.push_back(call.name + "(" + call.args + ")");
    }
    return seen;
}

const std::vector<std::string> asking_calls = {
    "SetEnvironmentVariableA", "CreateProcessA", "AssignProcessToJobObject", "ResumeThread", "TerminateProcess",
    "CloseHandle",             "EnumWindows",    "PostMessageA",             "AttachConsole", "GenerateConsoleCtrlEvent",
    "WaitForSingleObject",     "ReportEventA"};

TEST(Host, StopCommandRunsInsteadOfTheCtrlCInTheJobWithThePidAndTheProgramsLog)
{
    FakePlatform platform;
    with_stop_command(platform, "C:\\srv\\server.exe -s quit", "C:\\logs\\p.log");
    platform.startup_desktop = "__wineservice_winstation\\Default";
    stop_during_wait(platform);
    run_host();
    // The log file, the job, the child and its thread; the stop command as
    // "process#2" with its thread, while the child's is open.
    EXPECT_EQ(stop_calls(platform, asking_calls),
              (std::vector<std::string>{
                  "SetEnvironmentVariableA(\"KESTRUN_PID\",\"4242\")",
                  fmt("CreateProcessA(NULL,\"C:\\srv\\server.exe -s quit\",NULL,NULL,1,0x%lx,NULL,\"C:\\srv\")",
                      (unsigned long)(CREATE_NO_WINDOW | CREATE_SUSPENDED)),
                  "SetEnvironmentVariableA(\"KESTRUN_PID\",NULL)",
                  "CloseHandle(file:C:\\logs\\p.log)", // the host's copy of the log, kept for this
                  "AssignProcessToJobObject(job,process#2)",
                  "ResumeThread(thread)",
                  "CloseHandle(thread)",
                  // The host waits for the program, looking at the command's
                  // end between the slices of that wait, and last at the end.
                  "WaitForSingleObject(process,250)",
                  "WaitForSingleObject(process#2,0)",
                  "CloseHandle(process#2)",
                  "CloseHandle(process)",
                  "CloseHandle(job)",
                  "ReportEventA(source,4,0,0x40000002,NULL,2,0,NULL)",
              }));
    const STARTUPINFOA &startup = platform.created_process.startup;
    EXPECT_EQ(startup.dwFlags, (DWORD)STARTF_USESTDHANDLES);
    EXPECT_EQ(FakePlatform::handle_name(startup.hStdOutput), "file:C:\\logs\\p.log"); // the child's own output
    EXPECT_EQ(startup.hStdError, startup.hStdOutput);
    // On the program's desktop, where a command that looks for its windows finds them.
    ASSERT_NE(startup.lpDesktop, nullptr);
    EXPECT_STREQ(startup.lpDesktop, "__wineservice_winstation\\Default");
    EXPECT_EQ(platform.environment.count("KESTRUN_PID"), 0u);
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

TEST(Host, StopCommandWithALimitedLogItWritesIntoThePipeWhichEndsOnEveryPath)
{
    // The host keeps the pipe's write end for the stop command: at a stop
    // it is closed once the command has its copy, at the program's own end
    // before the log thread is waited for, so the thread sees the pipe end.
    for (bool stop : {true, false}) {
        FakePlatform platform;
        with_stop_command(platform, "stopper", "C:\\logs\\p.log");
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(4096));
        if (stop)
            stop_during_wait(platform);
        std::vector<std::string> outputs;
        platform.on_create_process = [&] {
            outputs.push_back(FakePlatform::handle_name(platform.created_process.startup.hStdOutput));
        };
        run_host();
        ASSERT_EQ(outputs.size(), stop ? 2u : 1u) << stop;
        if (stop) {
            EXPECT_EQ(outputs[1], outputs[0]); // the program's own pipe
        }
        size_t closed = 0, closes = 0, drained = 0;
        for (size_t i = 0; i < platform.calls.size(); ++i) {
            const FakeCall &call = platform.calls[i];
            if (call.name == "CloseHandle" && call.args == outputs[0] && closes++ == 0)
                closed = i;
            if (call.name == "WaitForSingleObject" && drained == 0 &&
                call.args.find("," + std::to_string(log_drain_wait_ms)) != std::string::npos)
                drained = i; // the log thread's drain
        }
        EXPECT_EQ(closes, 1u) << stop;
        EXPECT_NE(closed, 0u) << stop;
        EXPECT_LT(closed, drained) << stop;
        EXPECT_TRUE(platform.bad_closes.empty()) << stop;
        EXPECT_EQ(platform.open_count(), 1u) << stop;
    }
}

TEST(Host, StopCommandThatCannotBeStartedIsReportedAndTheCtrlCAndWindowsFollow)
{
    for (const char *failing : {"CreateProcessA", "ResumeThread"}) {
        FakePlatform platform;
        with_stop_command(platform, "\"C:\\no such\\stop.exe\" now", "C:\\logs\\p.log");
        stop_during_wait(platform);
        platform.pass(failing, 1); // the program's own start
        platform.fail(failing, ERROR_FILE_NOT_FOUND);
        ends_after(platform, 300);
        run_host();
        ASSERT_EQ(platform.events.size(), 3u) << failing;
        const FakePlatform::Event &event = platform.events[1];
        EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
        EXPECT_EQ(event.id, MSG_STOP_COMMAND_FAILED);
        std::string what = std::string(failing) == "CreateProcessA" ? "CreateProcess" : "ResumeThread";
        EXPECT_EQ(event.strings, (std::vector<std::string>{"svc", "C:\\no such\\stop.exe",
                                                           what + ": (2) System text for 2."}))
            << failing;
        // A started command that cannot run is ended, not left suspended.
        EXPECT_EQ(platform.count("TerminateProcess"), what == "ResumeThread" ? 1 : 0);
        std::vector<std::string> asked = platform.names_among({"ReportEventA", "EnumWindows", "GenerateConsoleCtrlEvent"});
        EXPECT_EQ(std::vector<std::string>(asked.begin() + 1, asked.end()),
                  (std::vector<std::string>{"ReportEventA", "GenerateConsoleCtrlEvent", "EnumWindows", "ReportEventA"}))
            << failing;
        EXPECT_EQ(reports(platform).back(), stopped_on_request);
        EXPECT_TRUE(platform.bad_closes.empty());
        EXPECT_EQ(platform.open_count(), 1u) << failing;
    }
}

TEST(Host, StopCommandWithoutAJobItRunsAtOnceAndAnEmptyOneIsNone)
{
    {
        FakePlatform platform;
        with_stop_command(platform, "stopper");
        platform.fail("CreateJobObjectA", ERROR_ACCESS_DENIED);
        stop_during_wait(platform);
        run_host();
        EXPECT_EQ(platform.created_process.command_line, "stopper");
        EXPECT_EQ(platform.created_process.flags, (DWORD)CREATE_NO_WINDOW);
        EXPECT_EQ(platform.created_process.startup.dwFlags, 0u); // no log: nothing to hand over
        EXPECT_EQ(platform.count("AssignProcessToJobObject"), 0);
        EXPECT_EQ(platform.count("ResumeThread"), 0);
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 0);
        EXPECT_EQ(platform.open_count(), 1u);
    }
    {
        FakePlatform platform;
        with_stop_command(platform, "");
        stop_during_wait(platform);
        run_host();
        EXPECT_EQ(platform.count("CreateProcessA"), 1);
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 1);
    }
}

// Command, WorkDir, LogFile and StopCommand as stored: each is used as
// its type says, or fails the start with 13 and an event that names it,
// and then the program does not run. %KRT% and %FILL% come from
// Environment, which an expansion sees; the StopCommand's is made at the
// stop, where KESTRUN_PID is the program's id.
struct TextValue {
    const char *name;
    size_t capacity; // its buffer, NUL included
    std::string plain, expandable, expanded;
};
const TextValue text_values[] = {
    {"Command", 8192, "C:\\bin\\prog.exe run", "%KRT%\\prog.exe run", "C:\\bin\\prog.exe run"},
    {"WorkDir", 260, "C:\\work", "%KRT%\\work", "C:\\bin\\work"},
    {"LogFile", 260, "C:\\work\\p.log", "%KRT%\\p.log", "C:\\bin\\p.log"},
    {"StopCommand", 8192, "C:\\bin\\stop.exe now", "%KRT%\\stop.exe /pid %KESTRUN_PID%",
     "C:\\bin\\stop.exe /pid 4242"},
};

struct TextValueCase {
    const char *what;
    DWORD type;
    std::string (*data)(const TextValue &);
    // What the host then used; NULL: the start fails with 13.
    std::string (*used)(const TextValue &);
};

std::string filled(const TextValue &v)
{
    return "C:\\" + std::string(v.capacity - 4, 'x'); // the longest that fits
}

const TextValueCase text_value_cases[] = {
    {"sz", REG_SZ, [](const TextValue &v) { return v.plain + '\0'; }, [](const TextValue &v) { return v.plain; }},
    {"sz_without_its_nul", REG_SZ, [](const TextValue &v) { return v.plain; },
     [](const TextValue &v) { return v.plain; }},
    {"expand_sz", REG_EXPAND_SZ, [](const TextValue &v) { return v.expandable + '\0'; },
     [](const TextValue &v) { return v.expanded; }},
    {"expand_sz_longest_once_expanded", REG_EXPAND_SZ, [](const TextValue &) { return std::string("C:\\%FILL%\0", 10); },
     filled},
    {"multi_sz", REG_MULTI_SZ, [](const TextValue &v) { return v.plain + '\0' + '\0'; }, nullptr},
    {"dword", REG_DWORD, [](const TextValue &) { return dword(0x41); }, nullptr},
    {"binary", REG_BINARY, [](const TextValue &v) { return v.plain + '\0'; }, nullptr},
    {"sz_too_long", REG_SZ, [](const TextValue &v) { return std::string(v.capacity, 'y') + '\0'; }, nullptr},
    {"sz_too_long_without_its_nul", REG_SZ, [](const TextValue &v) { return std::string(v.capacity, 'y'); },
     nullptr},
    {"expand_sz_too_long", REG_EXPAND_SZ, [](const TextValue &v) { return std::string(v.capacity, 'y') + '\0'; },
     nullptr},
    {"expand_sz_too_long_once_expanded", REG_EXPAND_SZ,
     [](const TextValue &) { return std::string("C:\\%FILL%x\0", 11); }, nullptr},
};

void PrintTo(const TextValue &v, std::ostream *out)
{
    *out << v.name;
}
void PrintTo(const TextValueCase &c, std::ostream *out)
{
    *out << c.what;
}

class HostTextValue : public ::testing::TestWithParam<std::tuple<TextValue, TextValueCase>> {};

TEST_P(HostTextValue, IsUsedAsTypedOrFailsTheStartWith13)
{
    const TextValue &v = std::get<0>(GetParam());
    const TextValueCase &c = std::get<1>(GetParam());
    FakePlatform platform;
    installed(platform);
    set_value(platform, "Environment", REG_MULTI_SZ,
              "KRT=C:\\bin" + std::string(1, '\0') + "FILL=" + std::string(v.capacity - 4, 'x') + std::string(2, '\0'));
    set_value(platform, v.name, c.type, c.data(v));
    stop_during_wait(platform);
    struct Started {
        std::string command_line, directory;
    };
    std::vector<Started> started;
    platform.on_create_process = [&] {
        started.push_back({platform.created_process.command_line, platform.created_process.current_directory});
    };
    run_host();
    if (c.used == nullptr) {
        EXPECT_EQ(reports(platform), (std::vector<Report>{start_report, stopped_with(ERROR_INVALID_DATA)}));
        ASSERT_FALSE(platform.events.empty());
        EXPECT_EQ(platform.events.back().id, (DWORD)MSG_LAUNCH_FAILED);
        EXPECT_EQ(platform.events.back().strings[1], v.name);
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(platform.count("CreateFileA"), 0);
        EXPECT_EQ(platform.open_count(), 1u); // the stop event
        return;
    }
    std::string name = v.name, used;
    ASSERT_EQ(started.size(), name == "StopCommand" ? 2u : 1u);
    if (name == "Command" || name == "StopCommand")
        used = started.back().command_line;
    else if (name == "WorkDir")
        used = started[0].directory;
    else
        used = platform.args_of("CreateFileA").substr(1, platform.args_of("CreateFileA").find("\",") - 1);
    EXPECT_EQ(used, c.used(v));
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.environment.count("KESTRUN_PID"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostTextValue,
                         ::testing::Combine(::testing::ValuesIn(text_values), ::testing::ValuesIn(text_value_cases)),
                         [](const ::testing::TestParamInfo<std::tuple<TextValue, TextValueCase>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).what;
                         });

TEST(Host, StopCommandOfBlanksIsNoneAndBlanksBeforeOneAreDropped)
{
    for (const char *blanks : {"  \t ", " \t stopper now"}) {
        FakePlatform platform;
        installed(platform);
        set_value(platform, "StopCommand", REG_SZ, std::string(blanks) + '\0');
        stop_during_wait(platform);
        run_host();
        bool none = std::string(blanks).find('s') == std::string::npos;
        EXPECT_EQ(platform.count("CreateProcessA"), none ? 1 : 2) << blanks;
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), none ? 1 : 0) << blanks;
        if (!none) {
            EXPECT_EQ(platform.created_process.command_line, "stopper now");
        }
    }
}

// Where the stop command's program is taken from, as a prompt in the
// work directory finds it: a word without a directory part from the work
// directory, then by the system's search, each with the extensions of
// PATHEXT (.com;.exe;.bat;.cmd without it) for a name that has none; a
// relative path with one from the work directory always, a dotted one
// too; else the command line alone, as the system reads it.
struct StopProgramCase {
    const char *what;
    std::string work_dir;
    std::string command;
    std::map<std::string, DWORD> files; // in the fake's file system
    const char *application;            // CreateProcessA's first argument
    const char *pathext = nullptr;      // PATHEXT, when set
};

class HostStopCommandProgram : public ::testing::TestWithParam<StopProgramCase> {};

TEST_P(HostStopCommandProgram, IsFoundAsAtAPromptInTheWorkDirectory)
{
    const StopProgramCase &c = GetParam();
    FakePlatform platform;
    with_stop_command(platform, c.command);
    platform.registry[key]["WorkDir"] = c.work_dir + '\0';
    platform.files = c.files;
    if (c.pathext != nullptr)
        platform.environment["PATHEXT"] = c.pathext;
    stop_during_wait(platform);
    run_host();
    ASSERT_EQ(platform.count("CreateProcessA"), 2);
    // The command line as typed, but for blanks before it.
    std::string typed = c.command.substr(c.command.find_first_not_of(" \t"));
    std::string args = platform.args_of("CreateProcessA", 1);
    EXPECT_EQ(args.substr(0, args.find(",\"" + typed)), c.application) << args;
    EXPECT_EQ(platform.created_process.command_line, typed);
    EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 0);
}

const std::map<std::string, DWORD> mystop_here = {{"C:\\srv\\mystop.exe", FILE_ATTRIBUTE_ARCHIVE}};
const DWORD a_file = FILE_ATTRIBUTE_ARCHIVE;

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStopCommandProgram,
    ::testing::Values(
        StopProgramCase{"word_found_there", "C:\\srv", "mystop.exe kill", mystop_here, "\"C:\\srv\\mystop.exe\""},
        StopProgramCase{"word_without_extension", "C:\\srv", "mystop kill", mystop_here, "\"C:\\srv\\mystop.exe\""},
        StopProgramCase{"word_after_blanks", "C:\\srv", " \t mystop kill", mystop_here, "\"C:\\srv\\mystop.exe\""},
        StopProgramCase{"word_not_there_searched", "C:\\srv", "mystop kill", {}, "NULL"},
        StopProgramCase{"word_naming_a_directory", "C:\\srv", "mystop.exe kill",
                        {{"C:\\srv\\mystop.exe", FILE_ATTRIBUTE_DIRECTORY}}, "NULL"},
        StopProgramCase{"word_cmd_there", "C:\\srv", "only now", {{"C:\\srv\\only.cmd", a_file}},
                        "\"C:\\srv\\only.cmd\""},
        StopProgramCase{"word_bat_there", "C:\\srv", "only now", {{"C:\\srv\\only.bat", a_file}},
                        "\"C:\\srv\\only.bat\""},
        StopProgramCase{"word_exe_before_cmd", "C:\\srv", "only now",
                        {{"C:\\srv\\only.cmd", a_file}, {"C:\\srv\\only.exe", a_file}}, "\"C:\\srv\\only.exe\""},
        StopProgramCase{"word_in_pathext_order", "C:\\srv", "only now",
                        {{"C:\\srv\\only.CMD", a_file}, {"C:\\srv\\only.EXE", a_file}}, "\"C:\\srv\\only.CMD\"",
                        ".CMD;.EXE"},
        StopProgramCase{"word_of_an_extension_pathext_lacks", "C:\\srv", "only now", {{"C:\\srv\\only.cmd", a_file}},
                        "NULL", ".COM;.EXE"},
        StopProgramCase{"word_there_before_the_search", "C:\\srv", "only now",
                        {{"C:\\srv\\only.cmd", a_file}, {"C:\\tools\\only.exe", a_file}}, "\"C:\\srv\\only.cmd\""},
        StopProgramCase{"word_searched_with_extensions", "C:\\srv", "only now", {{"C:\\tools\\only.cmd", a_file}},
                        "\"C:\\tools\\only.cmd\""},
        StopProgramCase{"word_searched_without_a_work_dir", "", "only now", {{"C:\\tools\\only.bat", a_file}},
                        "\"C:\\tools\\only.bat\""},
        StopProgramCase{"system_program", "C:\\srv", "cmd /c stop.cmd",
                        {{"C:\\windows\\system32\\cmd.exe", a_file}}, "\"C:\\windows\\system32\\cmd.exe\""},
        StopProgramCase{"system_program_not_seen", "C:\\srv", "cmd /c stop.cmd", {}, "NULL"},
        StopProgramCase{"dot_path", "C:\\srv", ".\\mystop.exe kill", {}, "\"C:\\srv\\.\\mystop.exe\""},
        StopProgramCase{"relative_path", "C:\\srv", "bin\\stop kill", {}, "\"C:\\srv\\bin\\stop.exe\""},
        StopProgramCase{"relative_path_cmd", "C:\\srv", "bin\\stop kill", {{"C:\\srv\\bin\\stop.cmd", a_file}},
                        "\"C:\\srv\\bin\\stop.cmd\""},
        StopProgramCase{"dotted_parent_dir", "C:\\srv", "..\\bin\\stop kill", {}, "\"C:\\srv\\..\\bin\\stop.exe\""},
        StopProgramCase{"dotted_parent_dir_bat", "C:\\srv", "..\\bin\\stop kill",
                        {{"C:\\srv\\..\\bin\\stop.bat", a_file}}, "\"C:\\srv\\..\\bin\\stop.bat\""},
        StopProgramCase{"dotted_dir", "C:\\srv", "tools.v2\\stop kill", {}, "\"C:\\srv\\tools.v2\\stop.exe\""},
        StopProgramCase{"dotted_dir_cmd", "C:\\srv", "tools.v2\\stop kill",
                        {{"C:\\srv\\tools.v2\\stop.cmd", a_file}}, "\"C:\\srv\\tools.v2\\stop.cmd\""},
        StopProgramCase{"dotted_dir_named", "C:\\srv", "tools.v2\\stop.exe kill", {},
                        "\"C:\\srv\\tools.v2\\stop.exe\""},
        StopProgramCase{"quoted_relative_path", "C:\\srv", "\"tools dir\\stop.cmd\" now", {},
                        "\"C:\\srv\\tools dir\\stop.cmd\""},
        StopProgramCase{"work_dir_ending_in_a_backslash", "C:\\", "mystop kill",
                        {{"C:\\mystop.exe", FILE_ATTRIBUTE_ARCHIVE}}, "\"C:\\mystop.exe\""},
        StopProgramCase{"absolute_path", "C:\\srv", "C:\\x\\stop.exe kill", mystop_here, "NULL"},
        StopProgramCase{"absolute_path_cmd", "C:\\srv", "C:\\x\\stop kill", {{"C:\\x\\stop.cmd", a_file}},
                        "\"C:\\x\\stop.cmd\""},
        StopProgramCase{"rooted_path", "C:\\srv", "\\x\\stop.exe kill", {}, "NULL"},
        StopProgramCase{"no_work_dir", "", "mystop kill", mystop_here, "NULL"}),
    [](const ::testing::TestParamInfo<StopProgramCase> &info) { return std::string(info.param.what); });

TEST(Host, StopCommandThatFailsWhileTheProgramRunsIsReported)
{
    struct Case {
        const char *what;
        DWORD code;              // the stop command's exit code
        ULONGLONG child_ends_ms; // after the request
        ULONGLONG command_ends_ms; // after the request (0: at once), as its handle and its times say
        ULONGLONG child_ended_ms;  // as the program's times say (0: they tell nothing)
        bool reported;
    };
    // The looks come every 250 ms; the last one as the program has ended.
    for (const Case &c : {Case{"code 3, the program runs on", 3, 2000, 0, 0, true},
                          Case{"code 0", 0, 2000, 0, 0, false},
                          Case{"code 3, the program already gone", 3, 100, 0, 0, false},
                          Case{"code 3, just before the program's end, between two looks", 3, 1100, 1010, 1100, true},
                          Case{"code 3, just after the program's end", 3, 1100, 1100, 1099, false}}) {
        FakePlatform platform;
        with_stop_command(platform, "\"C:\\srv\\server.exe\" -s quit");
        stop_during_wait(platform);
        platform.child_exit_code = c.code; // the fake's answer for any process
        ends_after(platform, c.child_ends_ms);
        if (c.command_ends_ms != 0) {
            ULONGLONG asked = platform.now_ms; // the start takes no time on the fake's clock
            platform.exited_at = {{"process", asked + c.child_ended_ms}, {"process#2", asked + c.command_ends_ms}};
            platform.on_wait_single = [&, child = platform.on_wait_single](HANDLE handle, DWORD ms) {
                if (FakePlatform::handle_name(handle) != "process#2")
                    return child(handle, ms);
                return platform.now_ms >= asked + c.command_ends_ms ? (DWORD)WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT;
            };
        }
        run_host();
        std::vector<std::vector<std::string>> said;
        for (const auto &event : platform.events)
            if (event.id == MSG_STOP_COMMAND_EXIT) {
                EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
                said.push_back(event.strings);
            }
        std::vector<std::vector<std::string>> wanted;
        if (c.reported)
            wanted.push_back({"svc", "C:\\srv\\server.exe", "3"});
        EXPECT_EQ(said, wanted) << c.what;
        // The stop goes on: the program still ends as asked.
        EXPECT_EQ(platform.events.back().id, (DWORD)MSG_PROGRAM_STOPPED) << c.what;
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 0) << c.what;
        EXPECT_TRUE(platform.bad_closes.empty()) << c.what;
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

TEST(Host, StopCommandLongestIsRunWhole)
{
    FakePlatform platform;
    installed(platform);
    set_value(platform, "StopCommand", REG_SZ, std::string(8191, 's') + '\0');
    stop_during_wait(platform);
    run_host();
    EXPECT_EQ(platform.created_process.command_line, std::string(8191, 's'));
}

// WM_CLOSE goes to the top-level windows of the job's processes, and to
// no other window.
struct WindowCase {
    const char *what;
    bool job;                 // the child runs in a job
    std::vector<DWORD> pids;  // what the job lists
    DWORD list_error;         // the list's query fails with this (0: it works)
    std::vector<int> closed;  // the windows that get WM_CLOSE, by number
};

class HostWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(HostWindows, WmCloseGoesOnlyToTheWindowsOfTheJobsProcesses)
{
    const WindowCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    if (!c.job)
        platform.fail("CreateJobObjectA", ERROR_ACCESS_DENIED);
    platform.job_pids = c.pids;
    if (c.list_error != 0)
        platform.fail("QueryInformationJobObject", c.list_error, 1000);
    // 1 and 4 the child's, 2 another program's, 3 a grandchild's, 5 one
    // of the 300th process of a long list.
    platform.windows = {{1, 4242}, {2, 777}, {3, 5000}, {4, 4242}, {5, 1299}};
    ends_after(platform, 1000); // looked for again and again meanwhile
    run_host();
    std::vector<std::string> posted;
    for (int i = 0; i < platform.count("PostMessageA"); ++i)
        posted.push_back(platform.args_of("PostMessageA", i));
    std::vector<std::string> wanted;
    for (int window : c.closed)
        wanted.push_back(fmt("W%d,0x10,0,0", window));
    EXPECT_EQ(posted, wanted); // each once
    EXPECT_GT(platform.count("EnumWindows"), 1);
    // After the Ctrl+C.
    std::vector<std::string> order = platform.names_among({"PostMessageA", "GenerateConsoleCtrlEvent"});
    EXPECT_EQ(order.front(), "GenerateConsoleCtrlEvent");
    EXPECT_EQ(platform.open_count(), 1u);
}

std::vector<DWORD> long_list()
{
    std::vector<DWORD> pids = {4242, 5000};
    for (DWORD pid = 1000; pids.size() < 300; ++pid)
        pids.push_back(pid);
    return pids; // 1299 is the last, past what fits
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostWindows,
    ::testing::Values(WindowCase{"job", true, {4242, 5000}, 0, {1, 3, 4}},
                      WindowCase{"no_job", false, {4242, 5000}, 0, {1, 4}},
                      WindowCase{"list_refused", true, {4242, 5000}, ERROR_ACCESS_DENIED, {1, 4}},
                      WindowCase{"list_longer_than_fits", true, long_list(), 0, {1, 3, 4}}),
    [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.what); });

// The window search over time: windows that come during the stop are
// asked too, each once, while the tree lives; console windows never.
struct SearchCase {
    const char *what;
    std::vector<FakePlatform::Window> windows; // shown_at counts from the stop request
    ULONGLONG child_ends_ms;                   // after the stop request
    ULONGLONG tree_ends_ms;                    // after the child's end: a grandchild (pid 5000) lives on
    std::vector<std::pair<int, ULONGLONG>> asked; // window, and by when after the request it is asked
};

class HostWindowSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(HostWindowSearch, AsksEachWindowOnceAsItComes)
{
    const SearchCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.job_pids = {4242, 5000};
    ULONGLONG asked_at = 0;
    platform.on_create_process = [] {};
    // The stop request comes in the main wait: the clock then is the base.
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        asked_at = platform.now_ms;
        for (const auto &window : c.windows) {
            FakePlatform::Window shown = window;
            shown.shown_at += asked_at;
            platform.windows.push_back(shown);
        }
        EXPECT_EQ(host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), (DWORD)NO_ERROR);
        return (DWORD)WAIT_OBJECT_0;
    };
    ends_after(platform, c.child_ends_ms);
    if (c.tree_ends_ms != 0) {
        platform.job_processes = 1;
        platform.job_lingers = true;
        platform.on_wait_single = [&, inner = platform.on_wait_single](HANDLE handle, DWORD ms) {
            DWORD woken = inner(handle, ms);
            if (handle == run.child_process.hProcess && woken == WAIT_OBJECT_0 && platform.job_empties_at == 0)
                platform.job_empties_at = platform.now_ms + c.tree_ends_ms;
            return woken;
        };
    }
    std::vector<std::pair<int, ULONGLONG>> posted;
    run_host();
    for (const auto &call : platform.calls)
        if (call.name == "PostMessageA")
            posted.push_back({std::stoi(call.args.substr(1)), call.at - asked_at});
    ASSERT_EQ(posted.size(), c.asked.size()) << c.what;
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].first, c.asked[i].first) << c.what;
        EXPECT_LE(posted[i].second, c.asked[i].second) << c.what << ": window " << posted[i].first;
    }
    // No look once the tree has ended.
    ULONGLONG last_look = 0;
    for (const auto &call : platform.calls)
        if (call.name == "EnumWindows")
            last_look = call.at - asked_at;
    EXPECT_LE(last_look, c.child_ends_ms + c.tree_ends_ms) << c.what;
    EXPECT_EQ(platform.count("LoadLibraryA"), 1) << c.what;
    EXPECT_EQ(reports(platform).back(), stopped_on_request) << c.what;
    EXPECT_TRUE(platform.bad_closes.empty()) << c.what;
    EXPECT_EQ(platform.open_count(), 1u) << c.what;
}

// The first look 50 ms after the Ctrl+C begins the load, then every 250 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostWindowSearch,
    ::testing::Values(
        SearchCase{"there_at_the_stop", {{1, 4242}}, 3000, 0, {{1, 400}}},
        // Every window found is asked at the same look, the first one once
        // USER32 is there (100 ms on the fake), not one per look.
        SearchCase{"two_at_one_look", {{1, 4242}, {2, 5000}}, 3000, 0, {{1, 100}, {2, 100}}},
        SearchCase{"made_1500_ms_into_the_stop", {{1, 4242, "fixture", 1500}}, 3000, 0, {{1, 1500 + 260}}},
        SearchCase{"one_after_another", {{1, 4242}, {2, 4242, "fixture", 700}, {3, 5000, "fixture", 2200}}, 3000, 0,
                   {{1, 400}, {2, 700 + 260}, {3, 2200 + 260}}},
        SearchCase{"console_windows_never", {{1, 4242, "ConsoleWindowClass"}, {2, 4242}}, 1000, 0, {{2, 400}}},
        SearchCase{"the_grandchilds_after_the_childs_end", {{1, 5000, "fixture", 1500}}, 500, 2000, {{1, 1500 + 260}}},
        SearchCase{"none_after_the_tree", {{1, 4242, "fixture", 1500}}, 1000, 0, {}}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.what); });

TEST(Host, WindowSearchThatCannotLoadUser32StopsWithTheCtrlCAlone)
{
    for (const char *failing : {"LoadLibraryA", "GetProcAddress", "CreateThread"}) {
        FakePlatform platform;
        installed(platform);
        stop_during_wait(platform);
        platform.windows = {{1, 4242}};
        if (std::string(failing) == "CreateThread") {
            platform.fail(failing, ERROR_NOT_ENOUGH_MEMORY); // loaded on the stop's own thread instead
        } else {
            platform.fail(failing, ERROR_MOD_NOT_FOUND);
        }
        ends_after(platform, 2000);
        run_host();
        bool loads = std::string(failing) == "CreateThread";
        EXPECT_EQ(platform.count("LoadLibraryA"), 1) << failing; // tried once, not at every look
        EXPECT_EQ(platform.count("PostMessageA"), loads ? 1 : 0) << failing;
        EXPECT_EQ(platform.count("GenerateConsoleCtrlEvent"), 1) << failing;
        EXPECT_EQ(reports(platform).back(), stopped_on_request) << failing;
        EXPECT_EQ(platform.events.back().id, (DWORD)MSG_PROGRAM_STOPPED) << failing;
        EXPECT_EQ(platform.open_count(), 1u) << failing;
    }
}

TEST(Host, User32LoadsOnlyWhenAStopLooksForWindowsAndEndsBeforeTheStop)
{
    // A start and a run load nothing; neither does a stop with a stop command.
    {
        FakePlatform platform;
        installed(platform);
        run_host(); // the child ends by itself
        EXPECT_EQ(platform.count("LoadLibraryA"), 0);
    }
    {
        FakePlatform platform;
        with_stop_command(platform, "stopper");
        stop_during_wait(platform);
        ends_after(platform, 1000);
        run_host();
        EXPECT_EQ(platform.count("LoadLibraryA"), 0);
        EXPECT_EQ(platform.count("CreateThread"), 0);
    }
    // The program ends 300 ms after its Ctrl+C, and its stop's event says
    // so; the load, begun 50 ms after the request, still runs then. It
    // fills the platform table, so the stop ends only once it has ended,
    // and never later than the whole stop's bound.
    for (ULONGLONG load_ms : {600ull, 0ull}) { // 0: a load that never ends
        FakePlatform platform;
        installed(platform);
        stop_during_wait(platform);
        ends_after(platform, 300);
        platform.step_threads = true;
        ULONGLONG begin = platform.now_ms, load_end = begin + 50 + load_ms;
        platform.on_thread_wait = [&](DWORD ms) {
            if (load_ms != 0 && platform.now_ms + ms >= load_end) {
                platform.now_ms = std::max(platform.now_ms, load_end);
                platform.run_thread_to_end();
            }
        };
        run_host();
        EXPECT_EQ(platform.count("CreateThread"), 1) << load_ms;
        EXPECT_EQ(platform.count("EnumWindows"), 0) << load_ms;
        EXPECT_EQ(platform.thread_ended(), load_ms != 0) << load_ms;
        ASSERT_FALSE(platform.events.empty());
        EXPECT_EQ(platform.events.back().strings, (std::vector<std::string>{"svc", "300"})) << load_ms;
        EXPECT_EQ(platform.report_times.back() - begin, load_ms != 0 ? load_end - begin : (ULONGLONG)stop_pending_report.hint)
            << load_ms;
        EXPECT_EQ(reports(platform).back(), stopped_on_request) << load_ms;
        EXPECT_EQ(platform.open_count(), 1u) << load_ms;
    }
}

// A minimal image header: "MZ", the PE header at 0x80, and its subsystem.
std::string image_with_subsystem(WORD subsystem, size_t size = 0x200)
{
    std::string image(size, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = (char)0x80;
    memcpy(&image[0x80], "PE\0\0", 4);
    memcpy(&image[0x80 + 92], &subsystem, 2);
    return image;
}

struct WindowedCase {
    const char *what;
    std::string image; // on the fake's disk at the image's path; "none": absent
    int attaches;      // AttachConsole calls while the program never has a console
};

class HostWindowed : public ::testing::TestWithParam<WindowedCase> {};

TEST_P(HostWindowed, ConsoleTriesEndForAProgramOfTheGuiSubsystem)
{
    const WindowedCase &c = GetParam();
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.attach_console_works = false;
    if (c.image != "none")
        platform.disk[platform.image_path] = c.image;
    // The program closes its window and ends 300 ms after the request.
    ULONGLONG asked = 0;
    platform.on_wait_single = [&](HANDLE handle, DWORD ms) {
        if (handle != run.child_process.hProcess)
            return (DWORD)WAIT_OBJECT_0;
        if (asked == 0)
            asked = platform.now_ms;
        if (platform.now_ms + ms < asked + 300)
            return (DWORD)WAIT_TIMEOUT;
        platform.now_ms = asked + 300;
        return (DWORD)WAIT_OBJECT_0;
    };
    run_host();
    EXPECT_EQ(platform.count("AttachConsole"), c.attaches);
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_TRUE(platform.bad_closes.empty());
    EXPECT_EQ(platform.open_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostWindowed,
    ::testing::Values(WindowedCase{"gui", image_with_subsystem(IMAGE_SUBSYSTEM_WINDOWS_GUI), 1},
                      // Every other answer keeps trying, every 10 ms, as for a
                      // console that is not made yet, until the program ends.
                      WindowedCase{"console", image_with_subsystem(IMAGE_SUBSYSTEM_WINDOWS_CUI), 30},
                      WindowedCase{"no_image", "none", 30},
                      WindowedCase{"cut_short", image_with_subsystem(IMAGE_SUBSYSTEM_WINDOWS_GUI).substr(0, 0x80 + 93), 30},
                      WindowedCase{"not_pe", "MZ" + std::string(0x1FE, '\0'), 30}),
    [](const ::testing::TestParamInfo<WindowedCase> &info) { return std::string(info.param.what); });

TEST(Host, ProgramWhoseConsoleCannotBeReachedIsAskedByItsWindowsDuringTheTries)
{
    // A console program that let go of its console: every attach answers 6,
    // as for a console not made yet. Its window closes 2 s into the stop.
    FakePlatform platform;
    installed(platform);
    stop_during_wait(platform);
    platform.attach_console_works = false;
    platform.windows = {{1, 4242}};
    ends_after(platform, 2000);
    run_host();
    ASSERT_EQ(platform.count("PostMessageA"), 1);
    ULONGLONG asked_at = 0, posted = 0, last_attach = 0;
    for (const auto &call : platform.calls) {
        if (call.name == "SetEvent")
            asked_at = call.at;
        if (call.name == "PostMessageA")
            posted = call.at;
        if (call.name == "AttachConsole")
            last_attach = call.at;
    }
    EXPECT_LE(posted - asked_at, 400u);
    EXPECT_GT(last_attach, posted); // the console is still tried meanwhile
    EXPECT_EQ(reports(platform).back(), stopped_on_request);
    EXPECT_EQ(platform.open_count(), 1u);
}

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

TEST(Host, StopAcceptedAfterTheProgramsOwnEndIsAStopOnRequest)
{
    // The program ends by itself with 7; the stop comes before the final
    // report: as its tree is ended, or while the limited log drains.
    for (bool in_drain : {false, true}) {
        FakePlatform platform;
        installed(platform);
        platform.child_exit_code = 7;
        auto stop = [] { EXPECT_EQ(host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), (DWORD)NO_ERROR); };
        if (in_drain) {
            platform.registry[key]["LogFile"] = std::string("C:\\logs\\p.log\0", 14);
            set_value(platform, "LogMaxBytes", REG_DWORD, std::string("\0\x10\0\0", 4));
            platform.pipe_chunks.push_back("last words\n");
            platform.pipe_delays.push_back(700);
            platform.at_call("TerminateJobObject", 1, [&] { platform.at_time(platform.now_ms + 300, stop); });
        } else {
            platform.at_call("TerminateJobObject", 1, stop);
        }
        run_host();
        EXPECT_EQ(reports(platform),
                  (std::vector<Report>{start_report, running_report, stop_pending_report, stopped_on_request}))
            << in_drain;
        ASSERT_FALSE(platform.events.empty());
        EXPECT_EQ(platform.events.back().id, (DWORD)MSG_PROGRAM_ENDED) << in_drain;
        EXPECT_EQ(platform.events.back().strings,
                  (std::vector<std::string>{"svc", "7", "with no error, as a stop was asked"}))
            << in_drain;
    }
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
    EXPECT_EQ(platform.args_of("CloseHandle", 0), "event"); // the old event goes first
    EXPECT_EQ(platform.count("CreateEventA"), 1);
    EXPECT_EQ(platform.args_of("WaitForMultipleObjects").substr(0, 9), "2,[event "); // the new event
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
