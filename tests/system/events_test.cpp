// The host's events under Wine. Wine's event log prints each string of an
// event on its eventlog debug channel ("err:" for errors, "warn:" for
// warnings, "trace:" for information), on the standard error of the
// session, which the test prefix keeps in <prefix>.eventlog.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

TEST(SystemEvents, InstallRegistersTheSourceAndAMissingProgramIsAnError)
{
    ServiceGuard service(unique_name("krt_evt_missing"));
    std::string dir = fresh_dir(service.name);
    ProcessResult result = kestrun({"install", service.name, "-w", dir, "--", dir + "\\no-such-program.exe", "x"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrun", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char file[512] = {};
    DWORD type = 0, size = sizeof file - 1;
    EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, (LPBYTE)file, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_EXPAND_SZ);
    EXPECT_EQ(std::string(file), kestrun_exe());
    DWORD types = 0;
    size = sizeof types;
    EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, (LPBYTE)&types, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(types, 7u);
    RegCloseKey(key);

    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, (DWORD)ERROR_FILE_NOT_FOUND);
    std::vector<std::string> errors;
    wait_until([&] { return !(errors = events_of(service.name, "err")).empty(); }, 10000);
    ASSERT_EQ(errors.size(), 1u) << read_file(eventlog_path());
    printf("Wine printed: %s\n", errors[0].c_str());
    EXPECT_EQ(errors[0].rfind(service.name + " | CreateProcess | (2) ", 0), 0u) << errors[0];
}

TEST(SystemEvents, LogThatCannotBeOpenedIsAWarningAndTheProgramRuns)
{
    ServiceGuard service(unique_name("krt_evt_nolog"));
    std::string log = fresh_dir(service.name) + "\\no\\such\\dir\\program.log";
    ProcessResult result = kestrun({"install", service.name, "-l", log, "--", fixture_exe(), "exit", "6"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 6u); // the program ran, without its log
    std::vector<std::string> warnings, errors;
    wait_until(
        [&] {
            warnings = events_of(service.name, "warn");
            errors = events_of(service.name, "err");
            return !warnings.empty() && !errors.empty();
        },
        10000);
    ASSERT_EQ(warnings.size(), 1u) << read_file(eventlog_path());
    printf("Wine printed: %s\n", warnings[0].c_str());
    EXPECT_EQ(warnings[0].rfind(service.name + " | " + as_printed(log) + " | CreateFile: (3) ", 0), 0u)
        << warnings[0];
    // And the program's own end, as an error with its code.
    ASSERT_EQ(errors.size(), 1u);
    printf("Wine printed: %s\n", errors[0].c_str());
    EXPECT_EQ(errors[0], service.name + " | 6 | with that code; its recovery actions apply");
}

TEST(SystemEvents, StopCommandThatCannotStartIsAWarningAndTheCtrlCStillComes)
{
    ServiceGuard service(unique_name("krt_evt_stopcmd"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\program.log";
    std::string stopper = dir + "\\no-such-stopper.exe";
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "wait-file", "never"})
                  .exit_code,
              0u);
    std::string command = "\"" + stopper + "\" now";
    ASSERT_TRUE(set_setting_value(service.name, "StopCommand", REG_SZ, command + '\0'));
    for (int attempt = 0; attempt < 2; ++attempt) {
        DeleteFileA(log.c_str());
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
        std::vector<DWORD> ready;
        ASSERT_TRUE(wait_until([&] { return !(ready = numbers_after(read_file(log), "ready")).empty(); }, 15000));
        ProcessResult result = kestrun({"stop", service.name});
        EXPECT_EQ(result.out, service.name + " stopped\n") << result.err;
        printf("stop after a stop command that could not start took %lu ms\n", result.elapsed_ms);
        if (attempt == 0 && console_less_program(dir))
            continue; // no Ctrl+C could reach that one: once more
        // The program got its Ctrl+C, as without a stop command.
        EXPECT_TRUE(file_exists(dir + "\\ctrlc." + std::to_string(ready[0]))) << read_file(log);
        EXPECT_LT(result.elapsed_ms, 15000u);
        break;
    }
    std::vector<std::string> warnings;
    wait_until([&] { return !(warnings = events_of(service.name, "warn")).empty(); }, 10000);
    ASSERT_EQ(warnings.size(), 1u) << read_file(eventlog_path());
    printf("Wine printed: %s\n", warnings[0].c_str());
    EXPECT_EQ(warnings[0].rfind(service.name + " | " + as_printed(stopper) + " | CreateProcess: (", 0), 0u)
        << warnings[0];
}

TEST(SystemEvents, StopSaysWhatHadToBeEnded)
{
    // A program that ends at its Ctrl+C, one that ignores it, and one that
    // ends but leaves a helper that ignores it. Where the program is to end
    // within the stop wait, the wait is one that no load outlasts; where
    // the whole wait passes, it is short.
    struct Case {
        const char *base;
        std::vector<std::string> program;
        size_t ready; // processes that say "ready"
        DWORD wait;   // StopTimeoutMs
        const char *level;
        std::string after_name; // "*" for the stop's time in ms, within the wait
    };
    for (const Case &c : {Case{"krt_evt_asked", {"graceful", "0"}, 1, 20000, "trace", "*"},
                          Case{"krt_evt_ignored", {"swallow"}, 1, 3000, "warn", "3000"},
                          // Left in the job: the helper and the console host it keeps.
                          Case{"krt_evt_leftover", {"graceful-over-swallow", "0"}, 2, 10000, "warn",
                               "* | 2 | 10000"}}) {
        ServiceGuard service(unique_name(c.base));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        DeleteFileA(log.c_str()); // an earlier run's
        std::vector<std::string> install = {"install", service.name, "-w", dir, "-l", log, "--", fixture_exe()};
        install.insert(install.end(), c.program.begin(), c.program.end());
        ProcessResult result = kestrun(install);
        ASSERT_EQ(result.exit_code, 0u) << result.err;
        DWORD wait = c.wait;
        ASSERT_TRUE(set_setting_value(service.name, "StopTimeoutMs", REG_DWORD, std::string((const char *)&wait, 4)));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status)) << c.base;
        // Past their start, their handlers in place.
        wait_until([&] { return numbers_after(read_file(log), "ready").size() == c.ready; }, 15000);
        result = kestrun({"stop", service.name});
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        // At the information level the start's event comes first.
        size_t wanted = std::string(c.level) == "trace" ? 2 : 1;
        std::vector<std::string> events;
        wait_until([&] { return (events = events_of(service.name, c.level)).size() >= wanted; }, 10000);
        ASSERT_EQ(events.size(), wanted) << read_file(eventlog_path());
        const std::string &stop = events.back();
        printf("Wine printed: %s\n", stop.c_str());
        std::string prefix = service.name + " | ";
        ASSERT_EQ(stop.rfind(prefix, 0), 0u) << stop;
        std::string rest = stop.substr(prefix.size());
        if (c.after_name[0] == '*') {
            size_t digits = rest.find_first_not_of("0123456789");
            ASSERT_GT(digits, 0u) << stop;
            EXPECT_LT(std::stoul(rest), wait) << stop;
            EXPECT_EQ(digits == std::string::npos ? "" : rest.substr(digits), c.after_name.substr(1)) << stop;
        } else {
            EXPECT_EQ(rest, c.after_name);
        }
    }
}

// A reader that shares read only (`type`, a viewer) and keeps the limited
// log from before the start until after the program has ended: nothing
// can be written, and the operator's only record of what was lost is the
// events. What the log does not hold must be counted in them, all of it:
// here the program writes in several pieces, seconds apart.
TEST(SystemEvents, OutputThatAReaderKeptFromTheLogAllRunIsCountedInFull)
{
    ServiceGuard service(unique_name("krt_evt_keptout"));
    std::string dir = fresh_dir(service.name);
    std::string copy = dir + "\\written.txt";
    std::string log = install_limited(service.name, {"stamp-lines", "p", "2", copy}, 4096, 3);
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    AsyncProcess reader = start_command_line(quote_word(fixture_exe()) + " hold " + quote_word(log) + " r 70000");
    ASSERT_TRUE(wait_until([&] { return read_file(reader.out_path) == "holding\n"; }, 15000));
    SERVICE_STATUS_PROCESS status{};
    DWORD begin = GetTickCount();
    EXPECT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 180000, &status));
    DWORD took = GetTickCount() - begin;
    finish(reader, 60000);
    std::string written = read_file(copy);
    std::string kept = read_file(log);
    ASSERT_GT(written.size(), 0u);
    // Event 9 counts the first loss, event 10 (once writing works again)
    // all that was dropped.
    ULONGLONG counted = 0;
    std::string seen;
    for (const char *level : {"warn", "trace"})
        for (const std::string &event : events_of(service.name, level)) {
            std::string head = service.name + " | " + as_printed(log) + " | ";
            if (event.rfind(head, 0) != 0)
                continue;
            seen += event + "\n";
            ULONGLONG count = std::stoull(event.substr(head.size()));
            counted = count > counted ? count : counted;
        }
    printf("run %lu ms; wrote %zu bytes, log kept %zu, events count %llu:\n%s", took, written.size(), kept.size(),
           counted, seen.c_str());
    EXPECT_EQ(kept.size() + counted, written.size()) << "bytes lost without a count";
}

TEST(SystemEvents, StopCommandOfBlanksIsNoCommand)
{
    // The program gets the Ctrl+C, with no event that a command failed.
    ServiceGuard service(unique_name("krt_evt_blanks"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\program.log";
    DeleteFileA(log.c_str());
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "wait-file", "stop.flag"})
                  .exit_code,
              0u);
    std::string blanks("   \0", 4);
    ASSERT_TRUE(set_setting_value(service.name, "StopCommand", REG_SZ, blanks));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    std::vector<DWORD> pids;
    ASSERT_TRUE(wait_until([&] { return !(pids = numbers_after(read_file(log), "ready")).empty(); }, 15000));
    ProcessResult result = kestrun({"stop", service.name});
    EXPECT_EQ(result.out, service.name + " stopped\n") << result.err;
    EXPECT_TRUE(file_exists(dir + "\\ctrlc." + std::to_string(pids[0]))) << read_file(log);
    // The stop's own event (information, after the start's) comes last:
    // by then any warning would be there.
    EXPECT_TRUE(wait_until([&] { return events_of(service.name, "trace").size() >= 2; }, 10000))
        << read_file(eventlog_path());
    EXPECT_EQ(events_of(service.name, "warn"), std::vector<std::string>{}) << read_file(eventlog_path());
}

} // namespace
