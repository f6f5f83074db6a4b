// Faults, limits and load under Wine's SCM.
#include <algorithm>
#include <gtest/gtest.h>

#include <memory>

#include "system/harness.h"

namespace {

std::vector<DWORD> wait_for_numbers(const std::string &path, const std::string &label, size_t count)
{
    std::vector<DWORD> numbers;
    wait_until([&] { return (numbers = numbers_after(read_file(path), label)).size() >= count; }, 15000);
    return numbers;
}

TEST(SystemFault, ChildKilledFromOutsideEndsTheServiceWithTheKillsCode)
{
    ServiceGuard service(unique_name("krt_kill"));
    std::string log = fresh_dir(service.name) + "\\kill.log";
    DeleteFileA(log.c_str());
    ASSERT_EQ(kestrun({"install", service.name, "-l", log, "--", fixture_exe(), "idle"}).exit_code, 0u);
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    ASSERT_TRUE(wait_past_start(service.name, 30000));
    std::vector<DWORD> pids = wait_for_numbers(log, "idle", 1);
    ASSERT_EQ(pids.size(), 1u);
    kill_process(pids[0], 77);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 15000, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 1066u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 77u);
}

TEST(SystemFault, LogInAMissingDirectoryStillRunsTheChild)
{
    ServiceGuard service(unique_name("krt_nolog"));
    std::string dir = fresh_dir(service.name);
    std::string marker = dir + "\\ran";
    DeleteFileA(marker.c_str());
    // The child proves it ran by its exit code: "exit 5" has no other way out.
    ProcessResult result =
        kestrun({"install", service.name, "-l", dir + "\\no\\such\\dir\\x.log", "--", fixture_exe(), "exit", "5"});
    ASSERT_EQ(result.exit_code, 0u);
    result = kestrun({"start", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.err, "");
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 15000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 5u);
    EXPECT_FALSE(file_exists(dir + "\\no"));
}

TEST(SystemFault, MissingWorkDirFailsTheLaunchWithTheSystemsCode)
{
    ServiceGuard service(unique_name("krt_nodir"));
    std::string missing = fresh_dir(service.name) + "\\absent";
    // The code that the system gives for this directory, asked directly.
    std::string line = "\"" + fixture_exe() + "\" exit 0";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    ASSERT_FALSE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, missing.c_str(), &startup,
                                &info));
    DWORD system_code = GetLastError();

    ASSERT_EQ(kestrun({"install", service.name, "-w", missing, "--", fixture_exe(), "idle"}).exit_code, 0u);
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 15000, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 1066u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, system_code);
    printf("missing work directory: code %lu\n", system_code);
}

struct NameCase {
    std::string name;
    DWORD exit_code;
    std::string err_start; // the start of standard error
};

// A name of this run, padded to exactly `length` characters.
std::string name_of_length(size_t length)
{
    std::string name = unique_name("krt_len");
    return name + std::string(length - name.size(), 'n');
}

TEST(SystemLimits, NameOf255CharactersWorksEndToEndOrIsTakenBackWhole)
{
    // Wine's registry refuses a key path past 260 characters, and the
    // settings key path is 25 characters and the name: a name of 255 gets
    // its service, then cannot get its settings, and install takes the
    // service back. Windows takes such a key, and the name works.
    std::string name = name_of_length(255);
    ASSERT_EQ(name.size(), 255u);
    ServiceGuard guard(name);
    ProcessResult result = kestrun({"install", name, "--", fixture_exe(), "exit", "6"});
    if (result.exit_code == 0) {
        printf("a name of 255 characters was installed\n");
        ASSERT_EQ(kestrun({"start", name}).exit_code, 0u);
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(wait_for_state(name, SERVICE_STOPPED, 15000, &status));
        EXPECT_EQ(status.dwServiceSpecificExitCode, 6u);
        EXPECT_EQ(kestrun({"uninstall", name}).exit_code, 0u);
    } else {
        printf("a name of 255 characters was taken back: %s", result.err.c_str());
        EXPECT_EQ(result.exit_code, 1u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.substr(0, 47), "install: settings not stored, service removed: ");
    }
    // Either way nothing is left once it is done.
    EXPECT_TRUE(wait_until([&] { return !service_exists(name); }, 30000));
    EXPECT_FALSE(settings_key_exists(name));
}

TEST(SystemLimits, NamesAtAndPastEveryLimit)
{
    std::vector<NameCase> cases = {
        {name_of_length(235), 0, ""}, // the longest whose settings key Wine takes
        {name_of_length(256), 2, "install: service name too long"},
        {unique_name("krt_q\"uote"), 2, "install: service name holds a double quote"},
        {unique_name("krt_back\\slash"), 1, "CreateService: (123) "},
        {unique_name("krt_for/ward"), 1, "CreateService: (123) "},
        {unique_name("krt_\xc3\xa9t\xc3\xa9"), 0, ""}, // été
        {"", 1, "CreateService: (123) "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("name [" + c.name + "]");
        ServiceGuard guard(c.name);
        ProcessResult result = kestrun({"install", c.name, "--", fixture_exe(), "exit", "6"});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.err;
        if (c.exit_code != 0) {
            // Nothing half-made.
            EXPECT_FALSE(!c.name.empty() && service_exists(c.name));
            EXPECT_FALSE(!c.name.empty() && settings_key_exists(c.name));
            continue;
        }
        ASSERT_EQ(kestrun({"start", c.name}).exit_code, 0u);
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(wait_for_state(c.name, SERVICE_STOPPED, 15000, &status));
        EXPECT_EQ(status.dwServiceSpecificExitCode, 6u); // it found its settings under its whole name
        result = kestrun({"uninstall", c.name});
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_FALSE(service_exists(c.name));
        EXPECT_FALSE(settings_key_exists(c.name));
    }
}

TEST(SystemLimits, PathsAndCommandAtAndPastTheirLimits)
{
    std::string name = unique_name("krt_paths");
    ServiceGuard guard(name);
    std::string long_dir = "C:\\" + std::string(256, 'w'); // 259 characters
    std::string too_long_dir = long_dir + "w";
    std::string padding(8191 - fixture_exe().size() - 8, 'x'); // "<fixture> exit 0 <padding>" is 8191
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> program;
        DWORD exit_code;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"-w", too_long_dir}, {fixture_exe(), "exit", "0"}, 2, "install: work directory too long (at most 259 bytes)\n"},
        {{"-l", too_long_dir}, {fixture_exe(), "exit", "0"}, 2, "install: log file path too long (at most 259 bytes)\n"},
        {{}, {fixture_exe(), "exit", "0", padding + "x"}, 2, "install: command line too long (at most 8191 bytes)\n"},
        {{"-w", long_dir, "-l", long_dir}, {fixture_exe(), "exit", "0", padding}, 0, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"install", name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("--");
        args.insert(args.end(), c.program.begin(), c.program.end());
        ProcessResult result = kestrun(args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(service_exists(name), c.exit_code == 0);
        EXPECT_EQ(settings_key_exists(name), c.exit_code == 0);
    }
    EXPECT_EQ(settings_value(name, "Command").size(), 8191u);
    EXPECT_EQ(settings_value(name, "WorkDir"), long_dir);
}

TEST(SystemLoad, ThirtyTwoServicesStartAndStopInParallel)
{
    const int count = 32;
    std::vector<std::unique_ptr<ServiceGuard>> services;
    std::vector<std::string> logs, dirs;
    for (int i = 0; i < count; ++i) {
        services.push_back(std::make_unique<ServiceGuard>(unique_name("krt_par" + std::to_string(i))));
        // Each program runs in its own directory, where the fixture's
        // markers say whether it had a console for the Ctrl+C to reach.
        dirs.push_back(fresh_dir(services.back()->name));
        std::string log = dirs.back() + "\\own.log";
        DeleteFileA(log.c_str());
        logs.push_back(log);
        ASSERT_EQ(kestrun({"install", services.back()->name, "-l", log, "-w", dirs.back(), "-a", "manual", "--",
                           fixture_exe(), "echo-idle", "tag" + std::to_string(i)})
                      .exit_code,
                  0u);
    }
    // Wine's SCM takes one start at a time and refuses others with 1055
    // while one is pending, so each start waits for the one before.
    for (auto &service : services) {
        SERVICE_STATUS_PROCESS status;
        ASSERT_TRUE(start_and_wait(service->name, SERVICE_RUNNING, 60000, &status))
            << service->name << " state " << status.dwCurrentState << " error " << GetLastError();
    }
    printf("32 starts, with %d retries after Wine's start-up failure\n", wine_retries);
    std::vector<AsyncProcess> stops;
    for (auto &service : services)
        stops.push_back(start_command_line(kestrun_line({"stop", service->name})));
    for (int i = 0; i < count; ++i) {
        ProcessResult result = finish(stops[i]);
        EXPECT_EQ(result.out, services[i]->name + " stopped\n");
        std::string text = read_file(logs[i]);
        // Only its own child's lines: one start, its own tag, and the
        // Ctrl+C of its own stop.
        EXPECT_EQ(numbers_after(text, "process").size(), 1u) << text;
        EXPECT_NE(text.find("argument 1: [tag" + std::to_string(i) + "]\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("argument 2"), std::string::npos) << text;
        size_t lines = 0;
        for (char c : text)
            lines += c == '\n';
        // A program that Wine's console host failed to start for (under
        // load) has no console for a Ctrl+C to reach: the host says so
        // (event 16) and ends it at the stop wait. That is Wine's start-up
        // failure, counted and bounded as the others are.
        if (console_less_program(dirs[i])) {
            EXPECT_EQ(lines, 3u) << text;
            continue;
        }
        EXPECT_EQ(lines, 4u) << text;
        EXPECT_EQ(text.substr(text.size() > 15 ? text.size() - 15 : 0), "break received\n") << text;
    }
}

TEST(SystemSoak, HundredRunsOfAChildThatEndsByItself)
{
    ServiceGuard service(unique_name("krt_soak"));
    std::string log = fresh_dir(service.name) + "\\soak.log";
    DeleteFileA(log.c_str());
    ASSERT_EQ(kestrun({"install", service.name, "-l", log, "-a", "manual", "--", fixture_exe(), "lines", "run", "3"})
                  .exit_code,
              0u);
    // A program that an earlier test left running is not this test's.
    std::vector<DWORD> before = process_ids("kestrun_fixture.exe");
    for (DWORD pid : before)
        printf("kestrun_fixture.exe %lu was running before the soak\n", (unsigned long)pid);
    auto own_programs = [&] {
        int count = 0;
        for (DWORD pid : process_ids("kestrun_fixture.exe"))
            count += std::find(before.begin(), before.end(), pid) == before.end();
        return count;
    };
    DWORD begin = GetTickCount();
    for (int run = 0; run < 100; ++run) {
        // Each start comes once the last host process is gone (this test
        // runs alone, so any kestrun.exe is its own): a start that reaches
        // a host still on its way out can fail inside Wine's SCM.
        wait_until([] { return count_processes("kestrun.exe") == 0; }, 10000, 5);
        SERVICE_STATUS_PROCESS status;
        // The program ran when the log holds more than the runs before.
        auto ran = [&] { return read_file(log).size() > (size_t)run * 18; };
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 15000, &status, 50, ran))
            << "run " << run << " error " << GetLastError();
        ASSERT_EQ(status.dwServiceSpecificExitCode, 1u) << "run " << run << " win32 " << status.dwWin32ExitCode;
        wait_until([&] { return read_file(log).size() >= (size_t)(run + 1) * 18; }, 5000, 10);
    }
    printf("100 runs took %lu ms, with %d retries after Wine's start-up failure\n", GetTickCount() - begin,
           wine_retries);
    std::string expected;
    for (int run = 0; run < 100; ++run)
        expected += "run 1\nrun 2\nrun 3\n";
    EXPECT_EQ(read_file(log), expected);
    // No host or child stays behind (the last host may still be exiting).
    // This test runs alone, so every host would be one of its own.
    wait_until([&] { return count_processes("kestrun.exe") + own_programs() == 0; }, 5000);
    EXPECT_EQ(count_processes("kestrun.exe"), 0);
    EXPECT_EQ(own_programs(), 0);
    for (DWORD pid : before)
        printf("kestrun_fixture.exe %lu from before is %s after the soak\n", (unsigned long)pid,
               process_alive(pid) ? "still running" : "gone");
    ProcessResult result = kestrun({"uninstall", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(service_exists(service.name));
}

} // namespace
