// The host's events under Wine. Wine's event log prints each string of an
// event on its eventlog debug channel ("err:" for errors, "warn:" for
// warnings, "trace:" for information), on the standard error of the
// session, which the test prefix keeps in <prefix>.eventlog.
#include <gtest/gtest.h>

#include <map>

#include "system/harness.h"

namespace {

// Beside the prefix, which Wine's Z: drive shows as it is.
std::string eventlog_path()
{
    const char *prefix = getenv("WINEPREFIX");
    if (prefix == nullptr)
        return build_dir() + "\\wineprefix.eventlog";
    std::string path = std::string("Z:") + prefix + ".eventlog";
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The strings of the events that Wine printed at `level` for this
// service, each event as its strings joined by " | ". An event's first
// string is the service's name; its lines all carry the thread id of the
// process that reported it, and other services' lines may come between.
std::vector<std::string> events_of(const std::string &name, const std::string &level)
{
    std::vector<std::string> events;
    std::map<std::string, size_t> open_event; // thread id -> its event in `events`
    std::string text = read_file(eventlog_path());
    std::string marker = ":" + level + ":eventlog:ReportEventW L\"";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t found = line.find(marker);
        std::string thread = line.substr(0, line.find(':'));
        if (found == std::string::npos) {
            open_event.erase(thread);
            continue;
        }
        std::string value = line.substr(found + marker.size());
        if (!value.empty() && value.back() == '"')
            value.pop_back();
        if (value == name) {
            events.push_back(value);
            open_event[thread] = events.size() - 1;
        } else if (value.rfind("krt_", 0) == 0) {
            open_event.erase(thread); // another service's event begins
        } else if (open_event.count(thread) != 0) {
            events[open_event[thread]] += " | " + value;
        }
    }
    return events;
}

// Wine writes a backslash of a string as two.
std::string as_printed(const std::string &text)
{
    std::string printed;
    for (char c : text)
        printed += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return printed;
}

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
    EXPECT_EQ(errors[0], service.name + " | 6");
}

} // namespace
