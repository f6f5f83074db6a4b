// What the host writes to the Application log, under the fake.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"
#include "messages.h"

namespace {

// Where each test's fake registry keeps the service's settings. Its last part is the same "svc"
// that settings() puts in hosted_service_name and run_host() passes as the first argument, so the
// three have to change together.
const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

// Gives a test its base settings; whatever it stores afterwards replaces them. An empty work_dir
// or log_file is stored as a value holding just a terminator, which is not the same as a missing
// value.
void settings(FakePlatform &platform, const std::string &work_dir, const std::string &log_file)
{
    strcpy(hosted_service_name, "svc");
    // The added zero byte is the terminator that registry string data carries as part of the
    // value. The token is bait: the first test searches the strings of each event for "s3cret".
    platform.registry[key]["Command"] = std::string("prog --token s3cret") + '\0';
    platform.registry[key]["WorkDir"] = work_dir + '\0';
    platform.registry[key]["LogFile"] = log_file + '\0';
}

// Stores data and type together, for values that need a type of their own. The bytes go in raw, so
// a caller whose literal holds zero bytes has to pass its length too, or std::string would stop at
// the first zero.
void set_value(FakePlatform &platform, const std::string &name, DWORD type, const std::string &bytes)
{
    platform.registry[key][name] = bytes;
    platform.registry_types[key][name] = type;
}

// Runs the service main on the test's own thread, so the whole run is over when this returns and
// the recorded events can be read. No platform is passed, so the test's FakePlatform has to be
// alive around the call.
void run_host()
{
    // A local array, because LPSTR points to writable characters and a string literal is const.
    char name[] = "svc";
    LPSTR argv[] = {name};
    host_service_main(1, argv);
}

// The text expected for a failed call: system_line("WriteFile", ERROR_DISK_FULL) gives "WriteFile:
// (112) System text for 112." The wording is fixed, so no comparison depends on the language of
// the machine's own messages.
std::string system_line(const char *what, DWORD code)
{
    return fmt("%s: (%lu) System text for %lu.", what, (unsigned long)code, (unsigned long)code);
}

// The last string of a failed start, which its second already names.
std::string code_line(DWORD code)
{
    return fmt("(%lu) System text for %lu.", (unsigned long)code, (unsigned long)code);
}

// One row of the table below. The type, id and strings describe the last event of the run, and
// what labels a failed check.
struct EventCase {
    const char *what;
    std::function<void(FakePlatform &)> arrange;
    WORD type;
    DWORD id;
    // Compared whole and in order, so a swapped, missing or extra string fails the case.
    std::vector<std::string> strings;
};

TEST(Events, EachOutcomeWritesItsOwnEvent)
{
    // Makes the stop request arrive while the host is waiting: the faked wait calls the control
    // handler itself and then reports the first handle as signalled. This needs neither a second
    // thread nor real time.
    auto stop_during_wait = [](FakePlatform &platform) {
        platform.on_wait_multiple = [](DWORD, const HANDLE *) {
            host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
            return (DWORD)WAIT_OBJECT_0;
        };
    };
    std::vector<EventCase> cases = {
        {"ends by itself",
         [](FakePlatform &platform) { platform.child_exit_code = 3; },
         EVENTLOG_ERROR_TYPE,
         MSG_PROGRAM_ENDED,
         {"svc", "3", "with that code; its recovery actions apply"}},
        {"finishes with one of its DoneExitCodes",
         [](FakePlatform &platform) {
             // The octal escape is written with all three digits, because "\03010" would be read
             // as \030 followed by "10". The eight bytes are "0", a zero, "3010", a zero, and the
             // zero that ends the list.
             set_value(platform, "DoneExitCodes", REG_MULTI_SZ, std::string("0\0003010\0\0", 8));
             platform.child_exit_code = 3010;
         },
         EVENTLOG_INFORMATION_TYPE,
         MSG_PROGRAM_DONE,
         {"svc", "3010"}},
        {"stops when asked, in 1.5 s, and its log takes 0.7 s more to drain",
         [&](FakePlatform &platform) {
             stop_during_wait(platform);
             // Moves the fake clock by 1500 ms and reports the awaited handle as signalled; this
             // is where the "1500" expected below comes from.
             platform.on_wait_single = [&platform](HANDLE, DWORD) {
                 platform.now_ms += 1500;
                 return (DWORD)WAIT_OBJECT_0;
             };
             platform.registry[key]["LogFile"] = std::string("C:\\logs\\p.log") + '\0';
             // The DWORD is little-endian: bytes 00 10 00 00 are 0x1000, or 4096.
             set_value(platform, "LogMaxBytes", REG_DWORD, std::string("\0\x10\0\0", 4));
             platform.pipe_chunks.push_back("last words\n");
             // The expected time stays 1500 and not 2200, so the event must give the time the
             // program took to stop, without the draining of its log.
             platform.pipe_delays.push_back(700);
         },
         EVENTLOG_INFORMATION_TYPE,
         MSG_PROGRAM_STOPPED,
         {"svc", "1500"}},
        {"ends in 1.5 s, but two of its helpers outlast the stop wait",
         [&](FakePlatform &platform) {
             stop_during_wait(platform);
             platform.job_lingers = true;
             platform.on_wait_single = [&platform](HANDLE, DWORD) {
                 platform.now_ms += 1500;
                 // Set inside the wait, so the two helpers are counted once the program itself has
                 // ended.
                 platform.job_processes = 2;
                 return (DWORD)WAIT_OBJECT_0;
             };
             // The high count keeps the call failing however often the host repeats it, so the end
             // of the job is never announced.
             platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
         },
         EVENTLOG_WARNING_TYPE,
         MSG_HELPERS_ENDED,
         {"svc", "1500", "2", "20000"}},
        {"ends in 1.5 s, and the job tells neither its count nor its end",
         [&](FakePlatform &platform) {
             stop_during_wait(platform);
             platform.on_wait_single = [&platform](HANDLE, DWORD) {
                 platform.now_ms += 1500;
                 return (DWORD)WAIT_OBJECT_0;
             };
             // Without a count from the job the event is expected to say "some" in place of a
             // number.
             platform.fail("QueryInformationJobObject", ERROR_ACCESS_DENIED, 1000);
             platform.fail("GetQueuedCompletionStatus", WAIT_TIMEOUT, 1000);
         },
         EVENTLOG_WARNING_TYPE,
         MSG_HELPERS_ENDED,
         {"svc", "1500", "some", "20000"}},
        {"ignores its Ctrl+C",
         [&](FakePlatform &platform) {
             stop_during_wait(platform);
             platform.on_wait_single = [](HANDLE, DWORD) { return (DWORD)WAIT_TIMEOUT; };
         },
         EVENTLOG_WARNING_TYPE,
         MSG_TREE_ENDED,
         {"svc", "20000"}},
        {"cannot be waited for after its Ctrl+C",
         [&](FakePlatform &platform) {
             stop_during_wait(platform);
             // Nothing in this case moves the clock before the wait fails, hence the "0" expected
             // as elapsed time.
             platform.fail("WaitForSingleObject", ERROR_INVALID_HANDLE);
         },
         EVENTLOG_WARNING_TYPE,
         MSG_STOP_WAIT_FAILED,
         {"svc", "0", system_line("WaitForSingleObject", ERROR_INVALID_HANDLE)}},
        {"no Command",
         [](FakePlatform &platform) { platform.registry[key].erase("Command"); },
         EVENTLOG_ERROR_TYPE,
         MSG_LAUNCH_FAILED,
         {"svc", "Command", code_line(ERROR_FILE_NOT_FOUND)}},
        {"bad environment",
         [](FakePlatform &platform) {
             // The second entry has no equals sign, which makes the block bad. The first is well
             // formed and carries "hidden", which must not show up in the event about the refusal.
             // The length is 12 + 1 + 7 + 2 = 22 bytes.
             set_value(platform, "Environment", REG_MULTI_SZ, std::string("TOKEN=hidden\0novalue\0\0", 22));
         },
         EVENTLOG_ERROR_TYPE,
         MSG_LAUNCH_FAILED,
         {"svc", "environment", code_line(ERROR_BAD_ENVIRONMENT)}},
        {"bad EnvironmentExpand",
         [](FakePlatform &platform) {
             set_value(platform, "EnvironmentExpand", REG_DWORD, std::string("\2\0\0\0", 4));
         },
         EVENTLOG_ERROR_TYPE,
         MSG_LAUNCH_FAILED,
         {"svc", "environment expand", code_line(ERROR_INVALID_DATA)}},
        {"bad log limit",
         [](FakePlatform &platform) { set_value(platform, "LogMaxBytes", REG_SZ, std::string("1\0", 2)); },
         EVENTLOG_ERROR_TYPE,
         MSG_LAUNCH_FAILED,
         {"svc", "log limits", code_line(ERROR_INVALID_DATA)}},
        {"no such program",
         [](FakePlatform &platform) { platform.fail("CreateProcessA", ERROR_FILE_NOT_FOUND); },
         EVENTLOG_ERROR_TYPE,
         MSG_LAUNCH_FAILED,
         {"svc", "CreateProcess", code_line(ERROR_FILE_NOT_FOUND)}},
    };
    for (const auto &c : cases) {
        // A fresh platform for each case, so no registry value, hook, clock or event carries over
        // to the next.
        FakePlatform platform;
        settings(platform, "C:\\srv", "");
        // Has to come after settings(), since some cases erase or replace what it stored.
        c.arrange(platform);
        run_host();
        // NULL means the local machine. The source is "kestrun" whatever the service is called, so
        // it is the first string of an event that tells which service wrote it.
        EXPECT_EQ(platform.args_of("RegisterEventSourceA"), "NULL,\"kestrun\"") << c.what;
        // Fatal, because back() on an empty vector is undefined. It ends the whole test, so the
        // cases after it do not run.
        ASSERT_FALSE(platform.events.empty()) << c.what;
        const FakePlatform::Event &last = platform.events.back();
        EXPECT_EQ(last.type, c.type) << c.what;
        EXPECT_EQ(last.id, c.id) << c.what;
        EXPECT_EQ(last.strings, c.strings) << c.what;
        // A launch that failed wrote only that; a program that ran, its
        // start first, with the command as stored and its directory.
        bool ran = platform.count("CreateProcessA") == 1 && c.id != MSG_LAUNCH_FAILED;
        // The call count alone cannot tell whether the program ran: a failed CreateProcessA is
        // counted too, which is why ran also looks at the id. The size has to hold before
        // events[0] is read as the start.
        ASSERT_EQ(platform.events.size(), ran ? 2u : 1u) << c.what;
        if (ran) {
            EXPECT_EQ(platform.events[0].id, MSG_PROGRAM_STARTED) << c.what;
            EXPECT_EQ(platform.events[0].type, EVENTLOG_INFORMATION_TYPE) << c.what;
            EXPECT_EQ(platform.events[0].strings,
                      (std::vector<std::string>{"svc", "4242", "C:\\srv", "prog"}))
                << c.what;
        }
        // No value of the environment, set or refused, and no argument of
        // the program, in any event.
        for (const auto &event : platform.events)
            for (const auto &text : event.strings) {
                EXPECT_EQ(text.find("hidden"), std::string::npos) << c.what;
                EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.what;
            }
        // The events go before the final report, which they do not change.
        EXPECT_EQ(platform.names_among({"ReportEventA", "SetServiceStatus"}).back(), "SetServiceStatus") << c.what;
    }
}

// A quoted program is taken from between its quotes, spaces included; an unquoted one ends at the
// first space, or is the whole command when there is none.
TEST(Events, StartNamesTheProgramWithoutItsArguments)
{
    for (const auto &[stored, program] : std::vector<std::pair<std::string, std::string>>{
             {"\"C:\\Program Files\\web\\web.exe\" --key abc", "C:\\Program Files\\web\\web.exe"},
             {"python.exe -m app", "python.exe"},
             {"\"C:\\a b\\p.exe\"", "C:\\a b\\p.exe"},
             {"single", "single"}}) {
        FakePlatform platform;
        settings(platform, "", "");
        platform.registry[key]["Command"] = stored + '\0';
        run_host();
        ASSERT_FALSE(platform.events.empty()) << stored;
        EXPECT_EQ(platform.events[0].id, MSG_PROGRAM_STARTED) << stored;
        // The program is the last string of the start event, after the service name, "4242" and
        // the directory.
        EXPECT_EQ(platform.events[0].strings.back(), program) << stored;
    }
}

TEST(Events, WithoutASourceNothingIsWrittenAndTheServiceRunsAllTheSame)
{
    {
        // The block ends this fake before the next one is built, so that only one exists at a
        // time.
        FakePlatform platform;
        settings(platform, "", "");
        platform.fail("RegisterEventSourceA", ERROR_ACCESS_DENIED);
        platform.child_exit_code = 4;
        run_host();
        EXPECT_EQ(platform.count("ReportEventA"), 0);
        EXPECT_EQ(platform.count("CreateProcessA"), 1);
        EXPECT_EQ(platform.reports.back().dwServiceSpecificExitCode, 4u);
    }
    // A refused report changes nothing either.
    FakePlatform refusing;
    settings(refusing, "", "");
    // Ten refusals are more than the two reports the run makes, so none gets through.
    refusing.fail("ReportEventA", ERROR_LOG_FILE_FULL, 10);
    refusing.child_exit_code = 4;
    run_host();
    // The start and the end are both attempted: a refused report does not keep the host from
    // trying the next.
    EXPECT_EQ(refusing.count("ReportEventA"), 2);
    EXPECT_EQ(refusing.reports.back().dwServiceSpecificExitCode, 4u);
    // Windows reads the service-specific code only when dwWin32ExitCode holds this value.
    EXPECT_EQ(refusing.reports.back().dwWin32ExitCode, (DWORD)ERROR_SERVICE_SPECIFIC_ERROR);
}

// The event names the step that failed: the log's open, or for the limited
// log also its pipe or its thread.
TEST(Events, LogThatCannotBeOpenedIsAWarningAndTheProgramRuns)
{
    // call is the function the fake makes fail, and step is the name expected in the event, which
    // drops the A of CreateFileA.
    struct Case {
        bool limited;
        const char *call;
        const char *step;
        DWORD error;
    } cases[] = {
        {false, "CreateFileA", "CreateFile", ERROR_PATH_NOT_FOUND},
        {true, "CreateFileA", "CreateFile", ERROR_PATH_NOT_FOUND},
        {true, "CreatePipe", "CreatePipe", ERROR_NO_SYSTEM_RESOURCES},
        {true, "CreateThread", "CreateThread", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        settings(platform, "", "C:\\logs\\p.log");
        if (c.limited)
            set_value(platform, "LogMaxBytes", REG_DWORD, std::string("\0\x10\0\0", 4));
        platform.fail(c.call, c.error);
        run_host();
        EXPECT_EQ(platform.count("CreateProcessA"), 1) << c.step;
        ASSERT_GE(platform.events.size(), 1u) << c.step;
        // The warning is the first event, ahead of the program's start, so the log is dealt with
        // before the launch is reported.
        EXPECT_EQ(platform.events[0].type, EVENTLOG_WARNING_TYPE) << c.step;
        EXPECT_EQ(platform.events[0].id, MSG_LOG_NOT_OPENED) << c.step;
        EXPECT_EQ(platform.events[0].strings,
                  (std::vector<std::string>{"svc", "C:\\logs\\p.log", system_line(c.step, c.error)}))
            << c.step;
        EXPECT_EQ(platform.open_count(), 1u) << c.step; // nothing of the log stays open
    }
}

TEST(Events, RotationFailureIsReportedOncePerRunAndItsRecoveryOnce)
{
    FakePlatform platform;
    settings(platform, "", "C:\\logs\\p.log");
    set_value(platform, "LogMaxBytes", REG_DWORD, std::string("\0\x10\0\0", 4)); // 4096
    set_value(platform, "LogKeep", REG_DWORD, std::string("\1\0\0\0", 4));
    // A reader holds the log without sharing delete, and has it mapped for
    // three rotations, so that it cannot be emptied either; then it lets go
    // of the mapping. Later failures are not reported again.
    platform.held_files.insert("C:\\logs\\p.log");
    // These rules are used up in order, one per call: three failures, a success, then one more
    // failure. Calls after the fifth succeed.
    platform.fail("SetEndOfFile", ERROR_USER_MAPPED_FILE, 3);
    platform.pass("SetEndOfFile", 1);
    platform.fail("SetEndOfFile", ERROR_USER_MAPPED_FILE, 1);
    // 40 chunks of 1024 bytes are 40960 bytes, ten times the limit, which is enough to call for
    // the rotations that the rules above need.
    for (int i = 0; i < 40; ++i)
        platform.pipe_chunks.push_back(std::string(1024, 'x'));
    run_host();
    std::vector<DWORD> ids;
    for (const auto &event : platform.events)
        if (event.id != MSG_PROGRAM_STARTED && event.id != MSG_PROGRAM_ENDED)
            ids.push_back(event.id);
    // Five calls use up all the rules, 3 + 1 + 1. With fewer, the later failure would not have
    // happened and a single report would prove nothing.
    ASSERT_GE(platform.count("SetEndOfFile"), 5);
    EXPECT_EQ(ids, (std::vector<DWORD>{MSG_ROTATION_FAILED, MSG_ROTATION_RECOVERED}));
    // Index 0 is the program's start, so the rotation events stand at 1 and 2.
    EXPECT_EQ(platform.events[1].strings,
              (std::vector<std::string>{"svc", "C:\\logs\\p.log", system_line("SetEndOfFile", ERROR_USER_MAPPED_FILE)}));
    EXPECT_EQ(platform.events[1].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(platform.events[2].strings, (std::vector<std::string>{"svc", "C:\\logs\\p.log"}));
}

// The first loss and the first recovery are reported as they come; a loss
// after them, which no event has counted, makes the run's end report the
// whole loss of the run.
TEST(Events, WriteFailureIsReportedWithWhatWasDroppedItsRecoveryAndTheWholeLossAtTheEnd)
{
    FakePlatform platform;
    settings(platform, "", "C:\\logs\\p.log");
    set_value(platform, "LogMaxBytes", REG_DWORD, std::string("\0\0\x10\0", 4)); // 1 MiB
    // A full disk for two writes, then room again, then full once more.
    platform.pass("WriteFile", 1);
    // With one write per chunk, a is written, b and c are lost, d is written, e is lost, and f is
    // written because no rule is left.
    platform.fail("WriteFile", ERROR_DISK_FULL, 2);
    platform.pass("WriteFile", 1);
    platform.fail("WriteFile", ERROR_DISK_FULL, 1);
    // Each chunk has its own letter and size, 1000 to 1005 bytes, so a total shows which chunks it
    // counts. Together they are 6015 bytes, far below the limit, so no rotation interferes.
    for (int i = 0; i < 6; ++i)
        platform.pipe_chunks.push_back(std::string(1000 + i, 'a' + i));
    run_host();
    std::vector<FakePlatform::Event> log_events;
    for (const auto &event : platform.events)
        if (event.id != MSG_PROGRAM_STARTED && event.id != MSG_PROGRAM_ENDED)
            log_events.push_back(event);
    ASSERT_EQ(log_events.size(), 3u);
    EXPECT_EQ(log_events[0].id, MSG_LOG_WRITE_FAILED);
    EXPECT_EQ(log_events[0].type, EVENTLOG_WARNING_TYPE);
    // Only b is counted, 1001 bytes, because the event is written at the first loss and c has not
    // failed yet.
    EXPECT_EQ(log_events[0].strings, (std::vector<std::string>{"svc", "C:\\logs\\p.log", "1001",
                                                                system_line("WriteFile", ERROR_DISK_FULL)}));
    EXPECT_EQ(log_events[1].id, MSG_LOG_WRITE_RECOVERED);
    // The recovery comes with d and counts all that was lost until then: 1001 + 1002 = 2003.
    EXPECT_EQ(log_events[1].strings, (std::vector<std::string>{"svc", "C:\\logs\\p.log", "2003"}));
    EXPECT_EQ(log_events[2].id, MSG_LOG_WRITE_FAILED);
    // The total runs over the whole run and does not restart at the recovery: 2003 + 1004 = 3007.
    // The recovery with f gets no event of its own.
    EXPECT_EQ(log_events[2].strings, (std::vector<std::string>{"svc", "C:\\logs\\p.log", "3007",
                                                                system_line("WriteFile", ERROR_DISK_FULL)}));
    // Dropped chunks are not written later, and those that got through keep their order: 1000 +
    // 1003 + 1005 = 3008 bytes, which is 6015 less the 3007 reported.
    EXPECT_EQ(platform.disk["C:\\logs\\p.log"],
              std::string(1000, 'a') + std::string(1003, 'd') + std::string(1005, 'f'));
}

} // namespace
