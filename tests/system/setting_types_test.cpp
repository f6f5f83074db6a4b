// Command, WorkDir, LogFile and StopCommand as an operator may store them
// by hand, against Wine's registry and SCM: REG_EXPAND_SZ expanded, any
// other type or a value too long for the host refused with 13 before the
// program runs, so that no output is lost without a word.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// The data of a REG_MULTI_SZ with a single entry: the first NUL ends the entry, the second ends
// the list. Both are added as chars, since appending the literal "\0" would add nothing.
std::string multi(const std::string &entry)
{
    return entry + '\0' + '\0';
}

// The terminator is made part of the string's own length, so it counts as data of the REG_SZ or
// REG_EXPAND_SZ value.
std::string text(const std::string &value)
{
    return value + '\0';
}

// The value's four bytes as they lie in memory, so 0x41 gives 41 00 00 00. The explicit length
// keeps the zero bytes, at which a plain C string would end.
std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

// Each case installs a working service, overwrites one value directly in the registry and starts
// it. Whatever the outcome the service must reach STOPPED, so the exit codes, the file and the log
// tell a run from a refusal.
TEST(SystemSettingTypes, EachTextValueIsUsedAsTypedOrRefusedWith13)
{
    // The program makes the file "ran" in its work directory and says so
    // in its log, then ends by itself (1066 and 1); refused, it never runs.
    // Environment gives the variables that an expansion sees.
    const std::string fixture = quote_word(fixture_exe());
    // These reach the service as environment variables, so a value that names one is short as
    // stored and passes the limit only once expanded.
    const std::string long_path(300, 'p'), long_line(8200, 'c');
    struct Case {
        const char *value;
        const char *what;
        DWORD type;
        // A plain function pointer, which lambdas without captures convert to. The directory and
        // the quoted fixture path come in as arguments because the directory differs for each
        // case.
        std::string (*data)(const std::string &dir, const std::string &fixture);
        bool runs;
    };
    // Four values, each in the same five forms; only the expandable form within the limit is
    // expected to run. A bad StopCommand is expected to fail the start too, not just the stop.
    const Case cases[] = {
        {"Command", "list", REG_MULTI_SZ, [](const std::string &, const std::string &f) { return multi(f + " touch ran"); },
         false},
        {"Command", "number", REG_DWORD, [](const std::string &, const std::string &) { return dword(0x41); }, false},
        {"Command", "expandable", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("\"%KRT_FIXTURE%\" touch ran"); }, true},
        {"Command", "too long", REG_SZ,
         [](const std::string &, const std::string &f) {
             // Pads the line to exactly 8192 characters before the terminator, however long the
             // fixture's path is: a quoted path of 40 makes a line of 51, so 8141 are added.
             std::string line = f + " touch ran ";
             return text(line + std::string(8192 - line.size(), 'a'));
         },
         false},
        {"Command", "too long once expanded", REG_EXPAND_SZ,
         [](const std::string &, const std::string &f) { return text(f + " touch ran %KRT_LONG_LINE%"); }, false},
        {"WorkDir", "list", REG_MULTI_SZ, [](const std::string &d, const std::string &) { return multi(d); }, false},
        {"WorkDir", "number", REG_DWORD, [](const std::string &, const std::string &) { return dword(0x41); }, false},
        {"WorkDir", "expandable", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("%KRT_DIR%"); }, true},
        {"WorkDir", "too long", REG_SZ,
         [](const std::string &d, const std::string &) { return text(d + "\\" + std::string(260, 'w')); }, false},
        {"WorkDir", "too long once expanded", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("%KRT_DIR%\\%KRT_LONG_PATH%"); }, false},
        {"LogFile", "list", REG_MULTI_SZ,
         [](const std::string &d, const std::string &) { return multi(d + "\\program.log"); }, false},
        {"LogFile", "number", REG_DWORD, [](const std::string &, const std::string &) { return dword(0x41); }, false},
        {"LogFile", "expandable", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("%KRT_DIR%\\program.log"); }, true},
        {"LogFile", "too long", REG_SZ,
         [](const std::string &d, const std::string &) { return text(d + "\\" + std::string(260, 'l') + ".log"); },
         false},
        {"LogFile", "too long once expanded", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("%KRT_DIR%\\%KRT_LONG_PATH%.log"); }, false},
        {"StopCommand", "list", REG_MULTI_SZ,
         [](const std::string &, const std::string &f) { return multi(f + " touch stopped"); }, false},
        {"StopCommand", "number", REG_DWORD, [](const std::string &, const std::string &) { return dword(0x41); },
         false},
        // Expanded at the stop, which this program does not wait for.
        {"StopCommand", "expandable", REG_EXPAND_SZ,
         [](const std::string &, const std::string &) { return text("\"%KRT_FIXTURE%\" touch stopped"); }, true},
        {"StopCommand", "too long", REG_SZ,
         [](const std::string &, const std::string &f) { return text(f + " " + std::string(8192, 's')); }, false},
        {"StopCommand", "too long once expanded", REG_EXPAND_SZ,
         [](const std::string &, const std::string &f) { return text(f + " touch stopped %KRT_LONG_LINE%"); },
         false},
    };
    // Gives each case its own service name, and with it its own directory.
    int number = 0;
    for (const Case &c : cases) {
        std::string about = std::string(c.value) + " " + c.what;
        ServiceGuard service(unique_name("krt_types" + std::to_string(number++)));
        std::string dir = fresh_dir(service.name);
        std::string log = dir + "\\program.log";
        // A log or "ran" left by an earlier run would make a refused program look as if it had
        // run.
        DeleteFileA(log.c_str());
        DeleteFileA((dir + "\\ran").c_str());
        ASSERT_EQ(kestrun({"install", service.name, "-w", dir, "-l", log, "--", fixture_exe(), "touch", "ran"})
                      .exit_code,
                  0u)
            << about;
        // Every entry ends with its own NUL and one more closes the list, the layout of
        // REG_MULTI_SZ.
        std::string environment = "KRT_DIR=" + dir + '\0' + "KRT_FIXTURE=" + fixture_exe() + '\0' +
                                  "KRT_LONG_PATH=" + long_path + '\0' + "KRT_LONG_LINE=" + long_line + '\0' + '\0';
        ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, environment)) << about;
        // Written after install, so it replaces what install stored, and before the start, which
        // is to judge it.
        ASSERT_TRUE(set_setting_value(service.name, c.value, c.type, c.data(dir, fixture))) << about;
        // Wherever it ran, the program said so in its log, or made "ran".
        auto ran = [&] {
            return file_exists(dir + "\\ran") || read_file(log).find("touching ran in") != std::string::npos;
        };
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 30000, &status, 50, ran)) << about;
        if (c.runs) {
            EXPECT_EQ(status.dwServiceSpecificExitCode, 1u) << about; // its own end, with 0
            EXPECT_TRUE(file_exists(dir + "\\ran")) << about;
            // The newline right after the directory makes the match exact: a longer path that
            // merely begins with it does not pass.
            EXPECT_NE(read_file(log).find("touching ran in " + dir + "\n"), std::string::npos)
                << about << ": " << read_file(log);
        } else {
            // 1066 only says that the service's own code is in the other field; the 13 is there.
            EXPECT_EQ(status.dwWin32ExitCode, (DWORD)ERROR_SERVICE_SPECIFIC_ERROR) << about;
            EXPECT_EQ(status.dwServiceSpecificExitCode, (DWORD)ERROR_INVALID_DATA) << about;
            EXPECT_FALSE(ran()) << about << ": " << read_file(log);
            EXPECT_NE(kestrun({"status", service.name}).out.find("(exit 13)"), std::string::npos) << about;
        }
    }
}

} // namespace
