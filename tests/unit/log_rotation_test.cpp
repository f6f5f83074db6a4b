// The limited log's rotation against what others do to its files: readers
// that map the live log, hold the oldest archive or the copy, deletes that
// meet a rotation, and the log's beginning across fresh logs and restarts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"
#include "messages.h"

namespace {

const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";
const std::string log_path = "C:\\logs\\p.log";
const std::string copy_path = log_path + ".~";
const DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;

struct Limits {
    DWORD max_bytes = 4096; // 0: none
    DWORD keep = 99;
    DWORD rotate_seconds = 0;
    bool dated = false;
    bool timestamps = false;
};

void set_value(FakePlatform &platform, const std::string &name, DWORD type, const std::string &bytes)
{
    platform.registry[key][name] = bytes;
    platform.registry_types[key][name] = type;
}

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

void limited_log(FakePlatform &platform, const Limits &limits)
{
    strcpy(hosted_service_name, "svc");
    platform.registry[key]["Command"] = std::string("prog") + '\0';
    platform.registry[key]["WorkDir"] = std::string("\0", 1);
    platform.registry[key]["LogFile"] = log_path + '\0';
    if (limits.max_bytes != 0)
        set_value(platform, "LogMaxBytes", REG_DWORD, dword(limits.max_bytes));
    if (limits.rotate_seconds != 0)
        set_value(platform, "LogRotateSeconds", REG_DWORD, dword(limits.rotate_seconds));
    set_value(platform, "LogKeep", REG_DWORD, dword(limits.keep));
    if (limits.dated)
        set_value(platform, "LogArchiveNames", REG_SZ, std::string("dated\0", 6));
    if (limits.timestamps)
        set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
}

void run_host()
{
    char name[] = "svc";
    LPSTR argv[] = {name};
    host_service_main(1, argv);
}

// Numbered lines of 20 to 80 bytes, at least `bytes` in all.
std::string lines(size_t bytes, int first = 1)
{
    std::string text;
    for (int n = first; text.size() < bytes; ++n)
        text += fmt("line %d ", n) + std::string(10 + n * 7 % 61, 'x') + "\n";
    return text;
}

// Each line in two pieces, cut in its middle, as a program that writes a
// line's parts one by one sends them.
void feed_halves(FakePlatform &platform, const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at) + 1;
        size_t half = at + (end - at) / 2;
        platform.pipe_chunks.push_back(text.substr(at, half - at));
        platform.pipe_chunks.push_back(text.substr(half, end - half));
        at = end;
    }
}

// In pieces of `chunk` bytes, which cut lines apart.
void feed(FakePlatform &platform, const std::string &text, size_t chunk)
{
    for (size_t at = 0; at < text.size(); at += chunk)
        platform.pipe_chunks.push_back(text.substr(at, chunk));
}

// A numbered log's files, oldest first, the live log last.
std::vector<std::string> numbered_files(FakePlatform &platform)
{
    std::vector<std::string> files;
    for (int n = 99; n >= 0; --n) {
        auto found = platform.disk.find(log_path + "." + std::to_string(n));
        if (found != platform.disk.end())
            files.push_back(found->second);
    }
    files.push_back(platform.disk.count(log_path) ? platform.disk[log_path] : "");
    return files;
}

std::string joined(const std::vector<std::string> &files)
{
    std::string all;
    for (const auto &file : files)
        all += file;
    return all;
}

int events_of(const FakePlatform &platform, DWORD id)
{
    int count = 0;
    for (const auto &event : platform.events)
        count += event.id == id;
    return count;
}

// Runs the host; then the reader, if still viewing, lets go: the log's
// files, as numbered_files has them.
std::vector<std::string> run_then_let_go(FakePlatform &platform, HANDLE reader, bool viewing)
{
    run_host();
    platform.inject = nullptr;
    if (viewing)
        platform.close_reader(reader);
    return numbered_files(platform);
}

// A reader maps the live log and holds it for the first part of the run
// (its first `reads_mapped` reads of the pipe, or all of it): sharing read
// and write, it refuses the rename and the log would be copied; sharing
// delete too, it lets the log be renamed. Either way the log, which must
// be cut before its last unended line to rotate, cannot be: nothing is
// lost, doubled or cut inside a line; the log grows (event 7, once), and
// it rotates once the mapping has gone.
TEST(LogRotation, AReaderThatMapsTheLiveLogCostsNoLineAndTheLogRotatesOnceItGoes)
{
    struct Case {
        const char *what;
        DWORD share;
        int reads_mapped; // 0: the whole run
        int failures;     // event 7
        bool follows = true; // the viewer maps the live log again after a rename
    };
    const Case cases[] = {
        {"copied, mapped all along", R | W, 0, 1},
        {"copied, the mapping goes half way", R | W, 400, 1},
        {"sharing delete too, mapped all along", R | W | D, 0, 1},
        {"sharing delete too, the viewer staying on its file", R | W | D, 0, 1, false},
        {"sharing delete too, the mapping goes half way", R | W | D, 400, 1},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        limited_log(platform, Limits{});
        // Rotations leave tails. A viewer that stays on its file meets the
        // first one only: its log ends with a line begun but not ended,
        // whose rest does not fit.
        std::string written = lines(400 * 50);
        if (c.follows) {
            feed_halves(platform, written);
        } else {
            std::string first = lines(4000), begun = "a line begun", rest = std::string(200, 'r') + "\n";
            platform.pipe_chunks = {first + begun, rest};
            feed_halves(platform, written);
            written = first + begun + rest + written;
        }
        HANDLE reader = nullptr;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, c.share, &reader, OPEN_ALWAYS), 0u);
        platform.map_view(reader);
        // The viewer follows the log's name: a file renamed away is let go
        // of, and the live log mapped again.
        bool viewing = true;
        platform.inject = [&](const std::string &) -> DWORD {
            if (c.follows && viewing && platform.file_paths[(std::uintptr_t)reader] != log_path &&
                platform.disk.count(log_path)) {
                platform.close_reader(reader);
                viewing = platform.open_reader(log_path, GENERIC_READ, c.share, &reader) == 0;
                if (viewing)
                    platform.map_view(reader);
            }
            return 0;
        };
        if (c.reads_mapped != 0)
            platform.at_call("ReadFile", c.reads_mapped, [&] {
                platform.close_reader(reader);
                viewing = false;
            });
        std::vector<std::string> files = run_then_let_go(platform, reader, viewing);
        EXPECT_TRUE(joined(files) == written) << c.what;
        EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), c.failures) << c.what;
        if (c.reads_mapped != 0) {
            // Rotated again: only the archive of the log grown while mapped
            // is past the limit.
            EXPECT_GE(files.size(), 3u) << c.what;
            size_t over = 0;
            for (const std::string &file : files)
                over += file.size() > 4096;
            EXPECT_EQ(over, 1u) << c.what;
        }
        for (size_t n = 0; n + 1 < files.size(); ++n) // whole lines in every archive
            EXPECT_EQ(files[n].back(), '\n') << c.what << ": file " << n;
        EXPECT_EQ(platform.disk.count(copy_path), 0u) << c.what;
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

// A copy renamed into its archive's name whose live log then cannot be cut
// (mapped) goes, also when its delete through its own handle is refused:
// by the name it has by then, so that no archive beside the uncut log
// holds its bytes twice.
TEST(LogRotation, ACopyWhoseLogCannotBeCutGoesByTheNameItHasThen)
{
    FakePlatform platform;
    limited_log(platform, Limits{});
    const std::string written = lines(4 * 4096);
    feed_halves(platform, written);
    HANDLE reader = nullptr;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W, &reader, OPEN_ALWAYS), 0u);
    platform.map_view(reader);
    platform.inject = [&](const std::string &name) -> DWORD {
        return name == "SetFileInformationByHandle" && platform.calls.back().args.find(",delete,") != std::string::npos
                   ? ERROR_ACCESS_DENIED
                   : 0;
    };
    run_host();
    platform.inject = nullptr;
    platform.close_reader(reader);
    EXPECT_TRUE(joined(numbered_files(platform)) == written);
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u);
    EXPECT_EQ(platform.disk.count(copy_path), 0u);
    EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 1);
}

} // namespace

namespace {

const FakePlatform::Deletes every_delete[] = {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix,
                                              FakePlatform::Deletes::wine};

const char *delete_name(FakePlatform::Deletes deletes)
{
    return deletes == FakePlatform::Deletes::pending ? "delete pending"
           : deletes == FakePlatform::Deletes::posix ? "POSIX delete"
                                                     : "Wine's delete";
}

// Every file of a numbered log within its limit, no new archive waiting
// and no copy left, nothing reported failed, and what is kept the newest
// part of what was written.
void expect_rotated_whole(FakePlatform &platform, const std::string &written, const std::string &what)
{
    std::vector<std::string> files = numbered_files(platform);
    for (size_t n = 0; n < files.size(); ++n)
        EXPECT_LE(files[n].size(), 4096u) << what << ": file " << n;
    std::string kept = joined(files);
    ASSERT_LE(kept.size(), written.size()) << what;
    EXPECT_TRUE(kept == written.substr(written.size() - kept.size())) << what;
    EXPECT_EQ(platform.disk.count(log_path + ".0"), 0u) << what;
    EXPECT_EQ(platform.disk.count(copy_path), 0u) << what;
    EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 0) << what;
    EXPECT_EQ(platform.open_count(), 1u) << what;
}

// A flood of lines in pieces of 1000 bytes through 4 KiB rotations that
// keep 99 archives, under a way of deleting open files: what is written.
std::string flood(FakePlatform &platform, FakePlatform::Deletes deletes, size_t bytes)
{
    platform.deletes = deletes;
    limited_log(platform, Limits{});
    std::string written = lines(bytes);
    feed(platform, written, 1000);
    return written;
}

// A script that reads the log's files again and again (`File.ReadAllText`
// over program.log*, sharing reading only, or a tool that shares more)
// meets the copy <log>.~ at every step of the host's while a tail that
// shares read and write keeps the live log from its rename: it gets in
// only where it keeps nothing from going on, and no copy outlives the run.
TEST(LogRotation, AReaderOfTheCopyNeverStopsARotationAndNoCopyIsLeft)
{
    for (auto deletes : every_delete)
    for (DWORD share : {R, R | W, R | W | D}) {
        const std::string what = fmt("%s, sharing 0x%lx", delete_name(deletes), share);
        FakePlatform platform;
        const std::string written = flood(platform, deletes, 8 * 4096);
        HANDLE tail = nullptr, script = nullptr;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W, &tail, OPEN_ALWAYS), 0u);
        int held = 0;
        platform.inject = [&](const std::string &) -> DWORD {
            if (script != nullptr && ++held > 3) {
                platform.close_reader(script);
                script = nullptr;
            }
            if (script == nullptr && platform.disk.count(copy_path) != 0 &&
                platform.open_reader(copy_path, GENERIC_READ, share, &script) != 0)
                script = nullptr;
            held = script != nullptr ? held : 0;
            return 0;
        };
        run_host();
        platform.inject = nullptr;
        if (script != nullptr)
            platform.close_reader(script);
        platform.close_reader(tail);
        expect_rotated_whole(platform, written, what);
        EXPECT_GE(platform.disk.count(log_path + ".7"), 1u) << what;
    }
}

// A log shipper holds the oldest archive, sharing all, or takes each
// oldest archive in turn and holds them all. The system refuses to replace
// a file that another holds, whatever it shares, but lets it be renamed:
// the oldest is renamed aside and deleted, and goes as the shipper lets go
// of it; the shift never waits for it.
TEST(LogRotation, AShipperOnTheOldestArchiveNeverStopsTheShift)
{
    for (auto deletes : every_delete)
    for (bool each_in_turn : {false, true}) {
        const std::string what = fmt("%s%s", delete_name(deletes), each_in_turn ? ", each in turn" : "");
        FakePlatform platform;
        platform.deletes = deletes;
        limited_log(platform, Limits{4096, 3});
        for (int n = 1; n <= 3; ++n)
            platform.disk[log_path + "." + std::to_string(n)] = fmt("archive %d\n", n);
        const std::string oldest = log_path + ".3";
        std::vector<HANDLE> shipper(1);
        ASSERT_EQ(platform.open_reader(oldest, GENERIC_READ, R | W | D, &shipper[0]), 0u);
        if (each_in_turn)
            platform.inject = [&](const std::string &) -> DWORD {
                HANDLE reader = nullptr;
                if (platform.disk.count(oldest) != 0 && platform.file_paths[(std::uintptr_t)shipper.back()] != oldest &&
                    platform.open_reader(oldest, GENERIC_READ, R | W | D, &reader) == 0)
                    shipper.push_back(reader);
                return 0;
            };
        const std::string written = lines(8 * 4096);
        feed(platform, written, 1000);
        run_host();
        platform.inject = nullptr;
        for (HANDLE reader : shipper)
            platform.close_reader(reader);
        expect_rotated_whole(platform, written, what);
        EXPECT_EQ(platform.disk.size(), 4u) << what; // three archives and the live log
        EXPECT_GE(shipper.size(), each_in_turn ? 4u : 1u) << what;
    }
}

// LogKeep 0 empties the log in place, and the archives of a larger LogKeep
// go at the first rotation, dated ones as numbered ones; nothing else in
// the directory is touched.
TEST(LogRotation, ArchivesArePrunedAtKeepZeroNumberedOrDated)
{
    const std::map<std::string, std::string> others = {{"C:\\logs\\q.20261101-000000.000.log", "another log"},
                                                       {"C:\\logs\\p.log.txt", "another file"}};
    for (bool dated : {false, true}) {
        FakePlatform platform;
        limited_log(platform, Limits{4096, 0, 0, dated});
        platform.disk = others;
        platform.disk[log_path + ".1"] = "numbered\n";
        platform.disk["C:\\logs\\p.20261101-000000.000.log"] = "dated\n";
        platform.disk["C:\\logs\\p.20261102-000000.000.log"] = "dated\n";
        const std::string written = lines(6000);
        feed(platform, written, 1000);
        run_host();
        std::map<std::string, std::string> expected = others;
        if (dated)
            expected[log_path + ".1"] = "numbered\n";
        else
            expected["C:\\logs\\p.20261101-000000.000.log"] = expected["C:\\logs\\p.20261102-000000.000.log"] =
                "dated\n";
        const std::string live = platform.disk[log_path];
        platform.disk.erase(log_path);
        EXPECT_EQ(platform.disk, expected) << dated;
        EXPECT_LE(live.size(), 4096u) << dated;
        EXPECT_TRUE(live == written.substr(written.size() - live.size())) << dated;
    }
}


// LogBegun follows every log that begins: a fresh log that opens only at a
// later write (none could be had at the rotation) begins then, its period
// and its dated name counted from there, and a log still empty at the end
// of its period begins again at the write, also for a run after a restart.
// Periods of 60 s; the wall clock starts at 2026-12-20T00:00:00Z (UTC).
TEST(LogRotation, LogBegunFollowsEveryFreshLogAndEveryRestartedPeriod)
{
    struct Case {
        const char *what;
        std::function<void(FakePlatform &)> script;
        std::vector<std::pair<ULONGLONG, std::string>> run1, run2; // reads, each ms after the one before
        std::map<std::string, std::string> files;
    };
    const std::string log = "C:\\logs\\p.log";
    auto dated = [](const char *time) { return "C:\\logs\\p." + std::string(time) + ".log"; };
    const Case cases[] = {
        {"a fresh log opened at the write after the rotation",
         [](FakePlatform &p) {
             p.pass("CreateFileA", 3); // the log and its guard, the rename's handle
             p.fail("CreateFileA", ERROR_ACCESS_DENIED); // the fresh log's guard, at the rotation
         },
         {{0, "a\n"}, {61000, "b\n"}, {1000, "c\n"}, {30000, "d\n"}, {30000, "e\n"}},
         {},
         {{dated("20261220-000000.000"), "a\nb\n"}, {dated("20261220-000102.000"), "c\nd\n"}, {log, "e\n"}}},
        {"an empty log at the end of its period, and a restart",
         [](FakePlatform &) {},
         {{70000, "a\n"}},
         {{10000, "b\n"}, {40000, "c\n"}, {20000, "d\n"}},
         {{dated("20261220-000110.000"), "a\nb\nc\n"}, {log, "d\n"}}},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        limited_log(platform, Limits{0, 5, 60, true});
        platform.utc_at_zero = 134421984000000000ull - platform.now_ms * 10000; // 2026-12-20T00:00:00Z now
        c.script(platform);
        for (const auto *reads : {&c.run1, &c.run2}) {
            if (reads->empty())
                continue;
            for (const auto &[delay, text] : *reads) {
                platform.pipe_delays.push_back(delay);
                platform.pipe_chunks.push_back(text);
            }
            run_host();
            reset_host_state();
        }
        EXPECT_EQ(platform.disk, c.files) << c.what;
    }
}


// Where a delete leaves the name pending while others hold the file
// (Windows before 10 1903; under Wine anyone may open it until its last
// close), a delete that meets the rotation's unguarded moment, while a
// reader that shares delete holds the log, parks what the log held in the
// spare <log>.~~: nothing of it is lost once the reader lets go and a
// fresh log opens, nor when the run ends first: the next run's log takes
// the spare in at its start.
TEST(LogRotation, OutputParkedInTheSpareIsNeverDeleted)
{
    const std::string spare = log_path + ".~~";
    for (auto deletes : {FakePlatform::Deletes::pending, FakePlatform::Deletes::wine})
    for (bool held_past_the_run : {false, true}) {
        const std::string what = fmt("%s, %s", delete_name(deletes), held_past_the_run ? "held past the run" : "let go");
        FakePlatform platform;
        platform.deletes = deletes;
        limited_log(platform, Limits{});
        const std::string first = lines(3 * 4096), second = lines(1000, 100000);
        feed(platform, first, 700);
        HANDLE reader = nullptr;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &reader, OPEN_ALWAYS), 0u);
        // The guard let go for the first rotation's rename.
        DWORD deleted = 1;
        platform.at_call("CreateFileA", 3, [&] { deleted = platform.other_delete(log_path); });
        if (!held_past_the_run)
            platform.at_call("ReadFile", 12, [&] { platform.close_reader(reader); });
        run_host();
        EXPECT_EQ(deleted, 0u) << what;
        std::string kept;
        if (held_past_the_run) {
            platform.close_reader(reader);
            reset_host_state();
            feed(platform, second, 1000);
            run_host();
        }
        EXPECT_EQ(platform.disk.count(spare), 0u) << what;
        kept = joined(numbered_files(platform));
        EXPECT_TRUE(kept == first + (held_past_the_run ? second : "")) << what;
        EXPECT_EQ(platform.open_count(), held_past_the_run ? 2u : 1u) << what; // a stop event each run
    }
}

// A reader that shares delete holds the log while a delete meets the first
// rotation's unguarded moment (the name stays taken: what the log holds is
// parked in the spare), and lets go at the pump's 12th read.
void park_in_the_spare_for_a_while(FakePlatform &platform, DWORD *deleted)
{
    HANDLE reader = nullptr;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &reader, OPEN_ALWAYS), 0u);
    platform.at_call("CreateFileA", 3, [&platform, deleted] { *deleted = platform.other_delete(log_path); });
    platform.at_call("ReadFile", 12, [&platform, reader] { platform.close_reader(reader); });
}

// A stamped log whose line longer than the limit is cut by a rotation in
// which a delete meets its unguarded moment (a reader that shares delete
// holds the log, so the name stays taken): the rest of the line goes into
// the spare, and begins there with a stamp of its own, as in a fresh log,
// also once the spare goes into the fresh log that opens as the reader
// lets go.
TEST(LogRotation, TheRestOfALineCutAsTheLogIsParkedBeginsWithAStamp)
{
    FakePlatform platform;
    limited_log(platform, Limits{});
    set_value(platform, "LogTimestamps", REG_DWORD, dword(1));
    const std::string written = std::string(5000, 'a') + "\n" + lines(2000);
    feed(platform, written, 700);
    DWORD deleted = 1;
    park_in_the_spare_for_a_while(platform, &deleted);
    run_host();
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(platform.disk.count(log_path + ".~~"), 0u);
    // Every line of every file, and every file, begins with a stamp.
    std::string kept;
    for (const std::string &file : numbered_files(platform)) {
        for (size_t at = 0; at < file.size();) {
            size_t end = file.find('\n', at);
            end = end == std::string::npos ? file.size() : end + 1;
            EXPECT_EQ(file.compare(at, 11, "2026-12-20T"), 0) << "at " << at << ": " << file.substr(at, 40);
            kept += file.substr(at + 30, end - at - 30);
            at = end;
        }
    }
    EXPECT_TRUE(kept == written) << kept.size() << " of " << written.size();
    EXPECT_EQ(platform.open_count(), 1u);
}

// What an ended host left in the spare goes into the live log before
// anything of this run, also when a reader that shares no delete holds
// the spare at the start: it is waited for as a log that readers keep
// from the start, the program's output held meanwhile.
TEST(LogRotation, ASpareHeldAtTheStartStillGoesInBeforeTheRunsOutput)
{
    const std::string spare = log_path + ".~~";
    for (DWORD share : {R, R | W}) {
        FakePlatform platform;
        limited_log(platform, Limits{});
        platform.disk[log_path] = "before\n";
        platform.disk[spare] = "parked\n";
        const std::string written = lines(3000);
        feed(platform, written, 700);
        HANDLE reader = nullptr;
        ASSERT_EQ(platform.open_reader(spare, GENERIC_READ, share, &reader), 0u);
        bool held = true;
        platform.at_time(platform.now_ms + 200, [&] {
            platform.close_reader(reader);
            held = false;
        });
        run_host();
        if (held)
            platform.close_reader(reader);
        EXPECT_FALSE(held) << share;
        EXPECT_EQ(platform.disk.count(spare), 0u) << share;
        EXPECT_TRUE(platform.disk[log_path] == "before\nparked\n" + written) << share;
    }
}

// A script deletes the live log in a tight loop during a flood: it gets
// through only in the instant of a rotation, whatever the system does
// with a deleted open file, and costs no line. A delete is the system's
// open of the file with DELETE access, then its delete through that
// handle: at once, or with the handle held for a few of the host's calls,
// the next open coming right after its close. Under Wine the deleted file
// keeps its name and opens again for the host, and nothing tells it is
// deleted: a log whose rename such a delete refused is renamed aside
// later, which keeps it, and taken into a fresh log; also when the script
// holds a handle with delete access as the run ends, which a handle of
// the host's that does not share delete could not get past.
TEST(LogRotation, ATightDeleteLoopOnTheLiveLogLosesNothing)
{
    for (auto deletes : every_delete)
    for (int held : {0, 3})
    for (bool holds_at_end : {false, true}) {
        const std::string what = fmt("%s, its handle held %d calls%s", delete_name(deletes), held,
                                     holds_at_end ? ", and as the run ends" : "");
        FakePlatform platform;
        const std::string written = flood(platform, deletes, 10 * 4096);
        int landed = 0, calls = 0;
        HANDLE deleter = INVALID_HANDLE_VALUE;
        // While the host has the log open (a delete after the run is the
        // script's to make), a try at every call but the one after a delete.
        platform.inject = [&](const std::string &) -> DWORD {
            if (holds_at_end && platform.pipe_chunks.empty() && deleter != INVALID_HANDLE_VALUE)
                return 0; // the script stops, its last open held
            if (deleter != INVALID_HANDLE_VALUE) {
                if (++calls <= held)
                    return 0;
                landed += platform.other_delete_by(deleter) == 0;
                platform.close_reader(deleter);
                deleter = INVALID_HANDLE_VALUE;
                return 0;
            }
            calls = 0;
            if (platform.is_open(log_path) && platform.open_reader(log_path, DELETE, R | W | D, &deleter) != 0)
                deleter = INVALID_HANDLE_VALUE;
            return 0;
        };
        run_host();
        platform.inject = nullptr;
        if (deleter != INVALID_HANDLE_VALUE)
            platform.close_reader(deleter); // without its delete
        EXPECT_GE(landed, 1) << what;
        std::string kept = joined(numbered_files(platform));
        EXPECT_TRUE(kept == written) << what << ": " << kept.size() << " of " << written.size();
        EXPECT_EQ(platform.disk.count(log_path + ".~~"), 0u) << what;
        EXPECT_EQ(platform.open_count(), 1u) << what;
    }
}


// Under Wine, the run's end renames a log that a delete may have met aside
// and copies it into a fresh log by its name. A script that deleted the
// log at a rotation holds a handle with delete access on it as the run
// ends, and a process outside the program's tree holds the pipe, so that
// the drain closes the log itself, as a stop under way: that last copy is
// whole, and stands.
TEST(LogRotation, TheRunsEndKeepsADeletedLogAlsoWhileTheDrainClosesIt)
{
    FakePlatform platform;
    const std::string written = flood(platform, FakePlatform::Deletes::wine, 10 * 4096);
    HANDLE deleter = INVALID_HANDLE_VALUE;
    int landed = 0;
    platform.inject = [&](const std::string &) -> DWORD {
        if (deleter != INVALID_HANDLE_VALUE) {
            if (platform.pipe_chunks.empty())
                return 0; // the script stops, its last open held
            landed += platform.other_delete_by(deleter) == 0;
            platform.close_reader(deleter);
            deleter = INVALID_HANDLE_VALUE;
        } else if (platform.is_open(log_path) && platform.open_reader(log_path, DELETE, R | W | D, &deleter) != 0) {
            deleter = INVALID_HANDLE_VALUE;
        }
        return 0;
    };
    platform.pipe_open = true;
    platform.step_threads = true;
    platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
        while (!(platform.pipe_waiting && platform.pipe_chunks.empty()) && platform.run_thread_until({"*"})) {
        }
        return WAIT_OBJECT_0 + 1; // the program has ended, the pump waits on the pipe
    };
    platform.on_thread_wait = [](DWORD) {};
    run_host();
    platform.inject = nullptr;
    platform.pipe_open = false;
    platform.run_thread_to_end();
    if (deleter != INVALID_HANDLE_VALUE)
        platform.close_reader(deleter); // without its delete
    EXPECT_GE(landed, 1);
    std::string kept = joined(numbered_files(platform));
    EXPECT_TRUE(kept == written) << kept.size() << " of " << written.size();
    EXPECT_EQ(platform.disk.count(log_path + ".~~"), 0u);
}

// A delete tried at every close the host makes, the live log's last ones
// among them: the pump's handle, which shares delete, goes while the
// guard still keeps deletes out, so that none lands on the log between
// the two and takes it at the last close.
TEST(LogRotation, NoDeleteLandsBetweenTheLiveLogsLastCloses)
{
    for (auto deletes : every_delete) {
        FakePlatform platform;
        const std::string written = flood(platform, deletes, 3000);
        for (int n = 1; n <= 100; ++n)
            platform.at_call("CloseHandle", n, [&, n] {
                if (platform.is_open(log_path)) {
                    EXPECT_NE(platform.other_delete(log_path), 0u) << delete_name(deletes) << ", close " << n;
                }
            });
        run_host();
        EXPECT_TRUE(platform.disk[log_path] == written) << delete_name(deletes);
    }
}


// A viewer maps the live log sharing delete, and a script renames the log
// away in the instant of a rotation: its open with delete access comes
// just before the host's own rename, which it refuses, and its rename
// just after. The host copies the log into the archive, but cannot cut the
// mapped file the script took: the file is not the log any more, and what
// the log held goes on in the fresh log, whole lines and all, whatever a
// delete does. By size in a flood, or by age with a line begun just after
// the period, whose rest then does not fit.
TEST(LogRotation, ALogRenamedAwayWhileMappedLeavesNothingBehind)
{
    for (bool by_age : {false, true})
    for (auto deletes : every_delete) {
        const std::string what = fmt("%s, %s", by_age ? "by age" : "by size", delete_name(deletes));
        FakePlatform platform;
        std::string written;
        if (by_age) {
            platform.deletes = deletes;
            limited_log(platform, Limits{4096, 99, 60});
            const std::string begun = "a line begun", rest = std::string(3500, 'r') + "\n";
            written = lines(1000) + begun + rest;
            platform.pipe_chunks = {lines(1000), begun, rest};
            platform.at_call("ReadFile", 2, [&] { platform.now_ms += 61000; });
        } else {
            written = flood(platform, deletes, 4 * 4096);
        }
        HANDLE viewer = nullptr, script = nullptr;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &viewer, OPEN_ALWAYS), 0u);
        platform.map_view(viewer);
        // The log and its guard, then the first rotation's own rename.
        platform.at_call("CreateFileA", 3, [&] {
            EXPECT_EQ(platform.open_reader(log_path, DELETE, R | W | D, &script), 0u) << what;
        });
        platform.at_call("CreateFileA", 4, [&] {
            EXPECT_EQ(platform.other_rename_by(script, "C:\\logs\\away.txt"), 0u) << what;
            platform.close_reader(script);
        });
        run_host();
        platform.close_reader(viewer);
        std::vector<std::string> files = numbered_files(platform);
        EXPECT_TRUE(joined(files) == written) << what << ": " << joined(files).size() << " of " << written.size();
        EXPECT_GE(files.size(), 2u) << what;
        for (size_t n = 0; n + 1 < files.size(); ++n) // whole lines in every archive
            EXPECT_EQ(files[n].back(), '\n') << what << ": file " << n;
        EXPECT_EQ(platform.disk.count(copy_path), 0u) << what;
        EXPECT_EQ(platform.open_count(), 1u) << what;
    }
}

// A fresh log that the system refuses after the rename (here once) is a
// refused rotation: the renamed archive takes the output meanwhile, event
// 7 says so once and event 8 when a fresh log opens, and the limit counts
// from the fresh log.
TEST(LogRotation, AFreshLogTheSystemRefusesIsARefusedRotationAndItsEndIsSaid)
{
    FakePlatform platform;
    const std::string written = flood(platform, FakePlatform::Deletes::pending, 4 * 4096);
    platform.pass("CreateFileA", 3); // the log and its guard, the rename's handle
    platform.fail("CreateFileA", ERROR_ACCESS_DENIED); // the fresh log's guard
    run_host();
    std::vector<std::string> files = numbered_files(platform);
    EXPECT_TRUE(joined(files) == written);
    EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 1);
    EXPECT_EQ(events_of(platform, MSG_ROTATION_RECOVERED), 1);
    ASSERT_GE(files.size(), 3u);
    for (size_t n = 1; n < files.size(); ++n) // the first archive took a write more
        EXPECT_LE(files[n].size(), 4096u) << "file " << n;
}

// The cut before a rotation moves the live log's position; when the cut
// fails and so does the seek back to the end (the rotation refused), the
// next write still goes at the log's end, not over the log's own bytes:
// kept or, at LogKeep 0, emptied in place later, the files hold the
// output in order.
TEST(LogRotation, AFailedSeekBackToTheEndWritesNothingOverTheLog)
{
    for (DWORD keep : {3u, 0u}) {
        FakePlatform platform;
        limited_log(platform, Limits{4096, keep});
        const std::string first = lines(3800);
        const std::string begun = "unended " + std::string(100, 'u');
        const std::string rest = std::string(300, 'u') + "\n" + lines(3000, 1000);
        const std::string written = first + begun + rest;
        feed(platform, first, first.size());
        feed(platform, begun, begun.size());
        feed(platform, rest, 150);
        platform.at_call("SetEndOfFile", 1, [&] {
            platform.fail("SetEndOfFile", ERROR_IO_DEVICE);
            platform.fail("SetFilePointerEx", ERROR_IO_DEVICE);
        });
        run_host();
        const std::string kept = joined(numbered_files(platform));
        ASSERT_LE(kept.size(), written.size()) << keep;
        EXPECT_TRUE(written.substr(written.size() - kept.size()) == kept) << keep;
        if (keep > 0) {
            EXPECT_EQ(kept.size(), written.size());
        }
        EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 1) << keep;
    }
}

// What the program wrote of a stamped file: each line without its stamp,
// or "" when a line lacks one (the stamp's shape, not its time, is asked).
std::string without_stamps(const std::string &file)
{
    const size_t stamp = sizeof "2026-12-20T00:00:00.000+00:00 " - 1;
    std::string text;
    for (size_t at = 0; at < file.size();) {
        size_t end = file.find('\n', at);
        end = end == std::string::npos ? file.size() : end + 1;
        if (end - at < stamp || file.compare(at, 4, "2026") != 0 || file[at + 10] != 'T' || file[at + stamp - 1] != ' ')
            return "";
        text += file.substr(at + stamp, end - at - stamp);
        at = end;
    }
    return text;
}

// While no fresh log opens after the rename, the output goes on in the
// archive, in pieces that end inside lines; the fresh log that opens then
// takes the archive's last, unended line, so that every file holds whole
// lines, and with stamps each begins with one. A log left over its limit
// by an earlier run is the archive whole: its last line ended with its run.
TEST(LogRotation, AFreshLogOpenedLateTakesTheLineTheArchiveEndedInside)
{
    {
        FakePlatform platform;
        limited_log(platform, Limits{4096, 99});
        const std::string old = lines(5000) + "unended";
        platform.disk[log_path] = old;
        feed(platform, "new 1\nnew 2\n", 3);
        platform.pass("CreateFileA", 3); // the log and its guard, the rename's handle
        platform.fail("CreateFileA", ERROR_ACCESS_DENIED); // the fresh log's guard
        run_host();
        EXPECT_EQ(numbered_files(platform), (std::vector<std::string>{old, "new 1\nnew 2\n"}));
    }
    for (bool stamped : {false, true}) {
        FakePlatform platform;
        platform.deletes = FakePlatform::Deletes::posix;
        limited_log(platform, Limits{4096, 99, 0, false, stamped});
        const std::string written = lines(6 * 4096);
        feed(platform, written, 1000);
        platform.pass("CreateFileA", 3); // the log and its guard, the rename's handle
        platform.fail("CreateFileA", ERROR_ACCESS_DENIED); // the fresh log's guard
        run_host();
        std::vector<std::string> files = numbered_files(platform);
        ASSERT_GE(files.size(), 3u) << stamped;
        std::string kept;
        for (size_t n = 0; n < files.size(); ++n) {
            if (n + 1 < files.size()) {
                EXPECT_EQ(files[n].back(), '\n') << stamped << ", file " << n;
            }
            std::string text = stamped ? without_stamps(files[n]) : files[n];
            EXPECT_FALSE(text.empty()) << stamped << ", file " << n;
            kept += text;
        }
        EXPECT_TRUE(kept == written) << stamped;
        EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 1) << stamped;
        EXPECT_EQ(events_of(platform, MSG_ROTATION_RECOVERED), 1) << stamped;
    }
}

// An operator's line appended to the log (`echo note >> program.log`,
// sharing what the guard lets in) in a rotation's instant, as the fresh
// log opens, is kept and counted: the log's limits and line ends hold
// from there on, every archive within its limit and ending with a line.
TEST(LogRotation, AnOperatorsLineAppendedAsTheFreshLogOpensIsCounted)
{
    FakePlatform platform;
    const std::string written = flood(platform, FakePlatform::Deletes::pending, 4 * 4096);
    const std::string note = "note from the operator: " + std::string(100, '=') + "\r\n";
    bool appended = false;
    platform.inject = [&](const std::string &name) -> DWORD {
        size_t n = platform.calls.size();
        // The fresh log's seek to its end, just after the renamed log's
        // handle has closed.
        if (!appended && name == "SetFilePointerEx" && n >= 2 && platform.calls[n - 2].name == "CloseHandle" &&
            platform.calls[n - 1].args.find(",0,2") != std::string::npos && platform.disk.count(log_path + ".1")) {
            appended = true;
            platform.disk[log_path] += note;
        }
        return 0;
    };
    run_host();
    platform.inject = nullptr;
    ASSERT_TRUE(appended);
    std::vector<std::string> files = numbered_files(platform);
    std::string kept = joined(files);
    size_t at = kept.find(note);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(kept.substr(0, at) + kept.substr(at + note.size()) == written);
    for (size_t n = 0; n + 1 < files.size(); ++n) {
        EXPECT_LE(files[n].size(), 4096u) << "file " << n;
        EXPECT_EQ(files[n].back(), '\n') << "file " << n;
    }
}

// A log grown while its rotation waited (a reader held an archive) can end
// in a line longer than the room the log holds a tail in (64 KiB) that
// began after other lines. Once the reader goes, the rotation still ends
// the archive after its last whole line: the long line's start goes
// through the file into the fresh log.
TEST(LogRotation, ALogGrownWhileItsRotationWaitedEndsItsArchiveAfterItsLastLinePastATailOfSixtyFourKiB)
{
    FakePlatform platform;
    limited_log(platform, Limits{});
    platform.disk[log_path + ".1"] = "old\n";
    HANDLE reader = nullptr;
    ASSERT_EQ(platform.open_reader(log_path + ".1", GENERIC_READ, R, &reader), 0u);
    std::string written = lines(5000) + "second\n";
    feed_halves(platform, written);
    for (int n = 0; n < 30; ++n)
        platform.pipe_chunks.push_back(std::string(4000, 'x'));
    platform.pipe_chunks.push_back("\nnext\n");
    written = "old\n" + written + std::string(30 * 4000, 'x') + "\nnext\n";
    bool held = true;
    platform.inject = [&](const std::string &) -> DWORD {
        if (held && platform.disk[log_path].size() > 80000) {
            platform.close_reader(reader);
            held = false;
        }
        return 0;
    };
    run_host();
    platform.inject = nullptr;
    EXPECT_FALSE(held);
    std::vector<std::string> files = numbered_files(platform);
    EXPECT_TRUE(joined(files) == written);
    size_t ending_second = 0;
    for (const std::string &file : files) {
        size_t end = file.rfind("second\n");
        ending_second += end != std::string::npos && end + 7 == file.size();
        EXPECT_TRUE(file.find('\n') == std::string::npos || file.back() == '\n') << file.size();
    }
    EXPECT_EQ(ending_second, 1u);
}

// A reader that maps the live log sharing delete lets it be renamed, but
// not cut: a last unended line longer than the 64 KiB the log holds in
// memory, which goes to the fresh log through the file, cannot leave the
// renamed file. The log then takes its name back and grows whole (event 7,
// once), no archive ending inside that line, and rotates once the view
// has gone.
TEST(LogRotation, AMappedLogWithAnUnendedLineLongerThanMemoryHoldsStaysWholeUntilTheViewGoes)
{
    struct Case {
        const char *what;
        size_t unmap_past; // the view goes once the log is past this; 0: never
        bool line_begins_a_file; // rotated while the line was unended
    };
    const Case cases[] = {
        {"mapped all along", 0, false},
        {"the view goes past 100,000 bytes", 100000, true},
    };
    for (const Case &c : cases) {
        FakePlatform platform;
        limited_log(platform, Limits{});
        // The line begins before the limit, so that its rotations are
        // refused (mapped) until it is past 64 KiB.
        std::string written = lines(3000) + "a line begun ";
        feed_halves(platform, lines(3000));
        platform.pipe_chunks.push_back("a line begun ");
        for (int n = 0; n < 30; ++n)
            platform.pipe_chunks.push_back(std::string(4000, 'x'));
        std::string after = lines(3000, 500);
        platform.pipe_chunks.push_back("\n");
        feed_halves(platform, after);
        written += std::string(30 * 4000, 'x') + "\n" + after;
        HANDLE reader = nullptr;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &reader, OPEN_ALWAYS), 0u);
        platform.map_view(reader);
        bool viewing = true;
        platform.inject = [&](const std::string &) -> DWORD {
            auto live = platform.disk.find(log_path);
            if (c.unmap_past != 0 && viewing && live != platform.disk.end() && live->second.size() > c.unmap_past) {
                platform.close_reader(reader);
                viewing = false;
            }
            return 0;
        };
        std::vector<std::string> files = run_then_let_go(platform, reader, viewing);
        EXPECT_TRUE(joined(files) == written) << c.what;
        EXPECT_EQ(events_of(platform, MSG_ROTATION_FAILED), 1) << c.what;
        size_t begun = 0;
        for (const std::string &file : files)
            begun += file.rfind("a line begun ", 0) == 0;
        EXPECT_EQ(begun, c.line_begins_a_file ? 1u : 0u) << c.what;
        for (size_t n = 0; n + 1 < files.size(); ++n) // a line's piece, or whole lines
            EXPECT_TRUE(files[n].find('\n') == std::string::npos || files[n].back() == '\n')
                << c.what << ": file " << n << " of " << files[n].size() << " bytes";
        EXPECT_EQ(platform.disk.count(copy_path), 0u) << c.what;
        EXPECT_EQ(platform.open_count(), 1u) << c.what;
    }
}

// A new archive that waited in <log>.0 when the last run ended (its
// reader held an older one past it) takes its place at the next start,
// also in a run that rotates nothing.
TEST(LogRotation, ANewArchiveLeftWaitingTakesItsPlaceAtTheNextStart)
{
    FakePlatform platform;
    limited_log(platform, Limits{4096, 3});
    platform.disk[log_path + ".0"] = "waited\n";
    platform.disk[log_path + ".1"] = "older\n";
    feed(platform, "x\n", 2);
    run_host();
    EXPECT_EQ(platform.disk, (std::map<std::string, std::string>{
                                 {log_path, "x\n"}, {log_path + ".1", "waited\n"}, {log_path + ".2", "older\n"}}));
}

// A look at an archive's name that the system refuses (access denied, as
// for a name whose delete is still pending) leaves the name taken: the
// waiting archive still settles, whether the refused name was taken (moved
// into, it would be refused) or free (nothing there to move up).
TEST(LogRotation, ARefusedLookAtAnArchivesNameStillSettlesTheWaitingArchive)
{
    for (const char *refused : {".1", ".2", ".3"}) {
        FakePlatform platform;
        limited_log(platform, Limits{4096, 5});
        platform.disk[log_path + ".0"] = "waited\n";
        platform.disk[log_path + ".1"] = "older\n";
        platform.disk[log_path + ".2"] = "oldest\n";
        const std::string look = "\"" + log_path + refused + "\"";
        platform.inject = [&](const std::string &name) -> DWORD {
            return name == "GetFileAttributesA" && platform.calls.back().args == look ? ERROR_ACCESS_DENIED : 0;
        };
        feed(platform, "x\n", 2);
        run_host();
        EXPECT_EQ(platform.disk, (std::map<std::string, std::string>{{log_path, "x\n"},
                                                                     {log_path + ".1", "waited\n"},
                                                                     {log_path + ".2", "older\n"},
                                                                     {log_path + ".3", "oldest\n"}}))
            << refused;
    }
}

} // namespace

// Under Wine a live log that a delete may have met is renamed aside into
// the spare as the run ends; where the disk is full no fresh log takes
// its bytes, and they wait in the spare for the next start: renamed back
// by the log's name, the delete would come back with it and take them at
// the host's last close, uncounted.
TEST(LogRotation, ALogNoFreshFileTakesAtTheEndWaitsInTheSpare)
{
    const std::string spare = log_path + ".~~";
    FakePlatform platform;
    platform.deletes = FakePlatform::Deletes::wine;
    limited_log(platform, Limits{});
    const std::string written = lines(6000);
    feed(platform, written, written.size());
    // A reader without delete sharing refuses the rotation's rename (as a
    // delete under way would): the log is copied, and may be deleted.
    HANDLE reader = nullptr;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W, &reader, OPEN_ALWAYS), 0u);
    // It lets go, the disk fills, and a delete meets the end's rename,
    // after the guard's close: under Wine the name stays.
    DWORD deleted = 1;
    platform.at_call("ReadFile", 3, [&] {
        platform.close_reader(reader);
        platform.disk_full = true;
        platform.at_call("CreateFileA", (int)platform.count("CreateFileA") + 1,
                         [&] { deleted = platform.other_delete(log_path); });
    });
    run_host();
    EXPECT_EQ(deleted, 0u);
    ASSERT_EQ(platform.disk.count(spare), 1u);
    EXPECT_TRUE(joined(numbered_files(platform)) + platform.disk[spare] == written);
    EXPECT_EQ(events_of(platform, MSG_LOG_WRITE_FAILED), 0);
}

// A copy of the spare into the fresh log that fails (a read refused)
// leaves the spare, still the file the log writes, where the copy read:
// the next write goes at its end, not over what the spare holds.
TEST(LogRotation, AFailedCopyOfTheSpareWritesNothingOverIt)
{
    const std::string spare = log_path + ".~~";
    FakePlatform platform;
    limited_log(platform, Limits{});
    const std::string first = lines(3 * 4096);
    feed(platform, first, 700);
    DWORD deleted = 1;
    park_in_the_spare_for_a_while(platform, &deleted);
    platform.fail_call("ReadFile", 13, ERROR_IO_DEVICE);
    run_host();
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(platform.disk.count(spare), 0u);
    EXPECT_TRUE(joined(numbered_files(platform)) == first);
}

// A call the system fails for a moment as a fresh log opened late takes
// the line its archive ended inside costs the archive no whole lines: the
// move is made once more.
TEST(LogRotation, AFreshLogOpenedLateTakesTheArchivesLastLineAlsoPastAFailedCall)
{
    for (const char *call : {"ReadFile", "SetEndOfFile"}) {
        FakePlatform platform;
        limited_log(platform, Limits{4096, 99});
        const std::string written = lines(5000) + "unended";
        feed(platform, written, 1000);
        feed(platform, " end\nnew 1\n", 1000);
        int creates = 0;
        bool failed = false;
        // The fresh log's guard is refused once; the first move after it
        // of the archive's last line meets a failed call.
        platform.inject = [&](const std::string &name) -> DWORD {
            if (name == "CreateFileA" && ++creates == 4)
                return ERROR_ACCESS_DENIED;
            if (creates > 4 && name == call && !failed) {
                failed = true;
                return ERROR_NO_MEDIA_IN_DRIVE;
            }
            return 0;
        };
        run_host();
        std::vector<std::string> files = numbered_files(platform);
        std::string kept;
        for (size_t n = 0; n < files.size(); ++n) {
            if (n + 1 < files.size()) {
                EXPECT_EQ(files[n].back(), '\n') << call << ", file " << n;
            }
            kept += files[n];
        }
        EXPECT_EQ(kept, written + " end\nnew 1\n") << call;
        EXPECT_TRUE(failed) << call;
    }
}
