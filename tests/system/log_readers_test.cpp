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
    for (int n = 1; n <= archives; ++n)
        EXPECT_EQ(read_file(log + log_suffix(n)).size(), 256u * 1024) << n;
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
    EXPECT_EQ((written.size() - text.size()) % 4096, 0u);
    EXPECT_TRUE(written.compare(written.size() - text.size(), text.size(), text) == 0);
    // The file is the host's live log still, not one that goes with the reader.
    finish(shipper, 0);
    EXPECT_TRUE(read_file(log) == text);
}

// A reader that shares read only (`type`, a script's ReadAllText) opens
// the live log again and again while the program writes and the host
// rotates every 4 KiB. It is refused while the host holds the log, but may
// get into a fresh, empty log in the moment between its guard and the
// pump's own open; the host then waits for it, so that no archive passes
// the limit (without the wait it would write on in the archive).
TEST(SystemLogReaders, ReaderSharingReadOnlyThroughRotationsPushesNoArchivePastTheLimitNorCostsTheLastLine)
{
    ServiceGuard service(unique_name("krt_type"));
    std::string log = install_limited(service.name, {"burst", "t"}, 4096, 99);
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
    ASSERT_TRUE(wait_until([&] { return file_exists(log); }, 30000));
    AsyncProcess reader = start_reader("reread", log, "r", 4000);
    Sleep(3000);
    // Stopped while the reader still polls: the drain waits for a pump that
    // waits for the reader, and the program's last line is kept.
    ProcessResult stop = kestrun({"stop", service.name});
    ProcessResult read = finish(reader, 60000);
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    std::string kept = read_file(log);
    for (int n = 1; n <= 99; ++n)
        kept = read_file(log + log_suffix(n)) + kept;
    EXPECT_NE(kept.find("\nlast "), std::string::npos) << "the program's last line is missing";
    std::vector<DWORD> opened = numbers_after(read.out, "opened");
    ASSERT_EQ(opened.size(), 1u) << read.out;
    int archives = 0, over = 0;
    for (int n = 1; n <= 99; ++n) {
        if (!file_exists(log + log_suffix(n)))
            continue;
        ++archives;
        size_t size = read_file(log + log_suffix(n)).size();
        if (size > 4096 && ++over <= 3)
            ADD_FAILURE() << log + log_suffix(n) << " holds " << size << " bytes";
    }
    printf("reader: %s%d archives, %d past the limit\n", read.out.c_str(), archives, over);
    EXPECT_GE(archives, 5);
    EXPECT_EQ(over, 0);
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
