// The limited log under random schedules. One seed draws a whole schedule:
// the log's limits, what an earlier run left, the program's output and how
// it is cut into writes, what other processes do to the log's files between
// any two calls of the pump (readers of every access and sharing, held or
// spinning, views, byte-range locks, deletes and renames, once or in a tight
// loop, under each way a system deletes an open file), a disk that fills and
// empties, calls that fail, and how each run ends: by itself or by a stop,
// the pump's thread stepped against the drain. The real host and log run it
// against the fake; what is left is then held to the log's promises, each
// stated once, as a function of its own that broken_promises() calls.
//
// The fixed seeds run by default. KESTRUN_SIM_SEED=<n> runs seed n alone;
// KESTRUN_SIM_SCHEDULES=<n> runs n seeds from KESTRUN_SIM_FIRST (default 1).
// KESTRUN_SIM_VERBOSE lists the files each schedule left, KESTRUN_SIM_TRACE
// every call of each run, with the schedule's steps among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"
#include "messages.h"

namespace {

const std::string log_dir = "C:\\logs";
const std::string log_path = "C:\\logs\\p.log";
const std::string settings_key = "SOFTWARE\\Holmvik\\kestrun\\svc";
const DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
// How many schedules run by default: a minute under Wine.
const unsigned long long fixed_schedules = 15000;

// --- the random source (splitmix64: the same schedule from the same seed
// on every machine)

struct Random {
    unsigned long long state;
    unsigned long long next()
    {
        unsigned long long z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : (size_t)(next() % n); }
    size_t between(size_t low, size_t high) { return low + below(high - low + 1); }
    bool chance(size_t percent) { return below(100) < percent; }
};

// --- the schedule

struct Limits {
    DWORD max_bytes; // 0: none
    DWORD keep;
    DWORD rotate_seconds; // 0: none
    bool timestamps;
    bool dated;
};

// What another process does to one of the log's files.
enum class Deed { read, spin_read, map, lock, delete_once, delete_loop, rename_once, rename_loop, delete_by_handle,
                  rename_by_handle, count };
enum class Target { live, archive, oldest_archive, copy, waiting };

struct Other {
    Deed deed;
    Target target;
    DWORD access;
    DWORD share;
    int calls; // how many of the pump's calls it lasts
    size_t hold; // a spinning reader's calls with the file open, on average
    ULONGLONG lock_offset, lock_length;
    bool exclusive;
};

struct Step {
    enum Kind { write, pump, pause, act, disk_fills, disk_empties } kind = write;
    std::string bytes; // write: what the program writes at once
    int calls = 0;     // pump: how many calls the pump's thread makes
    ULONGLONG ms = 0;  // pause: how long nothing happens
    Other other{};
};

struct Run {
    std::string output; // what the program writes in this run
    std::vector<Step> steps;
    bool stopped;         // the run ends by a stop, else the program ends by itself
    bool writer_lingers;  // a process outside the tree holds the pipe past the end
    size_t drain_speed;   // the pump's calls in each 10 ms of the drain's waits
    bool process_lingers; // after the final report the pump still gets to finish
    bool settles = false; // the short run after readers held files at the end: no call fails
};

// A file that an earlier run left, its text without stamps.
struct Leftover {
    std::string name;
    std::string text;
};

struct Schedule {
    unsigned long long seed;
    Limits limits;
    FakePlatform::Deletes deletes;
    bool focused; // others do only the deeds of `focus`
    std::vector<Other> focus;
    bool disk_fills;         // the disk may fill and empty
    size_t failure_permille; // of the pump's calls, that fail
    std::vector<Leftover> leftovers; // oldest first
    bool leftover_begun_kept;        // LogBegun is set for the leftover live log
    std::vector<Run> runs;
};

const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A character of two, three or four bytes in UTF-8, any of its length.
std::string wide_character(Random &random)
{
    switch (random.below(3)) {
    case 0: {
        unsigned c = (unsigned)random.between(0x80, 0x7ff);
        return {(char)(0xc0 | c >> 6), (char)(0x80 | (c & 0x3f))};
    }
    case 1: {
        unsigned c = (unsigned)random.between(0x800, 0xd7ff);
        return {(char)(0xe0 | c >> 12), (char)(0x80 | (c >> 6 & 0x3f)), (char)(0x80 | (c & 0x3f))};
    }
    default: {
        unsigned c = (unsigned)random.between(0x10000, 0x10ffff);
        return {(char)(0xf0 | c >> 18), (char)(0x80 | (c >> 12 & 0x3f)), (char)(0x80 | (c >> 6 & 0x3f)),
                (char)(0x80 | (c & 0x3f))};
    }
    }
}

// A line of the program's output: letters and digits (never ':', which
// only a stamp holds) and characters of two to four bytes, of any length up
// to three times the limit, ended by LF, by CRLF, or not at all (the line
// goes on in the next). Random letters and code points make every 16 bytes
// of the output unique, so that the checker finds where each piece of a
// file came from.
std::string make_line(Random &random, size_t limit)
{
    size_t length;
    switch (random.below(6)) {
    case 0:
        length = random.below(40);
        break;
    case 1:
        length = random.between(40, 400);
        break;
    case 2:
        length = limit - 40 + random.below(80); // at and around the limit
        break;
    case 3:
        length = random.between(limit, 3 * limit);
        break;
    default:
        length = random.between(1, 2000);
    }
    size_t wide = random.chance(60) ? 0 : random.between(5, 60); // percent of wide characters
    std::string line;
    while (line.size() < length)
        line += random.chance(wide) ? wide_character(random) : std::string(1, alphabet[random.below(62)]);
    size_t end = random.below(10);
    return line + (end == 0 ? "" : end < 3 ? "\r\n" : "\n");
}

std::string make_output(Random &random, size_t limit, size_t bytes)
{
    std::string output;
    while (output.size() < bytes)
        output += make_line(random, limit);
    return output;
}

// One process's deed; with `focus`, one of those deeds on its target with
// its sharing, only its length and its lock's range drawn.
Other make_other(Random &random, size_t limit, const std::vector<Other> *focus)
{
    Other other{};
    other.deed = (Deed)random.below((size_t)Deed::count);
    const Target targets[] = {Target::live,    Target::live, Target::live, Target::archive, Target::archive,
                              Target::oldest_archive, Target::oldest_archive, Target::copy, Target::copy,
                              Target::waiting};
    other.target = other.deed == Deed::map && random.chance(80) ? Target::live : targets[random.below(10)];
    const DWORD accesses[] = {GENERIC_READ, GENERIC_READ, GENERIC_READ | GENERIC_WRITE, FILE_READ_ATTRIBUTES};
    const DWORD shares[] = {R, R | W, R | W, R | W | D, R | W | D, R | D, 0};
    other.access = accesses[random.below(4)];
    other.share = shares[random.below(7)];
    // Some hold on to the end of the run and through the drain.
    other.calls = random.chance(30)   ? (int)random.between(1, 8)
                  : random.chance(15) ? 1 << 30
                                      : (int)random.between(8, 3000);
    other.lock_offset = random.below(3 * limit);
    other.lock_length = random.chance(30) ? ~0ull >> 1 : random.between(1, limit);
    other.exclusive = random.chance(50);
    other.hold = random.between(1, 30);
    if (focus != nullptr) {
        const Other &only = (*focus)[random.below(focus->size())];
        other.deed = only.deed;
        other.target = only.target;
        other.access = only.access;
        other.share = only.share;
    }
    return other;
}

// The program's output cut into writes of every size, and between them
// what the pump and the others do, and how long nothing happens.
Run make_run(Random &random, size_t limit, DWORD rotate_seconds, bool long_run, const std::vector<Other> *focus,
             bool disk_fills)
{
    const size_t period_ms = (rotate_seconds != 0 ? rotate_seconds : 60) * 1000;
    Run run;
    run.output = make_output(random, limit,
                             long_run ? random.between(20 * limit, 60 * limit) : random.between(limit / 4, 12 * limit));
    for (size_t at = 0; at < run.output.size();) {
        size_t size;
        switch (random.below(6)) {
        case 0:
            size = random.between(1, 16);
            break;
        case 1:
            size = random.between(1, limit);
            break;
        case 2:
            size = random.between(limit, 4 * limit);
            break;
        case 3:
            size = random.chance(20) ? run.output.size() : random.between(16, 300 * 1024);
            break;
        default:
            size = random.between(16, 2000);
        }
        Step write;
        write.bytes = run.output.substr(at, size);
        at += write.bytes.size();
        run.steps.push_back(write);
        while (random.chance(65)) {
            Step step;
            step.kind = Step::pump;
            size_t kind = random.below(100);
            if (kind < 50) {
                step.calls = (int)random.between(1, 400);
            } else if (kind < 80) {
                step.kind = Step::act;
                step.other = make_other(random, limit, focus);
            } else if (kind < 94) {
                step.kind = Step::pause;
                step.ms = random.chance(50)  ? random.between(1, 100)
                          : random.chance(85) ? random.between(1000, 70000)
                                              : random.between(period_ms, 2 * period_ms);
            } else if (disk_fills) {
                step.kind = random.chance(50) ? Step::disk_fills : Step::disk_empties;
            } else {
                step.calls = 1;
            }
            run.steps.push_back(step);
        }
    }
    run.stopped = random.chance(50);
    run.writer_lingers = random.chance(15);
    run.drain_speed = random.chance(30) ? random.between(1, 3) : random.between(3, 60);
    run.process_lingers = random.chance(50);
    return run;
}

std::string numbered_name(DWORD n)
{
    return log_path + "." + std::to_string(n);
}

// "C:\logs\p.YYYYMMDD-HHMMSS.mmm.log" for a time in ms of the fake's clock
// (UTC, which is the fake's zone).
std::string dated_name(const FakePlatform &clock, ULONGLONG ms)
{
    ULONGLONG when = clock.utc_at_zero + ms * 10000;
    FILETIME file_time = {(DWORD)when, (DWORD)(when >> 32)};
    SYSTEMTIME t;
    FileTimeToSystemTime(&file_time, &t);
    return fmt("%s\\p.%04u%02u%02u-%02u%02u%02u.%03u.log", log_dir.c_str(), t.wYear, t.wMonth, t.wDay, t.wHour,
               t.wMinute, t.wSecond, t.wMilliseconds);
}

// The fake's clock at its start; the earlier run's files were begun a
// second apart some minutes before, and stamped a moment later.
const ULONGLONG start_ms = FakePlatform().now_ms;

ULONGLONG leftover_begun_ms(size_t file)
{
    return start_ms / 2 + file * 1000;
}

// What an earlier run left: archives below and above LogKeep, and a live
// log, maybe over its limit and ending inside a line.
std::vector<Leftover> make_leftovers(Random &random, const Limits &limits, size_t limit)
{
    std::vector<Leftover> left;
    if (!random.chance(35))
        return left;
    size_t archives = random.chance(50) ? 0 : std::min<size_t>(random.between(1, limits.keep + 3), 99);
    FakePlatform clock;
    for (size_t i = 0; i < archives; ++i) {
        std::string text;
        std::string line;
        while (text.size() + (line = make_line(random, limit / 4)).size() <= limit / 2 || text.empty())
            text += line;
        if (text.back() != '\n')
            text += '\n';
        std::string name = limits.dated ? dated_name(clock, leftover_begun_ms(i))
                                        : numbered_name((DWORD)(archives - i));
        left.push_back({name, text});
    }
    std::string live = make_output(random, limit, random.chance(50) ? random.between(1, limit) : limit + 1 + random.below(limit));
    if (random.chance(50) && live.back() == '\n')
        live.pop_back(); // ends inside a line
    left.push_back({log_path, live});
    return left;
}

Schedule make_schedule(unsigned long long seed)
{
    Random random{seed};
    Schedule schedule{};
    schedule.seed = seed;
    Limits &limits = schedule.limits;
    const DWORD sizes[] = {4096, 4096, 4097, 4099, 4100, 8192, 65536, 0};
    limits.max_bytes = random.chance(40) ? sizes[random.below(8)] : (DWORD)random.between(4096, 4200);
    limits.keep = random.chance(15) ? 0 : random.chance(10) ? 99 : (DWORD)random.between(1, 6);
    limits.rotate_seconds = limits.max_bytes == 0 || random.chance(25) ? (DWORD)random.between(60, 300) : 0;
    limits.timestamps = random.chance(40);
    limits.dated = random.chance(30);
    const FakePlatform::Deletes deletes[] = {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix,
                                             FakePlatform::Deletes::wine};
    schedule.deletes = deletes[random.below(3)];
    // Half the schedules have one or two kinds of deeds of others alone,
    // without a full disk or failed calls: what breaks there has few causes.
    schedule.focused = random.chance(50);
    schedule.focus.push_back(make_other(random, 4096, nullptr));
    if (random.chance(40))
        schedule.focus.push_back(make_other(random, 4096, nullptr));
    schedule.disk_fills = !schedule.focused || random.chance(10);
    schedule.failure_permille = !schedule.focused && random.chance(35) ? random.between(1, 30) : 0;
    size_t limit = limits.max_bytes != 0 ? limits.max_bytes : 4096;
    schedule.leftovers = make_leftovers(random, limits, limit);
    schedule.leftover_begun_kept = random.chance(50);
    size_t runs = random.chance(20) ? 2 : 1;
    for (size_t i = 0; i < runs; ++i)
        schedule.runs.push_back(make_run(random, limit, limits.rotate_seconds, random.chance(15),
                                         schedule.focused ? &schedule.focus : nullptr, schedule.disk_fills));
    return schedule;
}

// --- the log's files

bool is_digits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// <log>.0 to <log>.99: the log names no other.
bool is_numbered_archive(const std::string &name)
{
    std::string number = name.rfind(log_path + ".", 0) == 0 ? name.substr(log_path.size() + 1) : "";
    return is_digits(number) && number.size() <= 2 && (number.size() == 1 || number[0] != '0');
}

bool is_dated_archive(const std::string &name)
{
    const std::string stem = log_dir + "\\p.", shape = "dddddddd-dddddd.ddd.log";
    if (name.size() != stem.size() + shape.size() || name.rfind(stem, 0) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = name[stem.size() + i];
        if (shape[i] == 'd' ? c < '0' || c > '9' : c != shape[i])
            return false;
    }
    return true;
}

bool is_archive(const std::string &name)
{
    return is_numbered_archive(name) || is_dated_archive(name);
}

// The log's files oldest first: dated archives by name, numbered ones from
// the highest number down to <log>.0 (a new archive that waits), then the
// live log.
std::vector<std::string> log_files_oldest_first(const std::map<std::string, std::string> &files)
{
    std::vector<std::string> dated, numbered;
    for (const auto &[name, bytes] : files) {
        if (is_dated_archive(name))
            dated.push_back(name);
        else if (is_numbered_archive(name))
            numbered.push_back(name);
    }
    auto number = [](const std::string &name) { return std::stoul(name.substr(log_path.size() + 1)); };
    std::sort(numbered.begin(), numbered.end(),
              [&](const std::string &a, const std::string &b) { return number(a) > number(b); });
    std::vector<std::string> order = dated;
    order.insert(order.end(), numbered.begin(), numbered.end());
    if (files.count(log_path) != 0)
        order.push_back(log_path);
    return order;
}

// --- stamps

const size_t stamp_length = 30;

// "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm " at `at`.
bool is_stamp(const std::string &text, size_t at)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd?dd:dd ";
    if (at + stamp_length > text.size())
        return false;
    for (size_t i = 0; i < stamp_length; ++i) {
        char c = text[at + i];
        if (shape[i] == 'd' ? c < '0' || c > '9' : shape[i] == '?' ? c != '+' && c != '-' : c != shape[i])
            return false;
    }
    return true;
}

// A stamp's time in ms of the fake's clock (the zone is UTC).
ULONGLONG stamp_ms(const std::string &text, size_t at)
{
    SYSTEMTIME t{};
    auto number = [&](size_t from, size_t digits) { return (WORD)std::stoi(text.substr(at + from, digits)); };
    t.wYear = number(0, 4);
    t.wMonth = number(5, 2);
    t.wDay = number(8, 2);
    t.wHour = number(11, 2);
    t.wMinute = number(14, 2);
    t.wSecond = number(17, 2);
    t.wMilliseconds = number(20, 3);
    FILETIME file_time;
    SystemTimeToFileTime(&t, &file_time);
    ULONGLONG when = ((ULONGLONG)file_time.dwHighDateTime << 32) | file_time.dwLowDateTime;
    return (when - FakePlatform().utc_at_zero) / 10000;
}

std::string stamp_of(ULONGLONG ms)
{
    ULONGLONG when = FakePlatform().utc_at_zero + ms * 10000;
    FILETIME file_time = {(DWORD)when, (DWORD)(when >> 32)};
    SYSTEMTIME t;
    FileTimeToSystemTime(&file_time, &t);
    return fmt("%04u-%02u-%02uT%02u:%02u:%02u.%03u+00:00 ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
               t.wMilliseconds);
}

// A file's text with its stamps taken out, and where they stood.
struct Unstamped {
    std::string text;
    std::vector<size_t> stamps; // a position twice for two stamps in a row
    ULONGLONG first_ms = 0;     // the first stamp's time (0: none)
};

Unstamped unstamp(const std::string &bytes)
{
    Unstamped file;
    for (size_t at = 0; at < bytes.size();) {
        if (is_stamp(bytes, at)) {
            if (file.stamps.empty())
                file.first_ms = stamp_ms(bytes, at);
            file.stamps.push_back(file.text.size());
            at += stamp_length;
        } else {
            file.text += bytes[at++];
        }
    }
    return file;
}

// The text as the log writes it with stamps: one at each line's start.
std::string stamped(const std::string &text, ULONGLONG ms)
{
    std::string out;
    bool begins = true;
    for (char c : text) {
        if (begins)
            out += stamp_of(ms);
        out += c;
        begins = c == '\n';
    }
    return out;
}

// --- a run against the fake

// What the schedule left, for the checker.
struct Outcome {
    std::map<std::string, std::string> files; // the log's directory at the end, every reader gone
    std::string output;                       // what the log is to hold: the earlier run's, then each run's output
    std::vector<size_t> run_starts;           // where in `output` each run's output begins
    size_t leftover_end = 0;
    std::vector<std::string> removed; // the bytes of archives that others deleted or moved away
    // Where others moved files of the log out of its names: such a file is
    // the mover's, its bytes taken as the log leaves it (the host's handle
    // follows it), into `removed` at the schedule's end.
    std::vector<std::string> moved_away;
    std::vector<std::string> pruned;  // the bytes of archives the log let go with a newer one kept
    ULONGLONG counted = 0;            // the loss the events counted, over all runs
    bool rotation_failure_reported = false; // event 7
    // The system refused some means of a rotation at some step: a reader
    // holding an archive without sharing delete, a delete left pending on
    // an archive, a view or a lock of the live log, a full disk, a failed
    // call.
    bool refused = false;
    bool held_at_end = false; // a reader held back one of the log's files when a run ended
    bool settled = false;     // then a short run followed, once the readers had let go
    std::vector<std::string> broken; // promises broken during a run
    // At each run's end: LogBegun, and the live log's first stamp (ms of
    // the fake's clock; 0: none).
    struct Begun {
        ULONGLONG begun_ms, first_line_ms;
    };
    std::vector<Begun> begun;
};

// The errors that the pump's calls fail with when a schedule makes them
// fail; any other call fails as refused.
DWORD injected_error(const std::string &name)
{
    static const std::map<std::string, DWORD> errors = {
        {"ReadFile", ERROR_IO_DEVICE},        {"WriteFile", ERROR_IO_DEVICE},
        {"SetFilePointerEx", ERROR_IO_DEVICE}, {"SetEndOfFile", ERROR_IO_DEVICE},
        {"GetFileSizeEx", ERROR_IO_DEVICE},   {"FindFirstFileA", ERROR_IO_DEVICE},
        {"FindNextFileA", ERROR_IO_DEVICE},   {"CreateFileA", ERROR_SHARING_VIOLATION},
        {"PeekNamedPipe", ERROR_INVALID_HANDLE}, {"GetFullPathNameA", ERROR_FILENAME_EXCED_RANGE},
        {"MultiByteToWideChar", ERROR_NO_UNICODE_TRANSLATION},
        {"SystemTimeToTzSpecificLocalTime", ERROR_INVALID_PARAMETER},
        {"FileTimeToSystemTime", ERROR_INVALID_PARAMETER},
    };
    auto found = errors.find(name);
    return found != errors.end() ? found->second : ERROR_ACCESS_DENIED;
}

// One run of the host: the schedule's steps while the program runs, then
// its end or a stop and the drain, then the process's end.
class Runner {
public:
    Runner(const Schedule &schedule, Random &random, Outcome &outcome, std::map<std::string, std::string> &disk,
           std::map<std::string, std::map<std::string, std::string>> &registry,
           std::map<std::string, std::map<std::string, DWORD>> &types, ULONGLONG &now_ms)
        : schedule_(schedule), random_(random), outcome_(outcome)
    {
        platform_.disk = disk;
        platform_.registry = registry;
        platform_.registry_types = types;
        platform_.now_ms = now_ms;
        platform_.deletes = schedule.deletes;
        configure();
        run_ = nullptr;
        disk_ = &disk;
        registry_ = &registry;
        types_ = &types;
        now_ = &now_ms;
    }

    void run(const Run &run)
    {
        run_ = &run;
        platform_.step_threads = true;
        platform_.pipe_open = true;
        platform_.inject = [this](const std::string &name) -> DWORD {
            if (platform_.running_thread == nullptr || run_->settles || schedule_.failure_permille == 0 ||
                name == "ReportEventA" ||
                random_.below(1000) >= schedule_.failure_permille)
                return 0;
            // Listed among the calls, not made one, as `gone` is.
            if (getenv("KESTRUN_SIM_TRACE") != nullptr)
                platform_.calls.push_back(
                    {"injected", fmt("%s fails %lu", name.c_str(), injected_error(name)), platform_.now_ms});
            return injected_error(name);
        };
        // An archive renamed aside (to go by another name) is still the
        // archive it was.
        platform_.on_moved = [this](const std::string &from, const std::string &to) {
            auto alias = archive_aliases_.find(from);
            std::string was = alias != archive_aliases_.end() ? alias->second : from;
            if (alias != archive_aliases_.end())
                archive_aliases_.erase(alias);
            if (!is_archive(to) && is_archive(was))
                archive_aliases_[to] = was;
            if (is_dated_archive(to))
                newest_dated_ = std::max(newest_dated_, to);
        };
        platform_.on_gone = [this](const std::string &name, const std::string &bytes, FakePlatform::Gone how,
                                   bool by_other) { gone(name, bytes, how, by_other); };
        platform_.on_wait_multiple = [this](DWORD, const HANDLE *) { return while_the_program_runs(); };
        platform_.on_thread_wait = [this](DWORD ms) { pump((int)(ms / 10 * run_->drain_speed)); };
        char name[] = "svc";
        LPSTR argv[] = {name};
        host_service_main(1, argv);
        after_the_final_report();
    }

private:
    FakePlatform platform_;
    const Schedule &schedule_;
    Random &random_;
    Outcome &outcome_;
    const Run *run_;
    std::map<std::string, std::string> *disk_;
    std::map<std::string, std::map<std::string, std::string>> *registry_;
    std::map<std::string, std::map<std::string, DWORD>> *types_;
    ULONGLONG *now_;
    // Another process at work on a file, for its number of the pump's calls.
    struct Activity {
        Other other;
        std::string name;
        HANDLE handle = INVALID_HANDLE_VALUE;
        int left;
    };
    std::vector<Activity> others_;
    int moved_ = 0;
    // Once the program's tree has ended nobody deletes or renames the
    // log's files any more: what goes after the log has finished with them
    // goes by its owner's wish.
    bool tree_ended_ = false;
    std::map<std::string, std::string> archive_aliases_; // a name an archive was renamed to -> its archive name
    std::string newest_dated_; // the newest dated archive made: those before it may be pruned

    void set(const std::string &name, DWORD type, const std::string &bytes)
    {
        platform_.registry[settings_key][name] = bytes;
        platform_.registry_types[settings_key][name] = type;
    }

    void set_dword(const std::string &name, DWORD value) { set(name, REG_DWORD, std::string((const char *)&value, 4)); }

    void configure()
    {
        strcpy(hosted_service_name, "svc");
        const Limits &limits = schedule_.limits;
        set("Command", REG_SZ, std::string("prog") + '\0');
        set("WorkDir", REG_SZ, std::string("\0", 1));
        set("LogFile", REG_SZ, log_path + '\0');
        if (limits.max_bytes != 0)
            set_dword("LogMaxBytes", limits.max_bytes);
        set_dword("LogKeep", limits.keep);
        if (limits.rotate_seconds != 0)
            set_dword("LogRotateSeconds", limits.rotate_seconds);
        if (limits.timestamps)
            set_dword("LogTimestamps", 1);
        if (limits.dated)
            set("LogArchiveNames", REG_SZ, std::string("dated") + '\0');
    }

    DWORD while_the_program_runs()
    {
        for (const Step &step : run_->steps) {
            if (getenv("KESTRUN_SIM_TRACE") != nullptr && step.kind != Step::act)
                platform_.record("step", fmt("kind %d, %zu bytes, %d calls, %llu ms", (int)step.kind,
                                             step.bytes.size(), step.calls, step.ms));
            switch (step.kind) {
            case Step::write:
                platform_.pipe_chunks.push_back(step.bytes);
                break;
            case Step::pump:
                pump(step.calls);
                break;
            case Step::pause:
                platform_.now_ms += step.ms;
                break;
            case Step::act:
                begin(step.other);
                break;
            case Step::disk_fills:
                platform_.disk_full = true;
                outcome_.refused = true;
                break;
            case Step::disk_empties:
                platform_.disk_full = false;
                break;
            }
        }
        // The program's tree ends: its ends of the pipe close, but for one
        // that a process outside it may hold on.
        platform_.pipe_open = run_->writer_lingers;
        tree_ended_ = true;
        if (!run_->stopped)
            return WAIT_OBJECT_0 + 1;
        host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        return WAIT_OBJECT_0;
    }

    // The pump's thread makes up to `calls` calls, the others acting
    // between any two; not while it waits on an empty pipe.
    void pump(int calls)
    {
        for (int i = 0; i < calls && !platform_.thread_ended(); ++i) {
            if (platform_.pipe_waiting && platform_.pipe_chunks.empty() && platform_.pipe_open)
                return;
            platform_.run_thread_until({"*"});
            if (!platform_.thread_ended()) // as the pump ends, the others stand as they were
                tick();
        }
    }

    std::string target_name(Target target)
    {
        std::vector<std::string> archives;
        for (const std::string &name : log_files_oldest_first(platform_.disk))
            if (name != log_path && name != numbered_name(0))
                archives.push_back(name);
        switch (target) {
        case Target::live:
            return log_path;
        case Target::copy:
            return log_path + ".~";
        case Target::waiting:
            return numbered_name(0);
        case Target::archive:
            return archives.empty() ? "" : archives[random_.below(archives.size())];
        case Target::oldest_archive:
            return archives.empty() ? "" : archives.front();
        }
        return "";
    }

    // An archive that goes is gone by the hand of others, or pruned by
    // the log: replaced by a newer one, or deleted while a newer one stays
    // (a dated one: once a newer one was made); anything else that goes is
    // a loss.
    void gone(const std::string &file, const std::string &bytes, FakePlatform::Gone how, bool by_other)
    {
        auto alias = archive_aliases_.find(file);
        const std::string name = alias != archive_aliases_.end() ? alias->second : file;
        if (alias != archive_aliases_.end())
            archive_aliases_.erase(alias);
        // Listed among the calls, not made one: a stepped pump must not
        // stop here, or the trace would replay another schedule.
        if (getenv("KESTRUN_SIM_TRACE") != nullptr)
            platform_.calls.push_back({"gone", fmt("%s as %s, %zu bytes, %s%s", file.c_str(), name.c_str(), bytes.size(),
                                         how == FakePlatform::Gone::replaced ? "replaced"
                                         : how == FakePlatform::Gone::emptied ? "emptied"
                                                                              : "deleted",
                                         by_other ? " by another" : ""),
                                       platform_.now_ms});
        if (!is_archive(name))
            return;
        if (by_other)
            outcome_.removed.push_back(bytes);
        else if (how == FakePlatform::Gone::replaced || beyond_keep(name) ||
                 (is_dated_archive(name) ? name < newest_dated_ : newer_archive_kept(name)))
            outcome_.pruned.push_back(bytes);
    }

    // A numbered archive above LogKeep (left from a larger one) is the
    // log's to delete, whatever became of those below it.
    bool beyond_keep(const std::string &name)
    {
        return is_numbered_archive(name) && std::stoul(name.substr(log_path.size() + 1)) > schedule_.limits.keep;
    }

    bool newer_archive_kept(const std::string &name)
    {
        for (const auto &[other, bytes] : platform_.disk) {
            if (is_dated_archive(name) ? is_dated_archive(other) && other > name
                                       : is_numbered_archive(other) &&
                                             std::stoul(other.substr(log_path.size() + 1)) <
                                                 std::stoul(name.substr(log_path.size() + 1)))
                return true;
        }
        return false;
    }

    // What others delete of an archive or move away of the log's files is
    // gone by their hand; one deleted while held keeps its name, pending,
    // until it is let go.
    void removing(const std::string &name, DWORD error, const std::string &moved_to)
    {
        auto moved_before = std::find(outcome_.moved_away.begin(), outcome_.moved_away.end(), name);
        if (error == 0 && !moved_to.empty() && moved_before != outcome_.moved_away.end())
            *moved_before = moved_to; // moved on again
        else if (error == 0 && !moved_to.empty() && (is_archive(name) || name.rfind(log_path, 0) == 0))
            outcome_.moved_away.push_back(moved_to);
        if (error == 0 && (is_archive(name) || (name == log_path && read_by_another(name))) &&
            platform_.disk.count(name) != 0 && schedule_.deletes == FakePlatform::Deletes::pending)
            outcome_.refused = true;
    }

    // Whether a reader (not a deleter or renamer) holds the file by that
    // name: a live log deleted then keeps its name taken while the reader
    // holds it, and the system refuses the host every fresh log meanwhile.
    bool read_by_another(const std::string &name)
    {
        for (const Activity &activity : others_)
            if (activity.handle != INVALID_HANDLE_VALUE &&
                (activity.other.deed == Deed::read || activity.other.deed == Deed::spin_read ||
                 activity.other.deed == Deed::map || activity.other.deed == Deed::lock) &&
                platform_.file_paths[(std::uintptr_t)activity.handle] == name)
                return true;
        return false;
    }

    std::string moved_name() { return log_dir + "\\moved-" + std::to_string(++moved_) + ".txt"; }

    void act_once(Activity &activity)
    {
        const std::string &name = activity.name;
        switch (activity.other.deed) {
        case Deed::delete_once:
            removing(name, platform_.other_delete(name), "");
            break;
        case Deed::rename_once: {
            const std::string to = moved_name();
            removing(name, platform_.other_move(name, to), to);
            break;
        }
        default:
            break;
        }
    }

    // Opens the activity's handle; false when the file refuses it.
    bool open(Activity &activity, DWORD access, DWORD share)
    {
        if (platform_.open_reader(activity.name, access, share, &activity.handle) != 0) {
            activity.handle = INVALID_HANDLE_VALUE;
            return false;
        }
        note_refusal(activity);
        return true;
    }

    // Whether a reader keeps one of the log's files (by the name its file
    // has now) from going or moving: it reads or writes without sharing
    // delete, or maps or locks it.
    bool holds_back(const Activity &activity)
    {
        if (activity.handle == INVALID_HANDLE_VALUE)
            return false;
        const std::string &name = platform_.file_paths[(std::uintptr_t)activity.handle];
        const FakePlatform::FileOpen &open = platform_.file_opens[(std::uintptr_t)activity.handle];
        // A file whose delete is pending keeps its name while any handle
        // holds it, whatever that shares: no one can open, rename or
        // replace it until then, so its slot waits for the holder.
        return name.rfind(log_path, 0) == 0 &&
               ((open.share & D) == 0 || activity.other.deed == Deed::map || activity.other.deed == Deed::lock ||
                platform_.delete_pending.count(name) != 0);
    }

    // A reader that reads or writes an archive (by the name its file has
    // now) without sharing delete keeps the archive where it is.
    void note_refusal(const Activity &activity)
    {
        if (activity.handle == INVALID_HANDLE_VALUE)
            return;
        const std::string &name = platform_.file_paths[(std::uintptr_t)activity.handle];
        const FakePlatform::FileOpen &open = platform_.file_opens[(std::uintptr_t)activity.handle];
        if (is_archive(name) && (open.share & D) == 0 && (open.access & (GENERIC_READ | GENERIC_WRITE)) != 0)
            outcome_.refused = true;
    }

    void close(Activity &activity)
    {
        if (activity.handle != INVALID_HANDLE_VALUE)
            platform_.close_reader(activity.handle);
        activity.handle = INVALID_HANDLE_VALUE;
    }

    void begin(const Other &other)
    {
        Activity activity{other, target_name(other.target), INVALID_HANDLE_VALUE, other.calls};
        if (activity.name.empty())
            return;
        if (getenv("KESTRUN_SIM_TRACE") != nullptr)
            platform_.record("other", fmt("deed %d on %s, access 0x%lx, share %lu, for %d calls", (int)other.deed,
                                          activity.name.c_str(), other.access, other.share, other.calls));
        switch (other.deed) {
        case Deed::read:
            open(activity, other.access, other.share);
            break;
        case Deed::map:
            if (open(activity, GENERIC_READ, other.share | R | W)) {
                platform_.map_view(activity.handle);
                outcome_.refused = true;
            }
            break;
        case Deed::lock:
            if (open(activity, GENERIC_READ | GENERIC_WRITE, R | W | D) &&
                platform_.lock_range(activity.handle, other.lock_offset, other.lock_length, other.exclusive) == 0)
                outcome_.refused = true;
            break;
        case Deed::delete_by_handle:
        case Deed::rename_by_handle:
        case Deed::delete_loop:
        case Deed::rename_loop:
            open(activity, DELETE, R | W | D);
            break;
        default:
            act_once(activity);
        }
        others_.push_back(activity);
    }

    // Between two calls of the pump: spinning readers and loops act again,
    // and those whose time is up let go.
    void tick()
    {
        for (Activity &activity : others_) {
            --activity.left;
            if (activity.other.deed == Deed::spin_read) {
                // A poller: it opens the file as soon as it can, reads a
                // moment, lets go, and opens it again.
                if (activity.handle != INVALID_HANDLE_VALUE && random_.below(activity.other.hold) == 0)
                    close(activity);
                else if (activity.handle == INVALID_HANDLE_VALUE)
                    open(activity, activity.other.access, activity.other.share);
            } else if ((activity.other.deed == Deed::delete_loop || activity.other.deed == Deed::rename_loop) &&
                       !tree_ended_) {
                // A tight loop of the system's own two steps: the open with
                // delete access at one call of the pump, the delete or
                // rename through it at the next.
                if (activity.handle == INVALID_HANDLE_VALUE) {
                    open(activity, DELETE, R | W | D);
                } else {
                    act_by_handle(activity);
                    close(activity);
                }
            }
            note_refusal(activity);
            if (activity.left <= 0)
                end(activity);
        }
        others_.erase(std::remove_if(others_.begin(), others_.end(), [](const Activity &a) { return a.left <= 0; }),
                      others_.end());
    }

    void end(Activity &activity)
    {
        activity.left = 0;
        if (tree_ended_) {
            close(activity);
            return;
        }
        if (activity.other.deed == Deed::delete_by_handle || activity.other.deed == Deed::rename_by_handle)
            act_by_handle(activity);
        close(activity);
    }

    // The delete or rename through the activity's handle (opened with
    // delete access), of whatever the file's name is now.
    void act_by_handle(Activity &activity)
    {
        if (activity.handle == INVALID_HANDLE_VALUE)
            return;
        std::string name = platform_.file_paths[(std::uintptr_t)activity.handle];
        bool deletes = activity.other.deed == Deed::delete_by_handle || activity.other.deed == Deed::delete_loop;
        const std::string to = deletes ? "" : moved_name();
        DWORD error = deletes ? platform_.other_delete_by(activity.handle) : platform_.other_rename_by(activity.handle, to);
        removing(name, error, to);
    }

    void after_the_final_report()
    {
        if (getenv("KESTRUN_SIM_TRACE") != nullptr)
            for (const FakeCall &call : platform_.calls)
                printf("%llu %s(%s)\n", call.at, call.name.c_str(), call.args.c_str());
        // The process may live on a moment after its final report: a pump
        // still at work gets to finish, the lingering writer gone.
        if (!platform_.thread_ended() && run_->process_lingers) {
            platform_.pipe_open = false;
            pump(200000);
            if (!platform_.thread_ended())
                outcome_.broken.push_back("the pump's thread never ends");
        }
        if (platform_.thread_ended()) {
            // Every handle closed: a pump that ended left none open.
            for (const auto &[handle, kind] : platform_.open_handles)
                if (kind.rfind("file:", 0) == 0 || kind.rfind("pipe", 0) == 0 || kind == "search")
                    outcome_.broken.push_back("the log left its handle open on " + kind);
        }
        for (Activity &activity : others_) {
            if (holds_back(activity))
                outcome_.held_at_end = true;
            end(activity);
        }
        others_.clear();
        // The process ends: its handles close, whatever the pump was doing.
        for (const auto &[handle, kind] : std::map<std::uintptr_t, std::string>(platform_.open_handles))
            platform_.let_go(handle);
        platform_.open_handles.clear();
        count_events();
        note_begun();
        *disk_ = platform_.disk;
        *registry_ = platform_.registry;
        *types_ = platform_.registry_types;
        *now_ = platform_.now_ms + 1000;
        if (platform_.disk_full)
            outcome_.refused = true;
    }

    void note_begun()
    {
        const std::string &begun = platform_.registry[settings_key]["LogBegun"];
        auto live = platform_.disk.find(log_path);
        if (begun.size() != 8 || live == platform_.disk.end() || !schedule_.limits.timestamps)
            return;
        ULONGLONG filetime;
        memcpy(&filetime, begun.data(), 8);
        outcome_.begun.push_back({(filetime - platform_.utc_at_zero) / 10000, unstamp(live->second).first_ms});
    }

    // Events 9 and 10 carry the run's whole loss so far: it never shrinks,
    // and the last is the run's.
    void count_events()
    {
        ULONGLONG total = 0;
        for (const auto &event : platform_.events) {
            if (event.id == MSG_ROTATION_FAILED)
                outcome_.rotation_failure_reported = true;
            if ((event.id != MSG_LOG_WRITE_FAILED && event.id != MSG_LOG_WRITE_RECOVERED) || event.strings.size() < 3)
                continue;
            ULONGLONG count = std::stoull(event.strings[2]);
            if (count < total)
                outcome_.broken.push_back(fmt("event %lu counts %llu bytes lost after an event that counted %llu",
                                              event.id & 0xffff, count, total));
            total = count;
        }
        outcome_.counted += total;
    }
};

// The earlier run's files, as the log left them, stamped when the log is.
void place_leftovers(const Schedule &schedule, std::map<std::string, std::string> &disk,
                     std::map<std::string, std::map<std::string, std::string>> &registry,
                     std::map<std::string, std::map<std::string, DWORD>> &types)
{
    for (size_t i = 0; i < schedule.leftovers.size(); ++i) {
        const Leftover &file = schedule.leftovers[i];
        disk[file.name] = schedule.limits.timestamps ? stamped(file.text, leftover_begun_ms(i) + 1) : file.text;
    }
    if (!schedule.leftovers.empty() && schedule.leftover_begun_kept) {
        ULONGLONG begun =
            FakePlatform().utc_at_zero + leftover_begun_ms(schedule.leftovers.size() - 1) * 10000;
        registry[settings_key]["LogBegun"] = std::string((const char *)&begun, 8);
        types[settings_key]["LogBegun"] = REG_QWORD;
    }
}

Outcome run_schedule(const Schedule &schedule)
{
    Outcome outcome;
    Random random{schedule.seed ^ 0x5eed};
    std::map<std::string, std::string> disk;
    std::map<std::string, std::map<std::string, std::string>> registry;
    std::map<std::string, std::map<std::string, DWORD>> types;
    ULONGLONG now_ms = start_ms;
    place_leftovers(schedule, disk, registry, types);
    for (const Leftover &file : schedule.leftovers)
        outcome.output += file.text;
    outcome.leftover_end = outcome.output.size();
    if (schedule.failure_permille != 0)
        outcome.refused = true;
    for (const Run &run : schedule.runs) {
        outcome.run_starts.push_back(outcome.output.size());
        outcome.output += run.output;
        Runner runner(schedule, random, outcome, disk, registry, types, now_ms);
        runner.run(run);
    }
    // Readers that held a file of the log as the last run ended have let
    // go since: the next start settles what they held back (a new archive
    // waiting in <log>.0, a spare whose name stayed taken), which a short
    // run, in which nothing fails, shows.
    if (outcome.held_at_end || disk.count(log_path + ".~~") != 0) {
        Run next{};
        next.output = "# the next start, once every reader has let go\n"; // no byte the output has
        Step write;
        write.bytes = next.output;
        next.steps.push_back(write);
        next.drain_speed = 60;
        next.process_lingers = true;
        next.settles = true;
        outcome.held_at_end = false;
        outcome.settled = true;
        outcome.run_starts.push_back(outcome.output.size());
        outcome.output += next.output;
        Runner runner(schedule, random, outcome, disk, registry, types, now_ms);
        runner.run(next);
    }
    for (const auto &[name, bytes] : disk)
        if (name.rfind(log_dir + "\\", 0) == 0)
            outcome.files[name] = bytes;
    for (const std::string &name : outcome.moved_away)
        if (disk.count(name) != 0)
            outcome.removed.push_back(disk[name]);
    return outcome;
}

std::string printable(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes)
        text += c >= ' ' && c < 0x7f && c != '\\' ? std::string(1, (char)c) : fmt("\\x%02x", c);
    return text;
}

// --- the promises

// Where a run of a file's bytes came from in the output.
struct Piece {
    size_t at;     // in the file's unstamped text
    size_t from;   // in the output
    size_t length;
};

// Places `text` in `output` from `*cursor` on, run by run; false with the
// reason when some of it comes before the cursor (doubled, or out of
// order) or is not the output's at all.
bool place(const std::string &output, const std::string &text, size_t *cursor, std::vector<Piece> *pieces,
           std::string *why)
{
    const size_t probe = 16;
    for (size_t at = 0; at < text.size();) {
        size_t same = 0;
        while (at + same < text.size() && *cursor + same < output.size() && text[at + same] == output[*cursor + same])
            ++same;
        if (same > 0 && (same >= probe || at + same == text.size())) {
            pieces->push_back({at, *cursor, same});
            at += same;
            *cursor += same;
            continue;
        }
        std::string needle = text.substr(at, probe);
        size_t found = output.find(needle, *cursor);
        if (found == std::string::npos) {
            // A piece shorter than the probe, spliced to what follows it:
            // the longest start of it that comes later.
            size_t length = needle.size() - 1;
            for (; length >= 6 && found == std::string::npos; --length)
                found = output.find(text.substr(at, length), *cursor);
            if (found != std::string::npos) {
                pieces->push_back({at, found, length + 1});
                at += length + 1;
                *cursor = found + length + 1;
                continue;
            }
        }
        // A piece shorter than that at the cursor, a gap after it (a write
        // refused inside a line, counted): the rest comes later.
        if (found == std::string::npos && same > 0 &&
            output.find(text.substr(at + same, probe), *cursor + same) != std::string::npos) {
            pieces->push_back({at, *cursor, same});
            at += same;
            *cursor += same;
            continue;
        }
        // One shorter still between two gaps (a short write that got
        // through between refused ones): its bytes where they first stand
        // after the cursor (as a short piece at a file's end is placed),
        // or at a file's start, where nothing bounds them before, where
        // they last stand before the bytes that follow it; the shortest
        // such piece, as a longer one would take the next piece's first
        // bytes.
        size_t between = 0;
        for (size_t length = 1; found == std::string::npos && between == 0 && length <= 5 && at + length < text.size();
             ++length) {
            size_t next = output.find(text.substr(at + length, probe), *cursor + length);
            size_t short_at = next == std::string::npos ? next
                              : at == 0             ? output.rfind(text.substr(at, length), next - length)
                                                    : output.find(text.substr(at, length), *cursor);
            if (short_at != std::string::npos && short_at + length <= next) {
                pieces->push_back({at, short_at, length});
                *cursor = short_at + length;
                between = length;
            }
        }
        if (between > 0) {
            at += between;
            continue;
        }
        if (found == std::string::npos) {
            size_t earlier = output.find(needle);
            *why = earlier != std::string::npos
                       ? fmt("byte %zu holds the output's byte %zu again, after its byte %zu", at, earlier, *cursor)
                       : fmt("byte %zu holds bytes that are nowhere in the output in that order (pieces spliced "
                             "together, or bytes never written)",
                             at);
            return false;
        }
        *cursor = found; // a gap: what lies between is missing
    }
    return true;
}

struct PlacedFile {
    std::string name;
    size_t size; // as the file holds it, stamps and all
    Unstamped unstamped;
    std::vector<Piece> pieces;
};

size_t character_length(const std::string &output, size_t at)
{
    unsigned char c = (unsigned char)output[at];
    if (c == '\r' && at + 1 < output.size() && output[at + 1] == '\n')
        return 2; // CRLF goes whole, as one
    return c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
}

bool begins_line(const Outcome &outcome, size_t at)
{
    return at == 0 || outcome.output[at - 1] == '\n' ||
           std::find(outcome.run_starts.begin(), outcome.run_starts.end(), at) != outcome.run_starts.end();
}

// What the promises are held to: the schedule, what it left, and its kept
// files placed in the output, oldest first. Each promise is one function
// below, which adds what it finds broken.
struct Left {
    const Schedule &schedule;
    const Outcome &outcome;
    std::vector<PlacedFile> files;
};

// No <log>.0 or <log>.~ is left once every reader has gone (that is,
// when none held back a file of the log as the run ended).
void no_copy_left(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    for (const char *suffix : {".0", ".~"})
        if (outcome.files.count(log_path + suffix) != 0 && !outcome.held_at_end)
            broken.push_back(fmt("%s is left after the run", (log_path + suffix).c_str()));
}

// The kept files, oldest first, hold the output in order, nothing twice.
std::vector<PlacedFile> kept_in_order(const Schedule &schedule, const Outcome &outcome,
                                      std::vector<std::string> &broken)
{
    const Limits &limits = schedule.limits;
    const std::string &output = outcome.output;
    std::vector<PlacedFile> files;
    size_t cursor = 0;
    const std::vector<std::string> names = log_files_oldest_first(outcome.files);
    std::vector<Unstamped> texts;
    for (const std::string &name : names)
        texts.push_back(limits.timestamps ? unstamp(outcome.files.at(name)) : Unstamped{outcome.files.at(name), {}, 0});
    for (size_t i = 0; i < names.size(); ++i) {
        PlacedFile file{names[i], outcome.files.at(names[i]).size(), texts[i], {}};
        const std::string &text = file.unstamped.text;
        // A file shorter than the probe that does not go on from the one
        // before stands just before the next one's bytes; the last file,
        // before the output's end: at the last place it fits (a live log
        // emptied in place holds the last bytes written, which may be
        // found much earlier too, a line feed alone, say).
        size_t next = i + 1 == names.size() ? output.size() : std::string::npos;
        for (size_t j = i + 1; j < names.size() && next == std::string::npos; ++j)
            if (texts[j].text.size() >= 16)
                next = output.find(texts[j].text.substr(0, 16), cursor);
        size_t before_next = text.empty() || next == std::string::npos || next < text.size()
                                 ? std::string::npos
                                 : output.rfind(text, next - text.size());
        std::string why;
        if (text.size() < 16 && output.compare(cursor, text.size(), text) != 0 && before_next != std::string::npos &&
            before_next >= cursor) {
            file.pieces.push_back({0, before_next, text.size()});
            cursor = before_next + text.size();
        } else if (!place(output, text, &cursor, &file.pieces, &why)) {
            broken.push_back(names[i] + ": " + why);
        }
        if (getenv("KESTRUN_SIM_VERBOSE") != nullptr)
            for (const Piece &piece : file.pieces)
                printf("%s holds the output's bytes %zu to %zu\n", names[i].c_str(), piece.from,
                       piece.from + piece.length);
        files.push_back(file);
    }
    return files;
}

// Nothing missing but what LogKeep pruned (all before the newest LogKeep
// archives), what others deleted or moved away, and what the events
// counted: the count equals what is missing.
void nothing_missing(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    const std::string &output = left.outcome.output;
    const std::vector<PlacedFile> &files = left.files;
    std::vector<bool> accounted(output.size(), false);
    for (const PlacedFile &file : files)
        for (const Piece &piece : file.pieces)
            std::fill(accounted.begin() + piece.from, accounted.begin() + piece.from + piece.length, true);
    // What went is placed longest first; a short file (a line or two) where
    // none of its bytes is placed yet, as it may stand in many places.
    std::vector<std::string> gone;
    for (const std::string &bytes : outcome.removed)
        gone.push_back(limits.timestamps ? unstamp(bytes).text : bytes);
    for (const std::string &bytes : outcome.pruned)
        gone.push_back(limits.timestamps ? unstamp(bytes).text : bytes);
    std::sort(gone.begin(), gone.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &text : gone) {
        std::vector<Piece> pieces;
        std::string why;
        size_t from = 0;
        if (text.size() >= 16) {
            place(output, text, &from, &pieces, &why);
        } else {
            for (size_t at = output.find(text); at != std::string::npos && pieces.empty(); at = output.find(text, at + 1))
                if (std::none_of(accounted.begin() + at, accounted.begin() + at + text.size(), [](bool b) { return b; }))
                    pieces.push_back({0, at, text.size()});
        }
        for (const Piece &piece : pieces)
            std::fill(accounted.begin() + piece.from, accounted.begin() + piece.from + piece.length, true);
        if (getenv("KESTRUN_SIM_VERBOSE") != nullptr && pieces.empty())
            printf("a file of %zu bytes that went is nowhere in the output: \"%s\"\n", text.size(),
                   printable(text.substr(0, 40)).c_str());
        if (getenv("KESTRUN_SIM_VERBOSE") != nullptr)
            for (const Piece &piece : pieces)
                printf("a file of %zu bytes that went held the output's bytes %zu to %zu\n", text.size(), piece.from,
                       piece.from + piece.length);
    }
    // With LogKeep 0 the live log is emptied in place: what it lost before
    // its last emptying was pruned, whatever the events counted of it (all
    // of it, for all one knows, when the live log is empty).
    size_t emptied_before = 0;
    if (limits.keep == 0)
        emptied_before = !files.empty() && files.back().name == log_path && !files.back().pieces.empty()
                             ? files.back().pieces.front().from
                             : output.size();
    size_t missing = 0, missing_after = 0, first_missing = output.size();
    for (size_t at = 0; at < output.size(); ++at)
        if (!accounted[at]) {
            ++missing;
            missing_after += at >= emptied_before;
            first_missing = std::min(first_missing, at);
        }
    if (getenv("KESTRUN_SIM_VERBOSE") != nullptr && first_missing < output.size())
        for (const auto &[name, bytes] : outcome.files)
            if ((limits.timestamps ? unstamp(bytes).text : bytes).find(output.substr(first_missing, 16)) !=
                std::string::npos)
                printf("the first missing bytes are in %s\n", name.c_str());
    if (getenv("KESTRUN_SIM_VERBOSE") != nullptr && first_missing < output.size())
        printf("the first missing bytes are first at byte %zu of the output\n",
               output.find(output.substr(first_missing, 64)));
    if (limits.keep == 0 ? outcome.counted < missing_after || outcome.counted > missing : missing != outcome.counted)
        broken.push_back(fmt("%zu bytes of the output are missing (the first at byte %zu of %zu, \"%s\"), the "
                             "events counted %llu",
                             limits.keep == 0 ? missing_after : missing, first_missing, output.size(),
                             printable(output.substr(first_missing, 12)).c_str(), outcome.counted));
}

// No file past its limit, but while the system refuses the rotation's
// means, and then with its event; an earlier run's log may be over a
// limit as it found it.
void within_limits(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    const std::vector<PlacedFile> &files = left.files;
    for (const PlacedFile &file : files) {
        if (limits.max_bytes == 0 || file.size <= limits.max_bytes)
            continue;
        bool earlier = std::all_of(file.pieces.begin(), file.pieces.end(),
                                   [&](const Piece &p) { return p.from + p.length <= outcome.leftover_end; });
        if (earlier || (outcome.refused && outcome.rotation_failure_reported))
            continue;
        broken.push_back(fmt("%s holds %zu bytes, past its limit of %lu, %s", file.name.c_str(), file.size,
                             limits.max_bytes,
                             outcome.refused ? "without event 7" : "though nothing refused the rotation"));
    }
}

// Every file begins at a line's start and holds whole lines, but for a
// single line longer than the limit, cut at the last character that
// fits, or a single line that a rotation by age cut, never inside a
// UTF-8 sequence nor between CR and LF.
void whole_lines(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    const std::string &output = left.outcome.output;
    const std::vector<PlacedFile> &files = left.files;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const PlacedFile &file = files[i];
        const PlacedFile &next = files[i + 1];
        if (file.pieces.empty() || next.pieces.empty() || next.pieces.front().at != 0)
            continue;
        size_t cut = next.pieces.front().from;
        if (file.pieces.back().from + file.pieces.back().length != cut || begins_line(outcome, cut))
            continue; // a gap between them, or a cut at a line's end
        unsigned char first = (unsigned char)output[cut];
        if ((first & 0xc0) == 0x80 || (first == '\n' && output[cut - 1] == '\r')) {
            broken.push_back(fmt("%s ends %s (byte %zu of the output)", file.name.c_str(),
                                 first == '\n' ? "between CR and LF" : "inside a UTF-8 character", cut));
            continue;
        }
        bool one_line = file.unstamped.text.find('\n') == std::string::npos;
        bool full = limits.max_bytes != 0 && file.size + character_length(output, cut) > limits.max_bytes;
        // A rotation by age of a log that holds no whole line cuts it where
        // it stands (its character ended first): output without line feeds
        // still rotates by its period. A rotation by size cuts a single
        // line only when it is full, so a short one under a period is
        // taken as cut by age.
        bool by_age = limits.rotate_seconds != 0 && one_line;
        if (!one_line || !(full || by_age))
            broken.push_back(fmt("%s ends inside a line at byte %zu of the output, holding %zu bytes%s",
                                 file.name.c_str(), cut, file.size, one_line ? "" : " and other lines"));
    }
}

// With stamps, every line and the rest of every cut line begins with
// one stamp, and none stands elsewhere (but where a run's output
// begins); a line whose start was lost may lack its stamp.
void one_stamp_a_line(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    const std::vector<PlacedFile> &files = left.files;
    if (limits.timestamps) {
        size_t end_before = 0; // where the piece before ended in the output
        for (const PlacedFile &file : files) {
            const std::string &text = file.unstamped.text;
            std::vector<size_t> wanted, exempt;
            for (const Piece &piece : file.pieces) {
                if (piece.from != end_before)
                    exempt.push_back(piece.at);
                for (size_t at = piece.at; at < piece.at + piece.length; ++at) {
                    size_t from = piece.from + at - piece.at;
                    // After a gap the refused bytes may have held the line
                    // end: the output says where a line begins.
                    if (at == 0 || text[at - 1] == '\n' ||
                        (at == piece.at && piece.from != end_before && begins_line(outcome, from)) ||
                        std::find(outcome.run_starts.begin(), outcome.run_starts.end(), from) !=
                            outcome.run_starts.end())
                        wanted.push_back(at);
                }
                end_before = piece.from + piece.length;
            }
            const std::vector<size_t> &stamps = file.unstamped.stamps;
            for (size_t s = 0; s < stamps.size(); ++s) {
                if (s > 0 && stamps[s] == stamps[s - 1])
                    broken.push_back(fmt("%s: two stamps at byte %zu", file.name.c_str(), stamps[s]));
                else if (stamps[s] < text.size() &&
                         std::find(wanted.begin(), wanted.end(), stamps[s]) == wanted.end())
                    broken.push_back(fmt("%s: a stamp inside a line at byte %zu", file.name.c_str(), stamps[s]));
            }
            for (size_t at : wanted)
                if (std::find(stamps.begin(), stamps.end(), at) == stamps.end() &&
                    std::find(exempt.begin(), exempt.end(), at) == exempt.end())
                    broken.push_back(fmt("%s: the line at byte %zu has no stamp", file.name.c_str(), at));
        }
    }
}

// LogBegun follows the live log: it was begun less than a period
// before its first line (a log begun earlier would have been rotated or
// begun anew by that line), unless the beginning could not be kept.
void begun_follows(const Left &left, std::vector<std::string> &broken)
{
    const Schedule &schedule = left.schedule;
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    if (limits.rotate_seconds != 0 && schedule.failure_permille == 0)
        for (const Outcome::Begun &seen : outcome.begun)
            if (seen.first_line_ms != 0 && seen.begun_ms + limits.rotate_seconds * 1000ull <= seen.first_line_ms)
                broken.push_back(fmt("LogBegun is %llu ms before the live log's first line, its period is %lu s",
                                     seen.first_line_ms - seen.begun_ms, limits.rotate_seconds));
}

// LogKeep archives are kept, once the runs have rotated enough to prune
// what an earlier run left, but while a reader keeps one from going.
void keep_kept(const Left &left, std::vector<std::string> &broken)
{
    const Outcome &outcome = left.outcome;
    const Limits &limits = left.schedule.limits;
    const std::string &output = left.outcome.output;
    const std::vector<PlacedFile> &files = left.files;
    size_t written = output.size() - outcome.leftover_end;
    if (!outcome.refused && limits.max_bytes != 0 && written > 2 * (size_t)limits.max_bytes + 4096) {
        size_t kept = 0;
        for (const PlacedFile &file : files)
            kept += file.name != log_path && file.name != numbered_name(0);
        if (kept > limits.keep)
            broken.push_back(fmt("%zu archives are kept, LogKeep is %lu", kept, limits.keep));
    }
}

std::vector<std::string> broken_promises(const Schedule &schedule, const Outcome &outcome)
{
    std::vector<std::string> broken = outcome.broken;
    Left left{schedule, outcome, kept_in_order(schedule, outcome, broken)};
    for (auto promise : {no_copy_left, nothing_missing, within_limits, whole_lines, one_stamp_a_line, begun_follows,
                         keep_kept})
        promise(left, broken);
    return broken;
}

// --- the seeds

unsigned long long number_from(const char *name, unsigned long long otherwise)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

std::string describe(const Schedule &schedule)
{
    const Limits &l = schedule.limits;
    const char *deletes[] = {"pending", "posix", "wine"};
    size_t bytes = 0;
    for (const Run &run : schedule.runs)
        bytes += run.output.size();
    const char *deeds[] = {"read", "spinning read", "map", "lock", "delete", "delete loop", "rename", "rename loop",
                           "delete by handle", "rename by handle"};
    const char *targets[] = {"the live log", "an archive", "the oldest archive", "<log>.~", "<log>.0"};
    std::string others = "others do anything";
    if (schedule.focused) {
        others = "others only";
        for (const Other &only : schedule.focus)
            others += fmt("%s %s %s (%s) sharing %s%s%s", &only == &schedule.focus[0] ? "" : " and",
                          deeds[(int)only.deed], targets[(int)only.target],
                          only.access == FILE_READ_ATTRIBUTES ? "attributes"
                          : only.access & GENERIC_WRITE       ? "read and write"
                                                              : "read",
                          only.share & R ? "R" : "", only.share & W ? "W" : "", only.share & D ? "D" : "");
    }
    return fmt("LogMaxBytes %lu, LogKeep %lu, LogRotateSeconds %lu%s%s, deletes %s, %s%s, failures %zu/1000, %zu "
               "leftover files, %zu runs of %zu bytes, %s",
               l.max_bytes, l.keep, l.rotate_seconds, l.timestamps ? ", stamped" : "", l.dated ? ", dated" : "",
               deletes[(int)schedule.deletes], others.c_str(), schedule.disk_fills ? ", the disk fills" : "",
               schedule.failure_permille, schedule.leftovers.size(), schedule.runs.size(), bytes,
               schedule.runs.back().stopped ? "stopped" : "ends by itself");
}

// Runs the schedule of one seed and says what it broke, with the command
// that replays it; false when it broke a promise.
bool keeps_the_promises(unsigned long long seed)
{
    Schedule schedule = make_schedule(seed);
    Outcome outcome = run_schedule(schedule);
    std::vector<std::string> broken = broken_promises(schedule, outcome);
    if (getenv("KESTRUN_SIM_VERBOSE") != nullptr)
        for (const auto &[name, bytes] : outcome.files)
            printf("%s: %zu bytes, \"%s\" ... \"%s\"\n", name.c_str(), bytes.size(),
                   printable(bytes.substr(0, 32)).c_str(),
                   printable(bytes.substr(bytes.size() > 32 ? bytes.size() - 32 : 0)).c_str());
    if (broken.empty())
        return true;
    std::string list;
    for (size_t i = 0; i < broken.size() && i < 8; ++i)
        list += "\n  " + broken[i];
    if (broken.size() > 8)
        list += fmt("\n  ... and %zu more", broken.size() - 8);
    ADD_FAILURE() << "seed " << seed << " (" << describe(schedule)
                  << (outcome.settled ? ", a short run after readers let go" : "") << ") broke:" << list
                  << "\n  replay: KESTRUN_SIM_SEED=" << seed
                  << " wine build/kestrun_unit_tests.exe --gtest_filter=LogSimulation.*";
    return false;
}

TEST(LogSimulation, EveryScheduleKeepsTheLogsPromises)
{
    unsigned long long first = number_from("KESTRUN_SIM_FIRST", 1);
    unsigned long long count = number_from("KESTRUN_SIM_SCHEDULES", fixed_schedules);
    if (getenv("KESTRUN_SIM_SEED") != nullptr) {
        first = number_from("KESTRUN_SIM_SEED", 1);
        count = 1;
    }
    size_t failed = 0;
    for (unsigned long long seed = first; seed < first + count; ++seed)
        failed += keeps_the_promises(seed) ? 0 : 1;
    printf("%llu schedules from seed %llu, %zu failed\n", count, first, failed);
}

// The schedules that once broke a promise, each replayed on every run: a
// fault they found that comes back fails here at once.
TEST(LogSimulationSeeds, EachScheduleThatFoundAFaultKeepsThePromises)
{
    const struct {
        unsigned long long seed;
        const char *found;
    } found[] = {
        {765, "a mapped live log copied over its own start"},
        {989, "a mapped live log copied over its own start"},
        {350, "a mapped live log emptied in place at LogKeep 0"},
        {311, "a mapped live log renamed, its archive ending inside a line"},
        {45, "a long line cut inside a UTF-8 character"},
        {77, "a stamped long line cut inside a UTF-8 character"},
        {580, "two stamps after a stamped leftover"},
        {1547, "two stamps after a stamped leftover"},
        {4068, "a drain that stopped a copy, the rest written past the limit"},
        {12826, "LogBegun left behind by an empty log's restarted period"},
        {1237, "LogBegun left behind by an empty log's restarted period"},
        {64, "the pump taken at rest leaving its handles open"},
        {617, "a drain's loss counted by whole reads"},
        {1721, "a spare parked under a pending delete, deleted unread"},
        {14481, "a tight delete loop under Wine's deletes"},
        {9982, "a tight delete loop under Wine's deletes"},
        {6840, "a tight delete loop under Wine's deletes"},
        {4809, "a shipper on the oldest archive stopping the shift"},
        {3, "a reader of the copy stopping every rotation"},
        {26, "dated archives kept at LogKeep 0"},
        {19, "a line cut between CR and LF"},
        {2783, "a line cut between CR and LF"},
        {9, "no fresh log after a rename, the archive growing without its event"},
        {13, "no fresh log after a rename, the archive growing without its event"},
        {9732, "reads counted whole after a drain gave up"},
        {58, "output left in the spare after the run"},
        {1063, "a copy whose live log could not be cut deleted by its old name, its bytes kept twice"},
        {10710, "a copy whose live log could not be cut deleted by its old name, its bytes kept twice"},
        {5139, "a write after a failed seek made over the log's own bytes"},
        {814, "a failed read of the pipe ending the pump, the unguarded log deleted uncounted"},
        {6155, "what a deleted live log held lost at its close under a full disk, uncounted"},
        {13214, "what a deleted live log held lost at its close under a full disk, uncounted"},
        {1887, "a log gone from its name, its bytes after the cut miscounted"},
        {8614, "a log gone from its name, its bytes after the cut miscounted"},
        {5267, "an archive made while the program was quiet left waiting in <log>.0"},
        {12759, "an archive made while the program was quiet left waiting in <log>.0"},
        {9608, "<log>.0 left at the run's end"},
        {644, "<log>.0 left at the run's end"},
        {4638, "a fresh log opened late, its archive ending inside a line"},
        {405, "a fresh log opened late, its archive ending inside a line"},
        {4944, "the archive written while no fresh log opened rotated as the live log"},
        {4520, "a tail over 64 KiB left in its archive, which ended inside a line"},
        {13660, "a line's rest parked in the spare without its stamp"},
        {2907, "a line's rest parked in the spare without its stamp"},
        {9737, "the run's end kept from a log a delete loop may have met, under Wine's deletes"},
        {11029, "the rest of a cut line taken from the archive without its stamp"},
        {844, "a mapped live log renamed whole, its archive ending inside a line over 64 KiB"},
        {12248, "a mapped live log renamed whole, its archive ending inside a line over 64 KiB"},
        {11475, "a log renamed back at the run's end under a full disk, taken by Wine's delete"},
        {6470, "a log renamed back at the run's end under a full disk, taken by Wine's delete"},
    };
    for (const auto &one : found)
        EXPECT_TRUE(keeps_the_promises(one.seed)) << "seed " << one.seed << " found " << one.found;
}

} // namespace
