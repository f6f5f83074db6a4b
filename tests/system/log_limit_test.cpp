// The program's environment and the size-limited log, set as an operator
// sets them, against Wine's SCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "system/harness.h"

namespace {

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

std::string qword(ULONGLONG value)
{
    return std::string((const char *)&value, 8);
}

std::string fmt_time(const SYSTEMTIME &t)
{
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    return text;
}

std::string multi_sz(const std::vector<std::string> &strings)
{
    std::string data;
    for (const auto &s : strings)
        data += s + '\0';
    return data + '\0';
}

// Installs the fixture with a log in a fresh directory; returns the log.
std::string install_with_log(const std::string &name, const std::vector<std::string> &words)
{
    std::string dir = fresh_dir(name);
    std::string log = dir + "\\program.log";
    for (const char *suffix : {"", ".1", ".2", ".3", ".4", ".5"})
        DeleteFileA((log + suffix).c_str());
    std::vector<std::string> args = {"install", name, "-l", log, "--", fixture_exe()};
    args.insert(args.end(), words.begin(), words.end());
    ProcessResult result = kestrun(args);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    return log;
}

DWORD run_to_stop(const std::string &name)
{
    ProcessResult started = kestrun({"start", name});
    EXPECT_EQ(started.exit_code, 0u) << started.err;
    SERVICE_STATUS_PROCESS status{};
    EXPECT_TRUE(wait_for_state(name, SERVICE_STOPPED, 120000, &status));
    return status.dwServiceSpecificExitCode;
}

TEST(SystemLogLimit, EnvironmentIsSetReplacedAndRemovedForTheProgram)
{
    ServiceGuard service(unique_name("krt_env"));
    std::string log = install_with_log(service.name, {"env", "KR_PORT", "KR_MODE", "OS", "PATHEXT", "KR_LITERAL"});
    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ,
                                  multi_sz({"KR_PORT=8080", "KR_MODE=two words", "OS=kestrun", "PATHEXT=",
                                            "KR_LITERAL=%OS%"})));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    EXPECT_EQ(read_file(log), "KR_PORT=8080\nKR_MODE=two words\nOS=kestrun\nPATHEXT unset\nKR_LITERAL=%OS%\n");
    // The other values and status stay as they are.
    ProcessResult status = kestrun({"status", service.name});
    EXPECT_EQ(status.out, service.name + ": stopped (exit 1)\n  command: " + settings_value(service.name, "Command") +
                              "\n");
}

TEST(SystemLogLimit, EnvironmentAsLargeAsTheSystemsLargestBlockReachesTheProgram)
{
    ServiceGuard service(unique_name("krt_bigenv"));
    std::string log = install_with_log(service.name, {"env", "KR_BIG", "KR_AFTER"});
    // "KR_BIG=" and its value, "KR_AFTER=1", and the NULs: 32767 bytes.
    std::string big(32767 - 8 - 11 - 1, 'v');
    std::string list = multi_sz({"KR_BIG=" + big, "KR_AFTER=1"});
    ASSERT_EQ(list.size(), 32767u);
    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, list));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    EXPECT_EQ(read_file(log), "KR_BIG=" + big + "\nKR_AFTER=1\n");
}

TEST(SystemLogLimit, BadEnvironmentIsExit10AndNothingRuns)
{
    ServiceGuard service(unique_name("krt_badenv"));
    std::string log = install_with_log(service.name, {"exit", "0"});
    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, multi_sz({"GOOD=1", "NOEQUALS"})));
    EXPECT_EQ(run_to_stop(service.name), (DWORD)ERROR_BAD_ENVIRONMENT);
    ProcessResult status = kestrun({"status", service.name});
    EXPECT_EQ(status.out.substr(0, service.name.size() + 20), service.name + ": stopped (exit 10)\n");
    EXPECT_FALSE(file_exists(log)); // the program never ran
    // An empty string is bad data too, not the end of the list.
    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, multi_sz({"GOOD=1", "", "LATER=2"})));
    EXPECT_EQ(run_to_stop(service.name), (DWORD)ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(file_exists(log));
    // A limit of the wrong kind is 13 the same way.
    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ, multi_sz({"GOOD=1"})));
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(1000)));
    EXPECT_EQ(run_to_stop(service.name), (DWORD)ERROR_INVALID_DATA);
    EXPECT_FALSE(file_exists(log));
}

TEST(SystemLogLimit, EnvironmentExpandBuildsOnTheMachinesValuesAndEarlierOnes)
{
    ServiceGuard service(unique_name("krt_expand"));
    const std::vector<std::string> names = {"PATH", "KR_HOME", "KR_DATA", "KR_PCT", "KR_UNKNOWN"};
    std::vector<std::string> words = {"env"};
    words.insert(words.end(), names.begin(), names.end());
    std::string log = install_with_log(service.name, words);
    // The PATH that the host inherits, as the program sees it without
    // an Environment.
    EXPECT_EQ(run_to_stop(service.name), 1u);
    std::string first = read_file(log);
    size_t path_end = first.find('\n');
    ASSERT_EQ(first.compare(0, 5, "PATH="), 0) << first;
    std::string inherited = first.substr(5, path_end - 5);
    ASSERT_FALSE(inherited.empty());
    ASSERT_EQ(inherited.find('%'), std::string::npos) << inherited;

    ASSERT_TRUE(set_setting_value(service.name, "Environment", REG_MULTI_SZ,
                                  multi_sz({"PATH=C:\\kr-tools;%PATH%", "KR_HOME=C:\\kr app", "KR_DATA=%KR_HOME%\\data",
                                            "KR_PCT=100% sure", "KR_UNKNOWN=%KR_NO_SUCH_NAME%\\x"})));
    const std::string literal = "PATH=C:\\kr-tools;%PATH%\nKR_HOME=C:\\kr app\nKR_DATA=%KR_HOME%\\data\n"
                                "KR_PCT=100% sure\nKR_UNKNOWN=%KR_NO_SUCH_NAME%\\x\n";
    const std::string expanded = "PATH=C:\\kr-tools;" + inherited + "\nKR_HOME=C:\\kr app\nKR_DATA=C:\\kr app\\data\n"
                                 "KR_PCT=100% sure\nKR_UNKNOWN=%KR_NO_SUCH_NAME%\\x\n";
    struct Case {
        const char *label;
        DWORD type; // 0: no EnvironmentExpand
        std::string data;
        DWORD code;
        std::string seen; // what the program printed; empty: it never ran
    };
    std::vector<Case> cases = {
        {"absent", 0, "", 1, literal},
        {"0", REG_DWORD, dword(0), 1, literal},
        {"1", REG_DWORD, dword(1), 1, expanded},
        {"2", REG_DWORD, dword(2), ERROR_INVALID_DATA, ""},
        {"as text", REG_SZ, std::string("1\0", 2), ERROR_INVALID_DATA, ""},
    };
    for (const auto &c : cases) {
        DeleteFileA(log.c_str());
        if (c.type != 0) {
            ASSERT_TRUE(set_setting_value(service.name, "EnvironmentExpand", c.type, c.data)) << c.label;
        }
        EXPECT_EQ(run_to_stop(service.name), c.code) << c.label;
        if (c.seen.empty()) {
            EXPECT_FALSE(file_exists(log)) << c.label;
        } else {
            EXPECT_EQ(read_file(log), c.seen) << c.label;
        }
    }

    // The stop command gets the program's environment, expanded the same way.
    std::string dir = fresh_dir(service.name);
    std::string flag = dir + "\\stop.flag";
    DeleteFileA(flag.c_str());
    DeleteFileA(log.c_str());
    ASSERT_TRUE(set_setting_value(service.name, "EnvironmentExpand", REG_DWORD, dword(1)));
    ASSERT_TRUE(set_setting_value(service.name, "Command", REG_SZ,
                                  "\"" + fixture_exe() + "\" wait-file " + flag + std::string(1, '\0')));
    std::string stop_command = "\"" + fixture_exe() + "\" touch " + flag;
    for (const auto &name : names)
        stop_command += " " + name;
    ASSERT_TRUE(set_setting_value(service.name, "StopCommand", REG_SZ, stop_command + std::string(1, '\0')));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("ready ") != std::string::npos; }, 15000));
    ProcessResult stopped = kestrun({"stop", service.name});
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
    std::string written = read_file(log);
    EXPECT_NE(written.find("\n" + expanded), std::string::npos) << written;
    EXPECT_NE(written.find("file seen "), std::string::npos) << written;
}

TEST(SystemLogLimit, FiftyMegabytesInAOneMegabyteLogKeepThreeFilesAndTheExactTail)
{
    ServiceGuard service(unique_name("krt_rotate"));
    const int lines = 5300000; // "r <n>\n": about 50 MiB
    std::string log = install_with_log(service.name, {"lines", "r", std::to_string(lines)});
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_QWORD, qword(1 << 20)));
    ASSERT_TRUE(set_setting_value(service.name, "LogKeep", REG_DWORD, dword(3)));
    DWORD begin = GetTickCount();
    EXPECT_EQ(run_to_stop(service.name), 1u);
    printf("%d lines through the limited log in %lu ms\n", lines, GetTickCount() - begin);

    std::string written;
    written.reserve(60u << 20);
    for (int n = 1; n <= lines; ++n)
        written += "r " + std::to_string(n) + "\n";
    printf("the program wrote %zu bytes\n", written.size());
    std::string kept;
    for (const char *suffix : {".3", ".2", ".1", ""}) {
        std::string part = read_file(log + suffix);
        printf("%s%s: %zu bytes\n", "program.log", suffix, part.size());
        EXPECT_LE(part.size(), 1u << 20) << suffix;
        EXPECT_GT(part.size(), 0u) << suffix;
        kept += part;
    }
    EXPECT_FALSE(file_exists(log + ".4"));
    ASSERT_GT(kept.size(), 3u << 20);
    EXPECT_TRUE(kept == written.substr(written.size() - kept.size())) << "the kept files are not the exact tail";
    // Each older file ends where the next begins: on a line boundary here,
    // since the program's writes are whole buffers of lines.
}

TEST(SystemLogLimit, ProgramThatEndsWithAFullPipeAndSlowRotationsLosesNoneOfItsTail)
{
    // The program ends with its output still in the pipe, and the pump
    // takes seconds to catch up: the smallest limit and many kept archives
    // make each rotation a long chain of renames. The host waits for the
    // pump while it keeps writing, so the last line reaches the log. The
    // drain's bound is the whole stop's (25 s): about 5,800 renames take
    // longer than the drain's 2 s wait on a pump that stands still, and
    // keep within the bound on a loaded machine, where 9,500 took over 25 s.
    ServiceGuard service(unique_name("krt_drain"));
    const int lines = 80000; // "d <n>\n": about 660 KB
    std::string log = install_with_log(service.name, {"lines", "d", std::to_string(lines)});
    for (int n = 6; n <= 40; ++n)
        DeleteFileA((log + "." + std::to_string(n)).c_str());
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_QWORD, qword(4096)));
    ASSERT_TRUE(set_setting_value(service.name, "LogKeep", REG_DWORD, dword(40)));
    DWORD begin = GetTickCount();
    EXPECT_EQ(run_to_stop(service.name), 1u);
    printf("%d lines through 4 KiB logs keeping 40 in %lu ms\n", lines, GetTickCount() - begin);

    std::string written;
    for (int n = 1; n <= lines; ++n)
        written += "d " + std::to_string(n) + "\n";
    std::string kept;
    for (int n = 40; n >= 1; --n)
        kept += read_file(log + "." + std::to_string(n));
    kept += read_file(log);
    ASSERT_GT(kept.size(), 100000u);
    EXPECT_TRUE(kept == written.substr(written.size() - kept.size()))
        << "the kept files are not the exact tail; they end with: " << kept.substr(kept.size() - 40);
}

TEST(SystemLogLimit, StopInABurstLosesNothingWrittenBeforeIt)
{
    ServiceGuard service(unique_name("krt_burst"));
    std::string log = install_with_log(service.name, {"burst", "b"});
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_QWORD, qword(256ull << 20)));
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 30000));
    Sleep(1500);
    ProcessResult stop = kestrun({"stop", service.name});
    EXPECT_EQ(stop.out, service.name + " stopped\n");
    std::string text = read_file(log);
    size_t last = text.rfind("last ");
    if (last == std::string::npos) {
        // Seen once in many loaded runs under Wine: the Ctrl+C never reached
        // a program that writes without pause, and the stop ended it at the
        // stop wait. Everything it wrote before then must still be there,
        // in order; only its last line may be cut by the termination.
        printf("no Ctrl+C reached the program: the stop took %lu ms, the log holds %zu bytes\n", stop.elapsed_ms,
               text.size());
        EXPECT_GE(stop.elapsed_ms, 19500u) << "a quick stop without the program's last line";
        size_t whole = text.rfind('\n') + 1;
        std::string expected;
        unsigned long n = 0;
        while (expected.size() < whole)
            expected += "b " + std::to_string(++n) + "\n";
        ASSERT_GT(n, 0u);
        EXPECT_TRUE(text.compare(0, whole, expected) == 0) << "lines lost or changed";
        std::string next = "b " + std::to_string(n + 1) + "\n";
        EXPECT_EQ(next.compare(0, text.size() - whole, text, whole, std::string::npos), 0) << text.substr(whole);
        return;
    }
    unsigned long count = strtoul(text.c_str() + last + 5, nullptr, 10);
    printf("stop after %lu lines (%zu bytes) took %lu ms\n", count, text.size(), stop.elapsed_ms);
    ASSERT_GT(count, 0u);
    std::string expected;
    for (unsigned long n = 1; n <= count; ++n)
        expected += "b " + std::to_string(n) + "\n";
    expected += "last " + std::to_string(count) + "\n";
    EXPECT_TRUE(text == expected) << "lines lost or changed";
}

TEST(SystemLogLimit, LogAlreadyOverTheLimitIsRenamedAsideAtTheStart)
{
    ServiceGuard service(unique_name("krt_overlimit"));
    std::string log = install_with_log(service.name, {"exit", "4"});
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(1 << 20)));
    std::string old(2u << 20, 'o');
    FILE *file = fopen(log.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(old.data(), 1, old.size(), file);
    fclose(file);
    EXPECT_EQ(run_to_stop(service.name), 4u);
    EXPECT_TRUE(read_file(log + ".1") == old);
    EXPECT_EQ(read_file(log), "exiting with 4\n");
}

// LogKeep lowered from 5 to 2, with a <log>.99 from long ago: the numbered
// archives above it go at the next rotation, as dated ones do.
TEST(SystemLogLimit, NumberedArchivesAboveALoweredLogKeepGoAtTheNextRotation)
{
    ServiceGuard service(unique_name("krt_lowkeep"));
    std::string log = install_limited(service.name, {"lines", "k", "1000"}, 4096, 2);
    for (int n : {1, 2, 3, 4, 5, 99}) {
        FILE *file = fopen((log + "." + std::to_string(n)).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fprintf(file, "old %d\n", n);
        fclose(file);
    }
    EXPECT_EQ(run_to_stop(service.name), 1u);
    for (int n : {3, 4, 5, 99})
        EXPECT_FALSE(file_exists(log + "." + std::to_string(n))) << n;
    EXPECT_EQ(read_file(log + ".2"), "old 1\n");
    std::string written;
    for (int n = 1; n <= 1000; ++n)
        written += "k " + std::to_string(n) + "\n";
    EXPECT_TRUE(read_file(log + ".1") + read_file(log) == written);
}

TEST(SystemLogLimit, LogOfTheShortestPeriodIsRenamedAsideAtTheFirstWriteAfterIt)
{
    // Lines 31 s apart: the third comes past the 60 s period and begins a
    // new log; the first two stay together in the renamed one.
    ServiceGuard service(unique_name("krt_period"));
    std::string log = install_with_log(service.name, {"tick", "t", "31000"});
    ASSERT_TRUE(set_setting_value(service.name, "LogRotateSeconds", REG_DWORD, dword(60)));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 30000, &status));
    // One read per look: a rotation between two reads could leave the
    // second one empty.
    ASSERT_TRUE(wait_until([&] {
        std::vector<DWORD> ticks = numbers_after(read_file(log), "t");
        return !ticks.empty() && ticks.back() >= 3;
    }, 120000, 500))
        << read_file(log) << read_file(log + ".1");
    EXPECT_EQ(read_file(log + ".1"), "t 1\nt 2\n");
    EXPECT_EQ(read_file(log), "t 3\n");
    EXPECT_FALSE(file_exists(log + ".2"));
    ProcessResult stop = kestrun({"stop", service.name});
    EXPECT_EQ(stop.out, service.name + " stopped\n");
    // Nothing lost at the stop either.
    EXPECT_EQ((read_file(log + ".1") + read_file(log)).rfind("t 1\nt 2\nt 3\n", 0), 0u);
}

// A stamp "2026-12-20T18:30:50.123+01:00 " at the start of `line`: the
// instant it names in ms since 1601 (UTC), or false when it is no stamp.
// `local` gets the time it shows, `offset_minutes` its offset.
bool read_stamp(const std::string &line, ULONGLONG *utc_ms, SYSTEMTIME *local, int *offset_minutes)
{
    const char *layout = "dddd-dd-ddTdd:dd:dd.ddd?dd:dd ";
    if (line.size() < 30)
        return false;
    for (int i = 0; i < 30; ++i) {
        char c = line[i];
        bool fits = layout[i] == 'd' ? c >= '0' && c <= '9' : layout[i] == '?' ? c == '+' || c == '-' : c == layout[i];
        if (!fits)
            return false;
    }
    auto number = [&](int at, int width) { return (WORD)std::stoi(line.substr(at, width)); };
    *local = SYSTEMTIME{number(0, 4), number(5, 2), 0, number(8, 2), number(11, 2), number(14, 2), number(17, 2),
                        number(20, 3)};
    *offset_minutes = (line[23] == '-' ? -1 : 1) * (number(24, 2) * 60 + number(27, 2));
    FILETIME file_time;
    if (!SystemTimeToFileTime(local, &file_time))
        return false;
    ULONGLONG local_ms = ((ULONGLONG)file_time.dwHighDateTime << 32 | file_time.dwLowDateTime) / 10000;
    *utc_ms = local_ms - (LONGLONG)*offset_minutes * 60000;
    return true;
}

TEST(SystemLogLimit, StampedLinesCarryTheTimeOfTheirFirstByteOnceEachInOrder)
{
    // Bursts of five lines in one write, and lines written in two halves
    // 1.5 s apart; the program's own copy of what it wrote beside the log.
    ServiceGuard service(unique_name("krt_stamps"));
    const int rounds = 3;
    std::string copy = fresh_dir(service.name) + "\\written.txt";
    DeleteFileA(copy.c_str());
    std::string log = install_with_log(service.name, {"stamp-lines", "s", std::to_string(rounds), copy});
    ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    std::string text = read_file(log);
    std::string written = read_file(copy);
    ASSERT_FALSE(written.empty());

    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(lines.size(), (size_t)rounds * 6 + 1) << text;
    std::string unstamped;
    ULONGLONG previous = 0;
    for (const auto &line : lines) {
        ULONGLONG stamp_ms;
        SYSTEMTIME local;
        int offset;
        ASSERT_TRUE(read_stamp(line, &stamp_ms, &local, &offset)) << line;
        std::string rest = line.substr(30);
        unstamped += rest;
        EXPECT_GE(stamp_ms, previous) << line; // never back
        previous = stamp_ms;
        // Local time and offset as the system's own rules for the zone
        // have them at that instant, daylight saving time included.
        ULONGLONG ticks = stamp_ms * 10000;
        FILETIME utc_file = {(DWORD)ticks, (DWORD)(ticks >> 32)};
        SYSTEMTIME utc_time, expected;
        ASSERT_TRUE(FileTimeToSystemTime(&utc_file, &utc_time));
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &expected));
        EXPECT_EQ(fmt_time(local), fmt_time(expected)) << line;
        // The time the program wrote the line's first byte, against the
        // stamp: not before it (allowing for the coarseness of the clock),
        // and for a line in halves, from the first.
        if (rest == "s end")
            continue;
        std::istringstream words(rest);
        std::string tag, kind;
        unsigned long n = 0;
        ULONGLONG written_ms = 0;
        words >> tag >> n >> kind >> written_ms;
        ASSERT_TRUE(tag == "s" && n > 0 && written_ms > 0) << line;
        EXPECT_GE((LONGLONG)(stamp_ms - written_ms), -20) << line;
        EXPECT_LT((LONGLONG)(stamp_ms - written_ms), kind == "slow" ? 1500 : 5000) << line;
    }
    printf("first and last line: %s%s\n", lines.front().c_str(), lines.back().c_str());
    // Each line stamped once, and otherwise exactly what the program wrote:
    // CR LF kept, the last line without its line feed.
    EXPECT_TRUE(unstamped == written) << text;
}

// The names of the files in `dir`.
std::vector<std::string> files_of(const std::string &dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// The local time now as a dated archive's name has it: YYYYMMDD-HHMMSS.mmm.
std::string local_time_now()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

// A log with dated archives and LogKeep 2, rotated three times by size:
// the two newest archives are left, named by the local times at which they
// were begun, within the run and in order; with the live log they hold all
// the program wrote after the first archive, which is gone, as is a dated
// archive from before. Nothing else in the directory is touched.
TEST(SystemLogLimit, DatedArchivesKeepTheNewestTwoNamedByTheirBeginnings)
{
    ServiceGuard service(unique_name("krt_dated"));
    const int lines = 2159; // "d <n>\n": 14006 bytes, so three rotations at 4096
    std::string log = install_with_log(service.name, {"lines", "d", std::to_string(lines)});
    std::string dir = log.substr(0, log.rfind('\\'));
    for (const auto &name : files_of(dir))
        DeleteFileA((dir + "\\" + name).c_str());
    const std::vector<std::string> others = {"program.19990101-000000.000.txt", "program.1999010-000000.000.log",
                                             "program.log.1"};
    for (const auto &name : others) {
        FILE *file = fopen((dir + "\\" + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fclose(file);
    }
    FILE *old = fopen((dir + "\\program.19990101-000000.000.log").c_str(), "wb");
    ASSERT_NE(old, nullptr);
    fclose(old);
    ASSERT_TRUE(set_setting_value(service.name, "LogMaxBytes", REG_DWORD, dword(4096)));
    ASSERT_TRUE(set_setting_value(service.name, "LogKeep", REG_DWORD, dword(2)));
    ASSERT_TRUE(set_setting_value(service.name, "LogArchiveNames", REG_SZ, std::string("dated\0", 6)));
    std::string before = local_time_now();
    EXPECT_EQ(run_to_stop(service.name), 1u);
    std::string after = local_time_now();

    std::vector<std::string> archives;
    std::vector<std::string> rest;
    for (const auto &name : files_of(dir)) {
        bool dated = name.size() == 31 && name.compare(0, 8, "program.") == 0 &&
                     name.compare(27, 4, ".log") == 0 && name[16] == '-' && name[23] == '.' &&
                     name.substr(8, 19) >= before && name.substr(8, 19) <= after;
        (dated ? archives : rest).push_back(name);
    }
    std::vector<std::string> expected_rest = others;
    expected_rest.push_back("program.log");
    std::sort(expected_rest.begin(), expected_rest.end());
    EXPECT_EQ(rest, expected_rest);
    ASSERT_EQ(archives.size(), 2u) << before << " to " << after;
    printf("archives %s and %s, within %s to %s\n", archives[0].c_str(), archives[1].c_str(), before.c_str(),
           after.c_str());

    std::string written;
    for (int n = 1; n <= lines; ++n)
        written += "d " + std::to_string(n) + "\n";
    ASSERT_EQ(written.size(), 14006u);
    // Whole lines in each, the archives as full as whole lines make them,
    // and together with the log the newest part of what was written.
    std::string kept;
    for (const std::string &file : {dir + "\\" + archives[0], dir + "\\" + archives[1], log}) {
        std::string text = read_file(file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.back(), '\n') << file;
        EXPECT_LE(text.size(), 4096u) << file;
        if (file != log) {
            EXPECT_GT(text.size(), 4096u - 8) << file; // the next line, of 7 bytes, did not fit
        }
        kept += text;
    }
    EXPECT_EQ(written.compare(written.size() - kept.size(), kept.size(), kept), 0);
    EXPECT_EQ(written[written.size() - kept.size() - 1], '\n');
}

} // namespace
