// The limited log against what operators do to its files while the
// service runs and between runs: a log deleted to clear it, a period kept
// for a log the host did not begin.
#include <gtest/gtest.h>

#include <algorithm>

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

// An operator tries to clear the live log with `del` while the service
// runs: the host's guard refuses it (the file is in use), so the file and
// what the program writes from then on stay in the live log.
TEST(SystemLogOperator, LiveLogDeletedWhileTheServiceRunsIsRefusedAndLosesNothing)
{
    for (DWORD keep : {3u, 0u}) {
        SCOPED_TRACE("LogKeep " + std::to_string(keep));
        ServiceGuard service(unique_name("krt_del"));
        std::string log = install_limited(service.name, {"graceful", "0"}, 1 << 20, keep);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, 30000));
        bool deleted = DeleteFileA(log.c_str()) != 0;
        DWORD error = GetLastError();
        EXPECT_FALSE(deleted) << "the live log was deleted while the service ran";
        EXPECT_EQ(error, (DWORD)ERROR_SHARING_VIOLATION);
        EXPECT_TRUE(file_exists(log));
        ProcessResult stop = kestrun({"stop", service.name});
        EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
        // One live log, no archive: the program's lines from its first to
        // its last.
        std::string kept = read_file(log);
        EXPECT_EQ(kept_text(log, 3), kept);
        EXPECT_EQ(kept.find("ready"), 0u) << kept;
        EXPECT_NE(kept.find("cleanup done"), std::string::npos) << "the program's last lines are gone: " << kept;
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

namespace
{

// Every file of the log, oldest first: numbered archives from the highest,
// or dated ones by name, then the live log.
std::string all_kept(const std::string &log, bool dated)
{
    std::vector<std::string> names;
    if (dated) {
        std::string dir = log.substr(0, log.rfind('\\') + 1);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "program.2*.log").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                names.push_back(dir + found.cFileName);
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        std::sort(names.begin(), names.end());
    } else {
        for (int n = 99; n >= 1; --n)
            names.push_back(log + "." + std::to_string(n));
    }
    std::string kept;
    for (const std::string &name : names)
        kept += read_file(name);
    return kept + read_file(log);
}

} // namespace

// An operator tries again and again to delete or rename the live log while
// the program floods it and the host rotates it: the tries are refused but
// for one that meets the moment of a rotation, and the lines kept must run
// on without a gap or a double up to the program's last one.
TEST(SystemLogOperator, DeletesAndRenamesDuringAFloodWithRotationsLoseAndDoubleNothing)
{
    struct Case {
        const char *what;
        DWORD max_bytes, keep;
        bool dated, stamped;
        bool hammer = true; // false: the stop alone, in the flood
    };
    for (const Case &c : {Case{"numbered, keep 3", 4096, 3, false, false}, Case{"keep 0", 65536, 0, false, false},
                          Case{"dated, keep 5", 4096, 5, true, false}, Case{"stamps alone", 0, 3, false, true},
                          Case{"slow rotations, no tries", 4096, 99, false, false, false}}) {
        SCOPED_TRACE(c.what);
        ServiceGuard service(unique_name("krt_delflood"));
        std::string log = fresh_dir(service.name) + "\\program.log";
        {
            std::string dir = log.substr(0, log.rfind('\\') + 1);
            WIN32_FIND_DATAA found;
            HANDLE search = FindFirstFileA((dir + "*").c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                do
                    DeleteFileA((dir + found.cFileName).c_str());
                while (FindNextFileA(search, &found));
                FindClose(search);
            }
        }
        ProcessResult installed = kestrun({"install", service.name, "-l", log, "--", fixture_exe(), "burst", "b"});
        ASSERT_EQ(installed.exit_code, 0u) << installed.err;
        if (c.max_bytes != 0) {
            ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(c.max_bytes)));
        }
        ASSERT_TRUE(set_setting_value(service.name, "LogKeep", REG_DWORD, dword(c.keep)));
        if (c.dated) {
            ASSERT_TRUE(set_setting_value(service.name, "LogArchiveNames", REG_SZ, std::string("dated\0", 6)));
        }
        if (c.stamped) {
            ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
        }
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        // A number of tries, not a time: how many rotations they meet is the
        // machine's, and only a try that meets one may go through.
        const int all_tries = 5000;
        int tries = 0, deleted = 0, renamed = 0;
        if (!c.hammer)
            Sleep(3000);
        for (; c.hammer && tries < all_tries; ++tries) {
            if (DeleteFileA(log.c_str()))
                ++deleted;
            if (MoveFileExA(log.c_str(), (log + ".moved").c_str(), 0))
                ++renamed;
        }
        ProcessResult stop = kestrun({"stop", service.name});
        EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
        std::string kept = all_kept(log, c.dated);
        printf("%s: %d tries, %d deletes and %d renames let through, stop %lu ms, %zu bytes kept\n", c.what, tries,
               deleted, renamed, stop.elapsed_ms, kept.size());
        std::string moved = read_file(log + ".moved");
        printf("%s: after the stop the live log is %s, %zu bytes; the renamed one holds %zu bytes, %s\n", c.what,
               file_exists(log) ? "there" : "gone", read_file(log).size(), moved.size(),
               moved.find("last ") != std::string::npos ? "with the last line" : "without the last line");
        // The host lets go of its guard only for its own rename, at a
        // rotation: a try that comes in just then may go through, and the
        // output goes on in a fresh live log with nothing lost. Without the
        // guard nearly every try would; here, with a rotation every 4 KiB,
        // up to 21 in 5,000 did.
        EXPECT_LE(deleted + renamed, all_tries / 10);
        EXPECT_EQ(moved, "") << "the renamed file keeps lines that the kept logs lack or double";
        // The numbers run on by one from the first whole line kept.
        unsigned long previous = 0, gaps = 0, lines = 0;
        bool last_seen = false;
        size_t at = kept.find('\n') + 1; // the first line may be cut by a rotation of keep 0
        while (at < kept.size()) {
            size_t end = kept.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string line = kept.substr(at, end - at);
            at = end + 1;
            size_t word = line.find("b ");
            size_t last = line.find("last ");
            if (last != std::string::npos) {
                last_seen = true;
                EXPECT_EQ(strtoul(line.c_str() + last + 5, nullptr, 10), previous) << "the last line's count";
                continue;
            }
            ASSERT_NE(word, std::string::npos) << line;
            unsigned long n = strtoul(line.c_str() + word + 2, nullptr, 10);
            if (previous != 0 && n != previous + 1 && ++gaps <= 3)
                ADD_FAILURE() << "after " << previous << " comes " << n;
            previous = n;
            ++lines;
        }
        printf("%s: %lu lines checked, %lu gaps, last line %s\n", c.what, lines, gaps, last_seen ? "kept" : "missing");
        EXPECT_TRUE(last_seen);
        EXPECT_EQ(gaps, 0u);
        DeleteFileA((log + ".moved").c_str());
    }
}

// An operator's delete that meets the moment of a rotation goes through; the
// lines written after it must still be in the files the stop leaves. Where
// a deleted file keeps its name while another handle holds it (Wine), a
// delete left on the live log takes the log with it when the host lets go
// of it at the stop. A line every millisecond fills 4 KiB in about half a
// second, so the stop mostly comes before the next rotation.
TEST(SystemLogOperator, DeleteThatMeetsARotationCostsNoLineAtTheStopAfterIt)
{
    int met = 0;
    for (int round = 0; round < 8 && met < 4; ++round) {
        ServiceGuard service(unique_name("krt_delrot"));
        std::string log = install_limited(service.name, {"tick", "t", "1"}, 4096, 99);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        // Refused but in a rotation's moment: a number of tries, not a time.
        bool deleted = false;
        for (int tries = 0; !deleted && tries < 100000; ++tries)
            deleted = DeleteFileA(log.c_str()) != 0;
        // A whole line written since, as soon as the live log holds one
        // (a loaded machine may take a while), read sharing everything, so
        // as to refuse nothing of the host's.
        std::string now;
        wait_until(
            [&] {
                now = read_file_sharing_all(log);
                return now.find('\n') != std::string::npos;
            },
            30000, 5);
        ProcessResult stop = kestrun({"stop", service.name});
        EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
        if (!deleted)
            continue;
        ++met;
        size_t end = now.rfind('\n');
        ASSERT_NE(end, std::string::npos) << "nothing written in the live log after the delete";
        size_t begin = now.rfind('\n', end - 1);
        std::string line = now.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin + 1));
        std::string kept = kept_text(log, 99);
        EXPECT_NE(kept.find(line), std::string::npos)
            << "round " << round << ": \"" << line.substr(0, line.size() - 1)
            << "\", written after the delete, is gone; the live log is " << (file_exists(log) ? "there" : "gone");
        EXPECT_EQ(kept.rfind("t 1\n", 0), 0u) << "round " << round;
        EXPECT_NE(kept.find("break received\n"), std::string::npos) << "round " << round << ": the last line is gone";
    }
    printf("%d of the rounds had a delete let through at a rotation\n", met);
    if (met == 0)
        GTEST_SKIP() << "no delete met a rotation";
}
