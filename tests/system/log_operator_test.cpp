// The limited log against what operators do to its files while the
// service runs and between runs: a log deleted to clear it, a period kept
// for a log the host did not begin.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace
{

std::string dword(DWORD value) { return std::string((const char *)&value, 4); }

std::string qword(ULONGLONG value) { return std::string((const char *)&value, 8); }

std::string kept_text(const std::string &log, int oldest)
{
    std::string kept;
    for (int n = oldest; n >= -1; --n)
        kept += read_file(log + log_suffix(n));
    return kept;
}

// An operator clears the live log with `del` while the service runs; the
// host's handle shares delete, so the delete is let through. What the
// program writes from then on must still reach a log that can be read.
TEST(SystemLogOperator, LiveLogDeletedWhileTheServiceRunsLosesNothingWrittenAfterIt)
{
    for (DWORD keep : {3u, 0u}) {
        SCOPED_TRACE("LogKeep " + std::to_string(keep));
        ServiceGuard service(unique_name("krt_del"));
        std::string log = install_limited(service.name, {"graceful", "0"}, 1 << 20, keep);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, 30000));
        // Refusing the delete would lose nothing either.
        bool deleted = DeleteFileA(log.c_str()) != 0;
        ProcessResult stop = kestrun({"stop", service.name});
        EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
        std::string kept = kept_text(log, 3);
        printf("delete %s; then the live log is %s, kept %zu bytes: %s\n", deleted ? "let through" : "refused",
               file_exists(log) ? "there" : "gone", kept.size(), kept.c_str());
        EXPECT_NE(kept.find("cleanup done"), std::string::npos) << "the program's last lines are gone";
    }
}

// A log whose beginning the host does not know (one from before the begin
// time was kept, a service installed again over its old log, a begin time
// of another type or after now, as a clock set back leaves it) counts its
// period from the start of the run. The host must keep that beginning, or
// a service restarted more often than its period never rotates by age.
TEST(SystemLogOperator, LogWithoutAUsableBeginTimeGetsOneSoThatLaterRunsRotateIt)
{
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    ULONGLONG now = ((ULONGLONG)now_time.dwHighDateTime << 32) | now_time.dwLowDateTime;
    struct Case {
        const char *what;
        DWORD type; // 0: no value
        std::string bytes;
    };
    for (const Case &c : {Case{"none", 0, ""}, Case{"a day ahead", REG_QWORD, qword(now + 86400ull * 10000000)},
                          Case{"a DWORD", REG_DWORD, dword(1)}}) {
        SCOPED_TRACE(c.what);
        ServiceGuard service(unique_name("krt_begun"));
        std::string log = install_limited(service.name, {"exit", "4"}, 0, 3);
        ASSERT_TRUE(set_setting_value(service.name, "LogRotateSeconds", REG_DWORD, dword(60)));
        if (c.type != 0) {
            ASSERT_TRUE(set_setting_value(service.name, "LogBegun", c.type, c.bytes));
        }
        FILE *file = fopen(log.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fputs("found\n", file);
        fclose(file);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 60000, &status));
        EXPECT_EQ(read_file(log), "found\nexiting with 4\n");
        std::string key = "SOFTWARE\\Holmvik\\kestrun\\" + service.name;
        ULONGLONG begun = 0;
        DWORD size = sizeof begun;
        LONG read = RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "LogBegun", RRF_RT_REG_QWORD, nullptr, &begun, &size);
        FILETIME after_time;
        GetSystemTimeAsFileTime(&after_time);
        ULONGLONG after = ((ULONGLONG)after_time.dwHighDateTime << 32) | after_time.dwLowDateTime;
        EXPECT_TRUE(read == ERROR_SUCCESS && begun <= after)
            << "no usable begin time kept: every later run counts its period from "
               "its own start";
        if (read != ERROR_SUCCESS || begun > after)
            continue;
        // Set back past the period, as if the runs since had lasted that long.
        ASSERT_TRUE(set_setting_value(service.name, "LogBegun", REG_QWORD, qword(begun - 61ull * 10000000)));
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 60000, &status));
        EXPECT_EQ(read_file(log + ".1"), "found\nexiting with 4\n");
    }
}

} // namespace
