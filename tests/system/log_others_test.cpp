// The limited log against what other programs do to its files while the
// service runs, each a process of its own as an operator's tools are: an
// editor that maps the live log, a script that deletes it in a tight loop,
// a shipper that holds the oldest archive, a reader that meets the copy in
// the making; and what a program writes that no limit was made for (a line
// of multi-byte characters longer than the limit) or an earlier run left
// (a stamped log over its limit that ends inside a line).
#include <gtest/gtest.h>

#include <algorithm>

#include "system/harness.h"

namespace {

std::string dword(DWORD value)
{
    return std::string((const char *)&value, 4);
}

// The fixture as another program on the machine.
AsyncProcess start_tool(const std::string &words)
{
    return start_command_line(quote_word(fixture_exe()) + " " + words);
}

ULONGLONG size_of(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (ULONGLONG)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

// The log's files that are there, oldest first: <log>.99 down to <log>.1,
// then the live log.
std::vector<std::string> kept_files(const std::string &log)
{
    std::vector<std::string> files;
    for (int n = 99; n >= -1; --n)
        if (file_exists(log + log_suffix(n)))
            files.push_back(log + log_suffix(n));
    return files;
}

// Names in the log's directory that begin with the log's and are neither
// the log nor a numbered archive: a copy or a new archive left behind.
std::vector<std::string> strays(const std::string &log)
{
    std::vector<std::string> found;
    std::string dir = log.substr(0, log.rfind('\\') + 1);
    std::string base = log.substr(dir.size());
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((log + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    do {
        std::string name = entry.cFileName, suffix = name.substr(base.size());
        bool numbered = suffix.size() >= 2 && suffix.size() <= 3 && suffix[0] == '.' && suffix[1] >= '1' &&
                        suffix[1] <= '9' && (suffix.size() == 2 || (suffix[2] >= '0' && suffix[2] <= '9'));
        if (!suffix.empty() && !numbered)
            found.push_back(name);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return found;
}

// "2027-01-04T05:07:06.072+00:00 " at `at`.
bool stamp_at(const std::string &text, size_t at)
{
    const char *layout = "dddd-dd-ddTdd:dd:dd.ddd?dd:dd ";
    if (text.size() < at + 30)
        return false;
    for (int i = 0; i < 30; ++i) {
        char c = text[at + i];
        bool fits = layout[i] == 'd' ? c >= '0' && c <= '9' : layout[i] == '?' ? c == '+' || c == '-' : c == layout[i];
        if (!fits)
            return false;
    }
    return true;
}

// One file's text without the stamp that begins each of its lines: a line
// (or a cut line's rest) without one, or with two, fails the test.
std::string unstamped(const std::string &text, const std::string &what)
{
    std::string rest;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, std::min<size_t>(end - at, 100));
        if (!stamp_at(text, at)) {
            ADD_FAILURE() << what << " has a line without a stamp at " << at << ": " << line;
            return rest;
        }
        if (stamp_at(text, at + 30)) {
            ADD_FAILURE() << what << " has a line with two stamps at " << at << ": " << line;
            return rest;
        }
        rest.append(text, at + 30, end - at - 30);
        at = end;
    }
    return rest;
}

// What the files hold together, oldest first (their stamps taken out when
// `stamped`), each checked to end with a whole line.
std::string kept_lines(const std::vector<std::string> &files, bool stamped)
{
    std::string kept;
    for (const std::string &file : files) {
        std::string text = read_file(file);
        if (text.empty())
            continue;
        EXPECT_EQ(text.back(), '\n') << file << " ends inside a line";
        kept += stamped ? unstamped(text, file) : text;
    }
    return kept;
}

// Lines "<tag> <n><filler>" from `at` on: the first and last number, and
// what follows the last such line. Each number must follow the one before
// by one: a gap or a repeat fails the test (the first three are named).
struct Numbered {
    unsigned long first = 0, last = 0, faults = 0;
    std::string after;
};
Numbered numbered_lines(const std::string &kept, const std::string &tag, const std::string &filler, size_t at = 0)
{
    Numbered run;
    while (at < kept.size()) {
        size_t end = kept.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = kept.substr(at, end - at);
        char *digits_end = nullptr;
        unsigned long n = line.rfind(tag + " ", 0) == 0 ? strtoul(line.c_str() + tag.size() + 1, &digits_end, 10) : 0;
        if (n == 0 || std::string(digits_end) != filler)
            break;
        if (run.first == 0)
            run.first = n;
        else if (n != run.last + 1 && ++run.faults <= 3)
            ADD_FAILURE() << "after " << tag << " " << run.last << " comes " << line;
        run.last = n;
        at = end + 1;
    }
    run.after = kept.substr(std::min(at, kept.size()));
    return run;
}

const std::string filler = " pppppppppppppppppppp"; // the fixture's in its pieces

// Whether the numbered lines run on to exactly `end`; else says what came.
::testing::AssertionResult ends_with(const Numbered &run, const std::string &end)
{
    if (run.after == end)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "after line " << run.last << " (of " << run.first << " on) come "
                                         << run.after.size() << " bytes: " << run.after.substr(0, 120);
}

// Waits until the program's line "<tag> done" is in the live log (a
// rotation can only leave it there: no line comes after it).
bool program_done(const std::string &log, const std::string &tag)
{
    return wait_until([&] { return read_file_sharing_all(log).find(tag + " done\n") != std::string::npos; }, 120000, 100);
}

void stop_within_its_bound(const std::string &name)
{
    ProcessResult stop = kestrun({"stop", name});
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    EXPECT_LT(stop.elapsed_ms, 30000u); // the whole stop's bound, 25 s, and room
}

} // namespace

// An editor maps the live log (sharing read and write, so the host must
// copy it at a rotation, and a mapped file cannot be cut short) twice for
// 2.5 s while the program writes its lines in two pieces through 4 KiB
// rotations. The log grows past its limit while mapped, with its event, and
// rotates again once the view is gone; every line is kept once, in order.
TEST(SystemLogOthers, EditorMappingTheLiveLogCostsNoLineAndTheLogRotatesOnceItLetsGo)
{
    for (bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "stamped" : "not stamped");
        ServiceGuard service(unique_name(stamped ? "krt_mapstamped" : "krt_map"));
        std::string go = fresh_dir(service.name) + "\\mapping.gone";
        DeleteFileA(go.c_str());
        std::string log = install_limited(service.name, {"pieces", "m", "1000", "2", go}, 4096, 99);
        if (stamped) {
            ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
        }
        SERVICE_STATUS_PROCESS status{};
        ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
        ASSERT_TRUE(wait_until([&] { return size_of(log) > 0; }, 60000));
        AsyncProcess mapper = start_tool("map " + quote_word(log) + " 2500 500 2");
        ProcessResult mapped = finish(mapper, 120000);
        ASSERT_EQ(mapped.out.rfind("mapped 2 ", 0), 0u) << mapped.out << mapped.err;
        ASSERT_TRUE(CloseHandle(CreateFileA(go.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
        ASSERT_TRUE(program_done(log, "m"));
        stop_within_its_bound(service.name);
        std::vector<std::string> files = kept_files(log);
        ASSERT_FALSE(files.empty());
        EXPECT_LE(size_of(log), 4096u) << "the log was not rotated after the view had gone";
        EXPECT_EQ(strays(log), std::vector<std::string>{});
        Numbered run = numbered_lines(kept_lines(files, stamped), "m", filler);
        EXPECT_EQ(run.first, 1u) << "the first lines are gone";
        EXPECT_GE(run.last, 1200u);
        EXPECT_EQ(run.faults, 0u) << "lines lost or doubled";
        EXPECT_TRUE(ends_with(run, "m done\nbreak received\n"));
        EXPECT_FALSE(file_exists(log + ".99")) << "more rotations than archives";
        // The rotation refused while mapped: service, log, step and error.
        int refused = 0;
        for (const std::string &event : events_of(service.name, "warn"))
            refused += event.rfind(service.name + " | " + as_printed(log) + " | ", 0) == 0 &&
                       std::count(event.begin(), event.end(), '|') == 2;
        EXPECT_GE(refused, 1) << "no event for the rotation refused while mapped";
        printf("%s: %s%zu files, lines 1 to %lu\n", stamped ? "stamped" : "not stamped", mapped.out.c_str(),
               files.size(), run.last);
    }
}

// A line longer than the limit, of characters of two, three and four
// bytes, is cut where the last whole character ends within the limit: no
// file splits a character (a shipper decodes each file on its own), and
// with stamps the rest begins the next file with a stamp of its own.
TEST(SystemLogOthers, LineOfMultiByteCharactersLongerThanTheLimitIsCutBetweenCharacters)
{
    struct Case {
        const char *what;
        int letters;
        const char *hex; // the character
        int count;
    };
    for (bool stamped : {false, true})
        for (const Case &c : {Case{"euro after 4095 letters", 4095, "e282ac", 1},
                              Case{"2-byte characters", 1, "c3a9", 5000},
                              Case{"3-byte characters", 2, "e282ac", 4000},
                              Case{"4-byte characters", 1, "f09f9880", 3000}}) {
            SCOPED_TRACE(std::string(c.what) + (stamped ? ", stamped" : ""));
            ServiceGuard service(unique_name("krt_utf8"));
            std::string log = install_limited(
                service.name, {"utf8", std::to_string(c.letters), c.hex, std::to_string(c.count)}, 4096, 99);
            if (stamped) {
                ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
            }
            SERVICE_STATUS_PROCESS status{};
            ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 120000, &status));
            EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
            std::string character;
            for (const char *hex = c.hex; *hex != '\0'; hex += 2)
                character += (char)strtoul(std::string(hex, 2).c_str(), nullptr, 16);
            std::string written = std::string(c.letters, 'a');
            for (int i = 0; i < c.count; ++i)
                written += character;
            written += "\nafter\n";
            std::string kept;
            std::vector<std::string> files = kept_files(log);
            ASSERT_GE(files.size(), 2u);
            for (size_t i = 0; i < files.size(); ++i) {
                std::string text = read_file(files[i]);
                ASSERT_FALSE(text.empty()) << files[i];
                EXPECT_LE(text.size(), 4096u) << files[i];
                std::string rest = stamped ? unstamped(text, files[i]) : text;
                // Neither begins nor ends inside a character.
                EXPECT_NE((unsigned char)rest[0] & 0xC0, 0x80) << files[i] << " begins inside a character";
                size_t lead = rest.size() - 1;
                while (lead > 0 && ((unsigned char)rest[lead] & 0xC0) == 0x80)
                    --lead;
                unsigned char first = (unsigned char)rest[lead];
                size_t width = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
                EXPECT_EQ(rest.size() - lead, width) << files[i] << " ends inside a character";
                // A piece of the long line is cut at the last boundary: the
                // next character would not have fitted.
                if (rest.back() != '\n') {
                    EXPECT_GT(text.size() + character.size(), 4096u) << files[i] << " is cut short";
                }
                kept += rest;
            }
            EXPECT_TRUE(kept == written) << kept.size() << " of " << written.size() << " bytes kept";
        }
}

// A stamped log that an earlier run (or another writer) left over its new
// limit, its last line not ended: the host rotates it first, and the new
// run's lines each begin with one stamp.
TEST(SystemLogOthers, StampedLogLeftOverItsLimitInsideALineGetsOneStampALine)
{
    ServiceGuard service(unique_name("krt_left"));
    std::string log = install_limited(service.name, {"lines", "s", "5"}, 4096, 5);
    ASSERT_TRUE(set_setting_value(service.name, "LogTimestamps", REG_DWORD, dword(1)));
    std::string left;
    for (int n = 1; left.size() <= 4096; ++n)
        left += "2027-01-04T05:07:06.073+00:00 first run line " + std::to_string(n) + "\n";
    left += "2027-01-04T05:07:06.073+00:00 first run, its last line cut";
    FILE *file = fopen(log.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(left.data(), 1, left.size(), file);
    fclose(file);
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_STOPPED, 120000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
    std::string kept;
    for (const std::string &path : kept_files(log))
        kept += read_file(path);
    // The earlier run's log as it was, cut line and all; then the new
    // lines, each with one stamp.
    ASSERT_EQ(kept.rfind(left, 0), 0u) << "the earlier run's log is not kept as it was: " << kept.substr(0, 120);
    EXPECT_EQ(unstamped(kept.substr(left.size()), "the new run's lines"), "s 1\ns 2\ns 3\ns 4\ns 5\n");
    EXPECT_LE(size_of(log), 4096u);
}

// A script deletes the live log in a tight loop, without a pause, while the
// program floods it through rotations, and ends before the stop. A delete
// that meets the instant of a rotation must cost nothing: at the stop the
// kept lines run on by one to the program's last.
TEST(SystemLogOthers, TightDeleteLoopOnTheLiveLogDuringAFloodLosesNothingAtTheStop)
{
    for (DWORD limit : {4096u, 65536u})
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(limit) + " bytes, round " + std::to_string(round));
            ServiceGuard service(unique_name("krt_delloop"));
            std::string log = install_limited(service.name, {"burst", "b"}, limit, 99);
            SERVICE_STATUS_PROCESS status{};
            ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
            ASSERT_TRUE(wait_until([&] { return file_exists(log); }, 60000));
            AsyncProcess deleter = start_tool("delete-loop " + quote_word(log) + " 2000");
            ProcessResult deleted = finish(deleter, 60000);
            stop_within_its_bound(service.name);
            std::vector<std::string> files = kept_files(log);
            ASSERT_FALSE(files.empty());
            std::string kept = kept_lines(files, false);
            // The oldest kept file may begin after lines that LogKeep pruned.
            Numbered run = numbered_lines(kept, "b", "");
            EXPECT_EQ(run.faults, 0u) << "lines lost or doubled";
            EXPECT_TRUE(ends_with(run, "last " + std::to_string(run.last) + "\n"))
                << "the live log is " << (file_exists(log) ? "there" : "gone") << "; " << files.size()
                << " files kept, the newest " << files.back().substr(log.rfind('\\') + 1);
            EXPECT_EQ(strays(log), std::vector<std::string>{});
            printf("%lu bytes: %s lines %lu to %lu kept in %zu files\n", (unsigned long)limit,
                   deleted.out.substr(0, deleted.out.find('\n')).c_str(), run.first, run.last, files.size());
        }
}

// A log shipper holds the oldest archive sharing read, write and delete
// (as one that reads and then deletes what it shipped) through a flood of
// 4 KiB rotations: the shift goes on, no file passes its limit, and the
// kept files hold the newest output in order.
TEST(SystemLogOthers, ShipperHoldingTheOldestArchiveKeepsNeitherRotationNorItsLimitFromTheLog)
{
    ServiceGuard service(unique_name("krt_ship"));
    std::string log = install_limited(service.name, {"pieces", "h", "10000", "0"}, 4096, 3);
    for (int n = 1; n <= 3; ++n) {
        FILE *file = fopen((log + log_suffix(n)).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fprintf(file, "old %d\n", n);
        fclose(file);
    }
    AsyncProcess shipper = start_tool("hold " + quote_word(log + ".3") + " rwd 180000");
    ASSERT_TRUE(wait_until([&] { return read_file(shipper.out_path) == "holding\n"; }, 30000));
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
    bool done = program_done(log, "h");
    stop_within_its_bound(service.name);
    std::vector<ULONGLONG> sizes;
    for (int n = 3; n >= -1; --n)
        sizes.push_back(size_of(log + log_suffix(n)));
    finish(shipper, 0);
    ASSERT_TRUE(done);
    std::vector<std::string> files = kept_files(log);
    std::string kept = kept_lines(files, false);
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_LE(sizes[i], 4096u) << "file " << i << " of .3, .2, .1 and the log";
    Numbered run = numbered_lines(kept, "h", filler);
    EXPECT_EQ(run.faults, 0u) << "lines lost or doubled";
    EXPECT_TRUE(ends_with(run, "h done\nbreak received\n"));
    EXPECT_EQ(run.last, 10000u);
    EXPECT_GT(kept.size(), 3u * 4000) << "fewer than three full archives kept";
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(strays(log), std::vector<std::string>{});
}

// A reader that shares read only polls "<log>.~" (as a script's
// ReadAllText over program.log* meets it) while a tail that does not share
// delete holds the live log, so that each rotation copies the log through
// "<log>.~": rotation goes on, no file passes its limit, nothing is lost,
// and no "<log>.~" is left after the stop.
TEST(SystemLogOthers, ReaderOfTheCopyInTheMakingStopsNoRotationAndLeavesNoCopy)
{
    ServiceGuard service(unique_name("krt_tilde"));
    std::string log = install_limited(service.name, {"pieces", "c", "10000", "0"}, 4096, 99);
    ASSERT_TRUE(CloseHandle(CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    AsyncProcess tail = start_tool("hold " + quote_word(log) + " rw 180000");
    ASSERT_TRUE(wait_until([&] { return read_file(tail.out_path) == "holding\n"; }, 30000));
    AsyncProcess reader = start_tool("reread " + quote_word(log + ".~") + " r 600000");
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(start_and_wait(service.name, SERVICE_RUNNING, 60000, &status));
    bool done = program_done(log, "c");
    finish(reader, 0);
    stop_within_its_bound(service.name);
    bool copy_left = file_exists(log + ".~");
    finish(tail, 0);
    ASSERT_TRUE(done);
    EXPECT_FALSE(copy_left) << "<log>.~ left after the stop";
    std::vector<std::string> files = kept_files(log);
    for (const std::string &file : files)
        EXPECT_LE(size_of(file), 4096u) << file;
    Numbered run = numbered_lines(kept_lines(files, false), "c", filler);
    EXPECT_EQ(run.first, 1u);
    EXPECT_EQ(run.last, 10000u);
    EXPECT_EQ(run.faults, 0u) << "lines lost or doubled";
    EXPECT_TRUE(ends_with(run, "c done\nbreak received\n"));
    EXPECT_EQ(strays(log), std::vector<std::string>{});
    printf("%zu files\n", files.size());
}
