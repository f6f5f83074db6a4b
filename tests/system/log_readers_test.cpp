// The limited log with readers of its files, as operators read them: a
// tail that shares read and write, a shipper that shares delete too, and
// `type`, which shares read only. Nothing the program wrote may be lost
// to them, and no archive.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

DWORD run_to_stop(const std::string &name)
{
    SERVICE_STATUS_PROCESS status{};
    EXPECT_TRUE(start_and_wait(name, SERVICE_STOPPED, 180000, &status));
    return status.dwServiceSpecificExitCode;
}

std::string lines(const std::string &tag, int count)
{
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += tag + " " + std::to_string(n) + "\n";
    return text;
}

// The archives from <log>.<oldest> down to <log>.0, then the log: what
// they hold together, oldest first.
std::string kept_text(const std::string &log, int oldest)
{
    std::string kept;
    for (int n = oldest; n >= -1; --n)
        kept += read_file(log + log_suffix(n));
    return kept;
}

// A reader of the fixture's: "hold" or "reread" on `path` with a share mode.
AsyncProcess start_reader(const std::string &mode, const std::string &path, const char *share, DWORD ms)
{
    return start_command_line(quote_word(fixture_exe()) + " " + mode + " " + quote_word(path) + " " + share + " " +
                              std::to_string(ms));
}

bool holding(const AsyncProcess &reader)
{
    return wait_until([&] { return read_file(reader.out_path) == "holding\n"; }, 15000);
}

TEST(SystemLogReaders, FloodThroughManyRotationsWithReadersReopeningTheLogKeepsEveryLineOnceInOrder)
{
    ServiceGuard service(unique_name("krt_flood"));
    // About 11 MB: some 40 rotations of 256 KiB, within 60 archives. (Each
    // rotation renames every archive; with many more of them a loaded
    // machine makes the pump fall behind the program by more than the
    // host waits for it at the end.)
    const int count = 1200000;
    std::string log = install_limited(service.name, {"lines", "f", std::to_string(count)}, 256 * 1024, 60);
    // Seed the log so that the readers can open it from the first moment.
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    std::vector<AsyncProcess> readers;
    for (const char *share : {"r", "rw", "rwd", "rw", "rwd"})
        readers.push_back(start_reader("reread", log, share, 20000));
    Sleep(500);
    DWORD begin = GetTickCount();
    EXPECT_EQ(run_to_stop(service.name), 1u);
    printf("%d lines through the limited log in %lu ms\n", count, GetTickCount() - begin);
    std::string counts;
    for (auto &reader : readers) {
        ProcessResult result = finish(reader, 60000);
        counts += result.out.empty() ? std::string("? ") : result.out.substr(0, result.out.size() - 1) + "; ";
    }
    printf("readers: %s\n", counts.c_str());
    EXPECT_FALSE(file_exists(log + ".60")) << "more rotations than archives: lines would be gone";
    EXPECT_FALSE(file_exists(log + ".0"));
    int archives = 0;
    while (file_exists(log + log_suffix(archives + 1)))
        ++archives;
    printf("%d archives\n", archives);
    EXPECT_GE(archives, 40);
    for (int n = 1; n <= archives; ++n) { // filled with whole lines as far as they fit
        std::string text = read_file(log + log_suffix(n));
        EXPECT_LE(text.size(), 256u * 1024) << n;
        EXPECT_GT(text.size(), 256u * 1024 - 10) << n;
        EXPECT_EQ(text.back(), '\n') << n;
    }
    std::string expected = lines("f", count);
    std::string kept = kept_text(log, archives);
    EXPECT_EQ(kept.size(), expected.size());
    EXPECT_TRUE(kept == expected) << "lines lost, repeated, out of order or torn";
}

TEST(SystemLogReaders, ReadersHoldingTheLogAndAnArchiveCostNeitherOutputNorArchives)
{
    ServiceGuard service(unique_name("krt_held"));
    std::string log = install_limited(service.name, {"lines", "a", "2000"}, 4096, 3);
    for (int n = 1; n <= 3; ++n) {
        FILE *file = fopen((log + log_suffix(n)).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fprintf(file, "old %d\n", n);
        fclose(file);
    }
    std::string written = "old 3\nold 2\nold 1\n";
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));

    // A tail of the live log that does not share delete, across some five
    // rotations: the host copies and empties the log, and the limit holds.
    AsyncProcess tail = start_reader("hold", log, "rw", 120000);
    ASSERT_TRUE(holding(tail));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    written += lines("a", 2000);
    for (int n = -1; n <= 3; ++n)
        EXPECT_LE(read_file(log + log_suffix(n)).size(), 4096u) << n;
    EXPECT_FALSE(file_exists(log + ".0"));
    std::string kept = kept_text(log, 3);
    ASSERT_GT(kept.size(), 3u * 4096);
    EXPECT_TRUE(kept == written.substr(written.size() - kept.size())) << "not the newest part of the output";

    // Now a reader holds <log>.2 as well: the archives cannot move, so
    // rotations stop and the log grows; no archive is lost.
    std::string archived[4];
    for (int n = 1; n <= 3; ++n)
        archived[n] = read_file(log + log_suffix(n));
    AsyncProcess shipper = start_reader("hold", log + ".2", "rw", 120000);
    ASSERT_TRUE(holding(shipper));
    ASSERT_TRUE(set_setting_value(service.name, "Command",
                                  REG_SZ, quote_word(fixture_exe()) + " lines b 2000" + std::string(1, '\0')));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    std::string both = written + lines("b", 2000);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(read_file(log + log_suffix(n)) == archived[n]) << n;
    kept = kept_text(log, 3);
    EXPECT_TRUE(kept == both.substr(both.size() - kept.size())) << "not the newest part of the output";
    EXPECT_GE(kept.size(), archived[1].size() + archived[2].size() + archived[3].size() + lines("b", 2000).size());

    // Once both let go, the next rotation settles <log>.0 and goes on.
    finish(shipper, 0);
    finish(tail, 0);
    ASSERT_TRUE(set_setting_value(service.name, "Command",
                                  REG_SZ, quote_word(fixture_exe()) + " lines c 2000" + std::string(1, '\0')));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    both += lines("c", 2000);
    EXPECT_FALSE(file_exists(log + ".0"));
    for (int n = -1; n <= 3; ++n)
        EXPECT_LE(read_file(log + log_suffix(n)).size(), 4096u) << n;
    kept = kept_text(log, 3);
    EXPECT_TRUE(kept == both.substr(both.size() - kept.size())) << "not the newest part of the output";
}

TEST(SystemLogReaders, KeepZeroWithAReaderThatSharesDeleteLosesNothingSinceTheLastEmptying)
{
    ServiceGuard service(unique_name("krt_keep0"));
    std::string log = install_limited(service.name, {"lines", "k", "3000"}, 4096, 0);
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    AsyncProcess shipper = start_reader("hold", log, "rwd", 120000);
    ASSERT_TRUE(holding(shipper));
    EXPECT_EQ(run_to_stop(service.name), 1u);
    std::string written = lines("k", 3000);
    std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(written.compare(written.size() - text.size(), text.size(), text) == 0);
    EXPECT_EQ(written[written.size() - text.size() - 1], '\n'); // emptied after a whole line
    // The file is the host's live log still, not one that goes with the reader.
    finish(shipper, 0);
    EXPECT_TRUE(read_file(log) == text);
}

// Checks that every file from <log>.<oldest> to the log holds whole lines
// within `limit`, each begun with a stamp when `stamped`, and returns what
// they hold together with the stamps taken out.
std::string whole_lines_kept(const std::string &log, int oldest, size_t limit, bool stamped)
{
    std::string kept;
    for (int n = oldest; n >= -1; --n) {
        std::string path = log + log_suffix(n);
        if (n >= 0 && !file_exists(path))
            continue;
        std::string text = read_file(path);
        if (text.empty())
            continue;
        if (text.size() > limit)
            ADD_FAILURE() << path << " holds " << text.size() << " bytes";
        if (text.back() != '\n')
            ADD_FAILURE() << path << " ends inside a line";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            if (stamped) {
                bool stamp = end - at > 30 && text.compare(at, 2, "20") == 0 && text[at + 10] == 'T' &&
                             text[at + 29] == ' ';
                if (!stamp) {
                    ADD_FAILURE() << path << " has a line without its stamp: " << text.substr(at, end - at);
                    return kept;
                }
                at += 30;
            }
            kept.append(text, at, end - at);
            at = end;
        }
    }
    return kept;
}

// Readers that share read only (`type`, a script's ReadAllText, .NET's
// File.OpenRead) open the live log again and again while the program
// floods it through rotations. The host holds each live log with write
// access from its very first open, so they are refused all along, without
// a moment to catch: no file passes its limit, every line is kept once and
// in order, and every file holds whole lines.
TEST(SystemLogReaders, SpinningReadersSharingReadOnlyPushNoFilePastItsLimitAndCostNoLine)
{
    struct Case {
        DWORD limit;
        int lines;
        int readers;
    };
    for (const Case &c : {Case{4096, 20000, 1}, Case{4096, 20000, 4}, Case{4096, 20000, 8}, Case{65536, 250000, 1},
                          Case{65536, 250000, 4}, Case{65536, 250000, 8}}) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, " + std::to_string(c.limit) + " bytes");
        ServiceGuard service(unique_name("krt_spin"));
        // The program writes once the readers spin on the log the host made
        // (a log that readers hold from before the start is another case).
        std::string log =
            install_limited(service.name, {"lines", "t", std::to_string(c.lines), "2000"}, c.limit, 99);
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        ASSERT_TRUE(wait_until([&] { return file_exists(log); }, 30000));
        std::vector<AsyncProcess> readers;
        for (int i = 0; i < c.readers; ++i)
            readers.push_back(start_reader("reread", log, "r", 8000));
        DWORD begin = GetTickCount();
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 120000, &status));
        EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
        DWORD took = GetTickCount() - begin;
        std::string counts;
        for (AsyncProcess &reader : readers)
            counts += finish(reader, 60000).out;
        EXPECT_FALSE(file_exists(log + ".0"));
        int archives = 0;
        while (file_exists(log + log_suffix(archives + 1)))
            ++archives;
        EXPECT_LT(archives, 99) << "more rotations than archives: lines would be gone";
        std::string kept = whole_lines_kept(log, archives, c.limit, false);
        EXPECT_TRUE(kept == lines("t", c.lines)) << "lines lost, repeated, out of order or torn";
        printf("%d readers, %lu bytes: %d archives, %lu ms from the readers' start; readers: %s", c.readers,
               (unsigned long)c.limit, archives, (unsigned long)took, counts.c_str());
    }
}

// A reader that shares read only polls the stamped live log while the
// program floods it through 4 KiB rotations, and the stop comes once five
// rotations are done. The stop keeps to its time, every file begins with a
// stamp and holds whole lines, and the numbers run on to the program's last
// line.
TEST(SystemLogReaders, ReaderSharingReadOnlyThroughStampedRotationsAndAStopCostsNoLineNorTheLast)
{
    ServiceGuard service(unique_name("krt_type"));
    std::string log = install_limited(service.name, {"burst", "t"}, 4096, 99);
    ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
    ASSERT_TRUE(wait_until([&] { return file_exists(log); }, 30000));
    AsyncProcess reader = start_reader("reread", log, "r", 6000);
    ASSERT_TRUE(wait_until([&] { return file_exists(log + ".5"); }, 60000));
    ProcessResult stop = kestrun({"stop", service.name});
    ProcessResult read = finish(reader, 60000);
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    EXPECT_LT(stop.elapsed_ms, 30000u); // the whole stop's bound, 25 s, and room
    EXPECT_FALSE(file_exists(log + ".0"));
    std::string kept = whole_lines_kept(log, 99, 4096, true);
    unsigned long previous = 0, gaps = 0, count = 0;
    bool last_seen = false;
    for (size_t at = 0; at < kept.size();) {
        size_t end = kept.find('\n', at);
        std::string line = kept.substr(at, end - at);
        at = end + 1;
        if (line.rfind("last ", 0) == 0) {
            last_seen = true;
            EXPECT_EQ(strtoul(line.c_str() + 5, nullptr, 10), previous) << "the last line's count";
            EXPECT_EQ(at, kept.size()) << "lines after the last";
            break;
        }
        ASSERT_EQ(line.rfind("t ", 0), 0u) << line;
        unsigned long n = strtoul(line.c_str() + 2, nullptr, 10);
        if (previous != 0 && n != previous + 1 && ++gaps <= 3)
            ADD_FAILURE() << "after " << previous << " comes " << n;
        previous = n;
        ++count;
    }
    printf("reader: %s%lu lines kept, stop %lu ms\n", read.out.c_str(), count, (unsigned long)stop.elapsed_ms);
    EXPECT_TRUE(last_seen) << "the program's last line is missing";
    EXPECT_EQ(gaps, 0u);
}

// A reader that shares read and write (`Get-Content`) holds <log>.2 while
// the program writes its lines and then waits: the new archive waits in
// <log>.0 (the older ones cannot move up), and the live log grows on. Once
// the reader lets go, <log>.0 settles and the log rotates, although the
// program writes nothing more: nothing lost or doubled, the archives in
// order, and no <log>.0 left.
TEST(SystemLogReaders, ArchiveHeldByAReaderSettlesOnceItLetsGoThoughTheProgramWritesNothingMore)
{
    ServiceGuard service(unique_name("krt_held"));
    std::string log = install_limited(service.name, {"lines-idle", "t", "3000"}, 4096, 5);
    for (int n = 1; n <= 5; ++n) {
        HANDLE file = CreateFileA((log + log_suffix(n)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::string text = "old " + std::to_string(n) + "\n";
        DWORD written = 0;
        WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
        CloseHandle(file);
    }
    AsyncProcess reader = start_reader("hold", log + ".2", "rw", 8000);
    ASSERT_TRUE(holding(reader));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
    bool waited = wait_until([&] { return file_exists(log + ".0"); }, 8000);
    finish(reader, 60000);
    // Settled while the program idles, without a write to wake the host.
    EXPECT_TRUE(wait_until([&] { return !file_exists(log + ".0"); }, 10000)) << "<log>.0 left after the reader";
    EXPECT_LE(read_file(log).size(), 4096u);
    ProcessResult stop = kestrun({"stop", service.name});
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    EXPECT_FALSE(file_exists(log + ".0"));
    std::string kept = kept_text(log, 5);
    size_t first = kept.find("t 1\n");
    ASSERT_NE(first, std::string::npos);
    std::string expected = lines("t", 3000) + "break received\n"; // the program's answer to the stop
    EXPECT_TRUE(kept.substr(first) == expected) << "lines lost, repeated or out of order";
    // Before them, only old archives, oldest ("old 5") first.
    unsigned long previous = 6;
    for (size_t at = 0; at < first;) {
        size_t end = kept.find('\n', at);
        std::string line = kept.substr(at, end - at);
        at = end + 1;
        ASSERT_EQ(line.rfind("old ", 0), 0u) << line;
        unsigned long n = strtoul(line.c_str() + 4, nullptr, 10);
        EXPECT_GT(previous, n) << "archives out of order";
        previous = n;
    }
    printf("<log>.0 %s while the reader held <log>.2\n", waited ? "waited" : "was not seen");
}

// Readers that share read only at the moment the service starts: `type`
// run again and again, or one that holds the log a little longer than the
// host's 2 s. The host cannot open the log for writing while one of them
// reads it; at a rotation the output then goes on in the archive, and at
// a start it must not go nowhere either.
TEST(SystemLogReaders, ReadersSharingReadOnlyAtAStartCostNoOutput)
{
    struct Case {
        const char *what, *mode;
        int readers;
        DWORD ms;
    };
    for (const Case &c : {Case{"eight that poll", "reread", 8, 6000}, Case{"one that holds 3 s", "hold", 1, 3000}}) {
        SCOPED_TRACE(c.what);
        ServiceGuard service(unique_name("krt_typestart"));
        std::string log = install_limited(service.name, {"lines", "s", "2000"}, 4096, 99);
        ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
        std::vector<AsyncProcess> readers;
        for (int i = 0; i < c.readers; ++i)
            readers.push_back(start_reader(c.mode, log, "r", c.ms));
        if (strcmp(c.mode, "hold") == 0) {
            ASSERT_TRUE(holding(readers[0]));
        } else {
            Sleep(1000);
        }
        EXPECT_EQ(run_to_stop(service.name), 1u);
        for (auto &reader : readers)
            finish(reader, 60000);
        std::string written = lines("s", 2000);
        std::string kept = kept_text(log, 99);
        EXPECT_TRUE(kept == written) << kept.size() << " of " << written.size() << " bytes kept";
    }
}

// The begin time the host keeps for the log (a FILETIME), moved back as if
// the log had been begun that long ago.
bool begin_log_earlier(const std::string &name, ULONGLONG seconds)
{
    std::string key = "SOFTWARE\\Holmvik\\kestrun\\" + name;
    ULONGLONG begun = 0;
    DWORD size = sizeof begun;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "LogBegun", RRF_RT_REG_QWORD, nullptr, &begun, &size) !=
        ERROR_SUCCESS)
        return false;
    begun -= seconds * 10000000;
    return set_setting_value(name, "LogBegun", REG_QWORD, std::string((const char *)&begun, sizeof begun));
}

TEST(SystemLogReaders, LogBegunInAnEarlierRunRotatesAtItsPeriodNotAPeriodAfterTheRestart)
{
    ServiceGuard service(unique_name("krt_begun"));
    std::string log = install_limited(service.name, {"exit", "4"}, 0, 3);
    ASSERT_TRUE(set_setting_value(service.name, "LogRotateSeconds", REG_DWORD, dword(60)));
    EXPECT_EQ(run_to_stop(service.name), 4u);
    EXPECT_EQ(read_file(log), "exiting with 4\n");
    // A restart within the period writes on in the same log.
    EXPECT_EQ(run_to_stop(service.name), 4u);
    EXPECT_EQ(read_file(log), "exiting with 4\nexiting with 4\n");
    EXPECT_FALSE(file_exists(log + ".1"));
    // Begun 61 s ago: the first write of the next run begins a new log.
    ASSERT_TRUE(begin_log_earlier(service.name, 61));
    EXPECT_EQ(run_to_stop(service.name), 4u);
    EXPECT_EQ(read_file(log + ".1"), "exiting with 4\nexiting with 4\n");
    EXPECT_EQ(read_file(log), "exiting with 4\n");
    // That new log's period began then.
    EXPECT_EQ(run_to_stop(service.name), 4u);
    EXPECT_EQ(read_file(log), "exiting with 4\nexiting with 4\n");
    EXPECT_FALSE(file_exists(log + ".2"));
}

} // namespace

// A reader that shares read only and keeps the log for 20 s from before
// the start, while the program floods it with 4 MiB at once: the pipe
// cannot hold that, so the host must drop what does not fit rather than
// make the program wait for the reader. The program times its own writes.
TEST(SystemLogReaders, FloodWhileAReaderKeepsTheLogFromTheStartDoesNotWaitForTheReader)
{
    ServiceGuard service(unique_name("krt_typeflood"));
    std::string log = install_limited(service.name, {"write", "4", "64"}, 64u << 20, 3);
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    AsyncProcess reader = start_reader("hold", log, "r", 20000);
    ASSERT_TRUE(holding(reader));
    DWORD begin = GetTickCount();
    EXPECT_EQ(run_to_stop(service.name), 1u);
    DWORD took = GetTickCount() - begin;
    finish(reader, 60000);
    std::string kept = read_file(log);
    size_t at = kept.find("seconds ");
    ASSERT_NE(at, std::string::npos) << kept.size() << " bytes kept, no timing";
    double seconds = atof(kept.c_str() + at + 8);
    printf("run %lu ms, program wrote for %.3f s, %zu bytes kept\n", took, seconds, kept.size());
    EXPECT_LT(seconds, 5.0) << "the program waited on its output for the reader";
}
