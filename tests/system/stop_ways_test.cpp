// The ways a program is asked to stop besides Ctrl+C, and the exit codes
// that mean it is done, against Wine's SCM: a stop command, WM_CLOSE to a
// windowed program, DoneExitCodes.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// Builds REG_MULTI_SZ data: a NUL after each entry and one more to end the list. {"0", "3010"}
// becomes 0, NUL, 3010, NUL, NUL: 8 bytes. With no entries the result is a single NUL, so the
// empty-list case further down spells out its two NULs by hand.
std::string multi(const std::vector<std::string> &entries)
{
    std::string data;
    // The NUL has to be added as a character. As the literal "\0" it would count as an empty C
    // string and add nothing.
    for (const auto &entry : entries)
        data += entry + '\0';
    return data + '\0';
}

// REG_SZ data with its terminator counted in the length, so "0" is two bytes.
std::string text(const std::string &value)
{
    return value + '\0';
}

// The value's four bytes in memory order, low byte first: 1 << 20 becomes 00 00 10 00. The length
// is passed explicitly because a zero byte would otherwise end the string early.
std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

// Well short of the 20 s stop wait, which a program that was never asked
// takes; with room for load around an asked stop's second or so.
const DWORD asked_stop_bound_ms = 15000;

std::string window_fixture_exe()
{
    return build_dir() + "\\kestrun_window_fixture.exe";
}

// Waits until the log has a line "<label> <pid>" and returns the pid (0
// when none came within 15 s).
DWORD wait_for_pid(const std::string &log, const std::string &label)
{
    std::vector<DWORD> pids;
    // Each poll reads the log afresh and keeps what it found in pids. The wait's own result can be
    // ignored, since an empty pids says the same.
    wait_until([&] { return !(pids = numbers_after(read_file(log), label)).empty(); }, 15000);
    return pids.empty() ? 0 : pids.back();
}

// A stop through the tool: its output, and the SCM's codes afterwards.
ProcessResult stop_service(const std::string &name, SERVICE_STATUS_PROCESS *status)
{
    ProcessResult result = kestrun({"stop", name});
    // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed check here is recorded and the caller carries on.
    EXPECT_EQ(result.out, name + " stopped\n") << result.err;
    // Overwrites what the caller's start left in status, so the exit codes checked afterwards
    // belong to this stop.
    EXPECT_TRUE(query_service(name, status));
    EXPECT_EQ(status->dwCurrentState, (DWORD)SERVICE_STOPPED);
    return result;
}

// The log is the witness: the program writes its own pid there, and the stop command's lines land
// in the same file. A short stop alone would not tell which way of asking ended the program.
TEST(SystemStopWays, StopCommandEndsTheProgramWithoutACtrlC)
{
    // The program ends only when a file appears; the stop command makes
    // it, with the program's log and environment and KESTRUN_PID. Once
    // with the log written directly, once through the limited log's pipe.
    for (bool limited : {false, true}) {
        ServiceGuard service(unique_name(limited ? "krt_stopcmd_pipe" : "krt_stopcmd"));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        // Leftovers would spoil the run: an old log could hand wait_for_pid the pid of an earlier
        // program, and an old stop.flag would end the new program before any stop.
        DeleteFileA(log.c_str());
        DeleteFileA((dir + "\\stop.flag").c_str());
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "wait-file", "stop.flag"})
                      .exit_code,
                  0u);
        // stop.flag is a relative name for the program and the command alike, so the command must
        // run in the work directory to make the file that the program waits for. The exe's path is
        // quoted in case it holds spaces.
        ASSERT_TRUE(set_setting_value(service.name, "StopCommand", REG_SZ,
                                      text("\"" + fixture_exe() + "\" touch stop.flag KESTRUN_PID STOPVAR")));
        // STOPVAR is given only in the service's Environment setting, so finding its value in the
        // log shows that the stop command received that setting too.
        ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, multi({"STOPVAR=from-environment"})));
        if (limited) {
            ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(1 << 20)));
        }
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
        // RUNNING is the SCM's view of the service; the "ready" line comes from the program
        // itself, and its pid is what the later checks compare with.
        DWORD program = wait_for_pid(log, "ready");
        ASSERT_NE(program, 0u) << read_file(log);

        ProcessResult result = stop_service(service.name, &status);
        printf("stop through the stop command (%s log) took %lu ms\n", limited ? "limited" : "direct",
               result.elapsed_ms);
        EXPECT_LT(result.elapsed_ms, asked_stop_bound_ms);
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
        std::string written = read_file(log);
        EXPECT_NE(written.find("touching stop.flag in " + dir + "\n"), std::string::npos) << written;
        EXPECT_NE(written.find("KESTRUN_PID=" + std::to_string(program) + "\n"), std::string::npos) << written;
        EXPECT_NE(written.find("STOPVAR=from-environment\n"), std::string::npos) << written;
        // Compares the whole list, so a second "file seen" line fails the test just as a wrong pid
        // does.
        EXPECT_EQ(numbers_after(written, "file seen"), std::vector<DWORD>{program}) << written;
        EXPECT_FALSE(file_exists(dir + "\\ctrlc." + std::to_string(program))) << "a Ctrl+C reached the program";
        EXPECT_FALSE(process_alive(program));
    }
}

TEST(SystemStopWays, WindowedProgramsCloseOnWmClose)
{
    // A program of the GUI subsystem, and a console program that let go of
    // its console: no console to reach, so the window is asked while the
    // host still tries the console, not once the stop wait is over.
    for (const char *exe : {"kestrun_window_fixture.exe", "kestrun_console_window_fixture.exe"}) {
        ServiceGuard service(unique_name("krt_window"));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        DeleteFileA(log.c_str());
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", build_dir() + "\\" + exe}).exit_code,
                  0u);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
        DWORD program = wait_for_pid(log, "window ready");
        ASSERT_NE(program, 0u) << exe << ": no window: " << read_file(log);

        ProcessResult result = stop_service(service.name, &status);
        printf("stop of %s took %lu ms\n", exe, result.elapsed_ms);
        EXPECT_LT(result.elapsed_ms, asked_stop_bound_ms) << exe;
        EXPECT_EQ(status.dwWin32ExitCode, 0u) << exe;
        EXPECT_TRUE(file_exists(dir + "\\closed." + std::to_string(program))) << exe << ": " << read_file(log);
        EXPECT_EQ(numbers_after(read_file(log), "closed"), std::vector<DWORD>{program}) << exe;
        EXPECT_FALSE(process_alive(program)) << exe;
    }
}

TEST(SystemStopWays, WindowMadeAfterTheStopRequestIsAskedToo)
{
    // The program makes its window only once the stop has been asked.
    ServiceGuard service(unique_name("krt_window_late"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\program.log";
    DeleteFileA(log.c_str());
    // A go file left behind would let the window appear before the stop is asked. The deletion at
    // the end of the test does not cover this, because a failed ASSERT returns before it.
    DeleteFileA((dir + "\\go").c_str());
    ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", window_fixture_exe(), "late", "go"})
                  .exit_code,
              0u);
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    // Waits for "started", not "window ready": the window cannot exist until the go file does.
    DWORD program = wait_for_pid(log, "started");
    ASSERT_NE(program, 0u) << read_file(log);

    // Sends the control without the tool, whose stop command returns only when the service has
    // stopped. This test has to act while the stop is still under way.
    ASSERT_TRUE(send_stop(service.name));
    DWORD asked = GetTickCount();
    // Made only after the stop was sent; that order is the whole case. With the two swapped, this
    // would repeat the test above.
    HANDLE go = CreateFileA((dir + "\\go").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(go, INVALID_HANDLE_VALUE);
    CloseHandle(go);
    // Waits well beyond the 20 s stop wait, so a program that was never asked shows up as a missed
    // time bound with its figure printed, not just as a timeout.
    EXPECT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 60000, &status));
    DWORD elapsed = GetTickCount() - asked;
    printf("stop of a windowed program whose window came after the request took %lu ms\n", elapsed);
    // Asked once its window is there: it closes itself, well before the
    // stop wait ends it.
    EXPECT_TRUE(file_exists(dir + "\\ready." + std::to_string(program))) << read_file(log);
    EXPECT_EQ(numbers_after(read_file(log), "closed"), std::vector<DWORD>{program}) << read_file(log);
    EXPECT_LT(elapsed, asked_stop_bound_ms);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_FALSE(process_alive(program));
    DeleteFileA((dir + "\\go").c_str());
}

TEST(SystemStopWays, StopCommandFindsTheWindowsOfTheProgram)
{
    // A stop command that asks the running instance through its window:
    // it must run where the program's windows are. Once the fixture's own
    // way, once taskkill's without /f, which reaches the windows only with
    // %KESTRUN_PID% expanded to the program's id (stored as REG_EXPAND_SZ);
    // the host itself sends no WM_CLOSE when there is a stop command.
    struct Case {
        DWORD type;
        std::string command;
        const char *said; // what the command says in the log, if anything
    };
    for (const Case &c : {Case{REG_SZ, "\"" + window_fixture_exe() + "\" close", "found a window"},
                          Case{REG_EXPAND_SZ, "taskkill /pid %KESTRUN_PID%", ""}}) {
        ServiceGuard service(unique_name("krt_stopcmd_window"));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        DeleteFileA(log.c_str());
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", window_fixture_exe()}).exit_code, 0u);
        ASSERT_TRUE(set_setting_value(service.name, "StopCommand", c.type, text(c.command)));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status)) << c.command;
        DWORD program = wait_for_pid(log, "window ready");
        ASSERT_NE(program, 0u) << "no window: " << read_file(log);

        ProcessResult result = stop_service(service.name, &status);
        printf("stop through \"%s\", which closes the program's window, took %lu ms\n", c.command.c_str(),
               result.elapsed_ms);
        std::string written = read_file(log);
        EXPECT_NE(written.find(c.said), std::string::npos) << written;
        EXPECT_EQ(numbers_after(written, "closed"), std::vector<DWORD>{program}) << c.command << ": " << written;
        // Well short of the 20 s after which a program never asked is ended.
        EXPECT_LT(result.elapsed_ms, 10000u) << c.command;
        EXPECT_EQ(status.dwWin32ExitCode, 0u) << c.command;
        EXPECT_FALSE(process_alive(program)) << c.command;
    }
}

TEST(SystemStopWays, StopCommandTypedAsInTheWorkDirectoryIsFoundThere)
{
    // The stop command's program lives in the work directory alone: a
    // copy of the fixture, or a batch file that runs it, found by its bare
    // name as a prompt there finds it.
    struct Case {
        const char *typed;
        const char *file;
    };
    for (const Case &c : {Case{"mystop.exe", "mystop.exe"}, Case{".\\mystop.exe", "mystop.exe"},
                          Case{"mystop", "mystop.exe"}, Case{"only", "only.cmd"}}) {
        ServiceGuard service(unique_name("krt_stopcmd_here"));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        DeleteFileA(log.c_str());
        DeleteFileA((dir + "\\stop.flag").c_str());
        std::string made = dir + "\\" + c.file;
        if (made.find(".cmd") != std::string::npos) {
            FILE *batch = fopen(made.c_str(), "wb");
            ASSERT_NE(batch, nullptr);
            fprintf(batch, "@%s %%*\r\n", quote_word(fixture_exe()).c_str());
            fclose(batch);
        } else {
            ASSERT_TRUE(CopyFileA(fixture_exe().c_str(), made.c_str(), FALSE));
        }
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "wait-file", "stop.flag"})
                      .exit_code,
                  0u);
        ASSERT_TRUE(
            set_setting_value(service.name, "StopCommand", REG_SZ, text(std::string(c.typed) + " touch stop.flag")));
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
        DWORD program = wait_for_pid(log, "ready");
        ASSERT_NE(program, 0u) << read_file(log);

        ProcessResult result = stop_service(service.name, &status);
        printf("stop through \"%s\" took %lu ms\n", c.typed, result.elapsed_ms);
        std::string written = read_file(log);
        EXPECT_NE(written.find("touching stop.flag in " + dir + "\n"), std::string::npos) << c.typed << ": " << written;
        EXPECT_EQ(numbers_after(written, "file seen"), std::vector<DWORD>{program}) << c.typed << ": " << written;
        EXPECT_FALSE(file_exists(dir + "\\ctrlc." + std::to_string(program))) << c.typed << ": a Ctrl+C reached it";
    }
}

TEST(SystemStopWays, DoneExitCodesStopTheServiceWithNoErrorAndBadDataFailsWith13)
{
    // Type and data are kept raw so that a case can store a value of the wrong type or shape. 1066
    // is ERROR_SERVICE_SPECIFIC_ERROR, which tells the SCM that the real code is in the specific
    // field.
    struct Case {
        const char *what;
        DWORD type;
        std::string data;
        const char *exit_code;
        DWORD win32, specific;
    };
    // A listed code counts as success: 3010 ends as 0 and 0. An unlisted 3 is passed on as 1066
    // with 3. In the last three cases the program would exit with 0, so the 13
    // (ERROR_INVALID_DATA) can only come from the setting.
    for (const Case &c : {
             Case{"0 listed, exit 0", REG_MULTI_SZ, multi({"0"}), "0", 0, 0},
             Case{"0 and 3010 listed, exit 3010", REG_MULTI_SZ, multi({"0", "3010"}), "3010", 0, 0},
             Case{"0 and 3010 listed, exit 3", REG_MULTI_SZ, multi({"0", "3010"}), "3", 1066, 3},
             Case{"text", REG_SZ, text("0"), "0", 1066, ERROR_INVALID_DATA},
             Case{"not a number", REG_MULTI_SZ, multi({"zero"}), "0", 1066, ERROR_INVALID_DATA},
             Case{"empty list", REG_MULTI_SZ, std::string(2, '\0'), "0", 1066, ERROR_INVALID_DATA},
         }) {
        ServiceGuard service(unique_name("krt_done"));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        DeleteFileA(log.c_str());
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "exit", c.exit_code})
                      .exit_code,
                  0u);
        ASSERT_TRUE(set_setting_value(service.name, "DoneExitCodes", c.type, c.data)) << c.what;
        SERVICE_STATUS_PROCESS status{};
        // Waits straight for STOPPED: no stop is sent, since the program exits by itself or never
        // starts.
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status)) << c.what;
        EXPECT_EQ(status.dwWin32ExitCode, c.win32) << c.what;
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific) << c.what;
        if (c.win32 == 0) {
            EXPECT_NE(kestrun({"status", service.name}).out.find("(exit 0)"), std::string::npos) << c.what;
        }
        // Bad data: the program never ran.
        bool ran = read_file(log).find("exiting with") != std::string::npos;
        // The specific code tells the two failures apart: 3 is the program's own exit code, 13
        // means the setting was refused. A new case whose program exits with 13 would break this
        // check.
        EXPECT_EQ(ran, c.specific != ERROR_INVALID_DATA) << c.what << ": " << read_file(log);
    }
}

} // namespace
