// The limited log: the child writes into a pipe, and a thread of the host
// appends what arrives to the log file, rotating it before a write would
// pass the size limit, or at the first write once the log is as old as its
// period. The host never lets go of the live log to rotate it: its handle
// shares delete, so the log is renamed while open, and when a reader holds
// it without sharing delete, the host copies it into the archive and
// empties it through its own handle instead. Its archives are numbered
// (<log>.1 the newest), or dated: named by when each was begun, so that a
// rotation is one rename and the oldest are those that go.
#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "host/host.h"
#include "log/log_stamp.h"
#include "messages.h"
#include "settings/settings.h"


namespace {

// When the current log was begun (a FILETIME, REG_QWORD), kept in the
// settings key across runs. The file's own creation time cannot serve, as
// not every file system keeps a creation time that is set.
const char log_begun_value[] = "LogBegun";

// What the pump works on; the thread owns the pipe's read end and the log
// file from its start to its end.
struct log_pump_state {
    char path[260];
    // Where the log's file name begins in `path`, and its extension (the
    // last dot of the file name; its end when there is none).
    size_t name_at;
    size_t extension_at;
    ULONGLONG max_bytes; // 0: no limit by size
    DWORD keep;
    bool timestamps;
    bool dated;
    ULONGLONG begun; // the live log's beginning, a FILETIME (UTC)
    ULONGLONG named; // the time of the last dated name taken (0: none yet)
    ULONGLONG period_ms; // 0: no rotation by age
    // The tick count at which the current log's period began; for a log
    // begun in an earlier run it may lie before the tick count's zero
    // (modulo 2^64, which the difference with a later count undoes).
    ULONGLONG period_start;
    HANDLE pipe;
    HANDLE file; // the live log, or while `renamed_only` the file it was
    // A second handle on the live log that does not share delete, so that
    // nobody deletes or renames it while it is written (the pump's own
    // handle must share delete, to rename it at a rotation, which lets go
    // of the guard first). INVALID_HANDLE_VALUE when there is none.
    HANDLE guard;
    // The log was renamed aside but no fresh one could be opened yet: the
    // pump writes on in the renamed file and tries again at each write.
    bool renamed_only;
    // Readers that share read only held the log all through the start's
    // wait: the program runs all the same, its output held in the pipe, and
    // the pump opens the log at its first write. `open_error` is the last
    // open's error, for what had to be dropped meanwhile.
    bool open_pending;
    DWORD open_error;
    ULONGLONG pending_since; // the tick count at which the start gave up waiting
    ULONGLONG size;     // of the file written
    ULONGLONG limit_at; // the size at which the next write rotates it
    // The step and the system's error of the last failed rotation.
    const char *failed_step;
    DWORD failed_error;
    // The first failed rotation of a run is reported, and then the first
    // that succeeds again; the same for writes, which count what they drop.
    bool rotation_failure_reported;
    bool rotation_recovery_reported;
    bool write_failing;
    bool write_recovery_reported;
    ULONGLONG dropped; // by all failed writes of the run
    ULONGLONG dropped_reported; // of those, what an event has counted
    const char *drop_step;      // and the step and error of the last drop
    DWORD drop_error;
};

log_pump_state pump;
// What the pump has done: bytes written and rotations made. The host's
// thread reads it while it waits for the drain, to tell a pump that is
// still busy from one that waits on a pipe that some process still holds.
volatile ULONGLONG pump_progress;
// Bytes read from the pipe, and of those the ones the log has taken in
// (written, or dropped for a full disk): the drain waits until what had
// reached the pipe when the program's tree ended is taken in.
volatile ULONGLONG pump_read;
volatile ULONGLONG pump_taken;
// Large, so that a program's big writes cross in few transfers. The read
// buffer lives on the thread's stack, which is made big enough for it and
// for the copy's buffer and the stamped log's gathering (host/log_stamp.cpp).
const DWORD pipe_buffer_bytes = 1 << 20;
const DWORD read_buffer_bytes = 256 * 1024;
const DWORD copy_buffer_bytes = 64 * 1024;
const SIZE_T thread_stack_bytes = 1 << 20;
const DWORD log_open_retry_ms = 10;
const DWORD log_open_wait_ms = 2000;

bool seek(HANDLE file, DWORD method)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return sys.SetFilePointerEx(file, zero, NULL, method) != 0;
}

// Read and write access, so that the log can be copied and emptied in
// place; delete sharing, so that it can be renamed while open. Readers may
// share it for reading; the pump is its only writer, and keeps the file's
// position at its end. `created` tells a new file from one that was there.
HANDLE open_log_file(const char *path, bool *created)
{
    HANDLE file = sys.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    *created = sys.GetLastError() != ERROR_ALREADY_EXISTS;
    if (!seek(file, FILE_END)) {
        sys.CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// A guard on the live log: it reads, and shares reading and writing but not
// deletion, so that nobody deletes or renames the log while it is held.
HANDLE open_guard(const char *path, DWORD disposition)
{
    return sys.CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition,
                           FILE_ATTRIBUTE_NORMAL, NULL);
}

// Guards the live log; without a guard the log is only open to more.
void guard_live_log(void)
{
    if (pump.guard == INVALID_HANDLE_VALUE)
        pump.guard = open_guard(pump.path, OPEN_EXISTING);
}

void unguard_live_log(void)
{
    if (pump.guard != INVALID_HANDLE_VALUE)
        sys.CloseHandle(pump.guard);
    pump.guard = INVALID_HANDLE_VALUE;
}

ULONGLONG file_size(HANDLE file)
{
    LARGE_INTEGER size;
    if (!sys.GetFileSizeEx(file, &size))
        return 0;
    return (ULONGLONG)size.QuadPart;
}

// "<log>.<n>"; <log>.0 holds a new archive until it can become <log>.1.
void archive_name(char *name, size_t capacity, DWORD n)
{
    snprintf(name, capacity, "%s.%lu", pump.path, (unsigned long)n);
}

bool archive_exists(DWORD n)
{
    char name[272];
    archive_name(name, sizeof name, n);
    return sys.GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

// The size at which a log that holds `size` bytes now is next rotated; it
// saturates rather than wrap.
ULONGLONG size_limit_after(ULONGLONG size)
{
    if (pump.max_bytes == 0 || size > ~0ull - pump.max_bytes)
        return ~0ull;
    return size + pump.max_bytes;
}

bool step_failed(const char *step)
{
    pump.failed_step = step;
    pump.failed_error = sys.GetLastError();
    return false;
}

ULONGLONG wall_clock(void)
{
    FILETIME now;
    sys.GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// The live log begins now: its period and its dated name, here and in the
// runs after this one. A beginning that cannot be kept only costs a later
// run its count, and names the log by that run's start. A log begun within
// the millisecond of its predecessor's name, or before it (rotations in a
// burst, a clock set back), begins a millisecond after it, so that its own
// name comes later than every name before.
void mark_log_begun(void)
{
    pump.period_start = sys.GetTickCount64();
    pump.begun = wall_clock();
    if (pump.begun < pump.named + 10000)
        pump.begun = pump.named + 10000;
    if (pump.period_ms != 0 || pump.dated)
        write_service_value(hosted_service_name, log_begun_value, REG_QWORD, &pump.begun, sizeof pump.begun);
}

// A log begun in an earlier run goes on with the period and the name it
// began with then. A log whose beginning is not known (from before this was
// kept, or a time of another type or after now) counts from the start of
// this run, which is kept as its beginning, so that the runs after this one
// go on from there.
void resume_log_period(void)
{
    pump.period_start = sys.GetTickCount64();
    if (pump.period_ms == 0 && !pump.dated)
        return;
    ULONGLONG now = wall_clock();
    ULONGLONG begun = 0;
    DWORD type = 0, size = 0;
    if (read_service_value(hosted_service_name, log_begun_value, &begun, sizeof begun, &type, &size) != 0 ||
        type != REG_QWORD || size != sizeof begun || begun > now) {
        mark_log_begun();
        return;
    }
    pump.begun = begun;
    pump.period_start -= (now - begun) / 10000; // 100 ns units
}

// Opens the live log with its guard taken first, by the open that may create
// the file, so that the log is not open to a delete or a rename for a moment
// (the guard shares writing, which the pump's open then takes). Without a
// guard the log is opened all the same. A reader that shares the log for
// reading only (`type`) keeps the pump from opening it while it reads: with
// `wait_for_readers`, the pump tries again for a while, the guard held all
// along, as waiting on a reader is work in hand: a stop's drain, which gives
// up on a pump that stands still, waits on.
HANDLE open_live_log(const char *path, bool *created, bool wait_for_readers)
{
    HANDLE guard = INVALID_HANDLE_VALUE;
    bool guard_created = false;
    for (DWORD waited = 0;; waited += log_open_retry_ms) {
        if (guard == INVALID_HANDLE_VALUE) {
            guard = open_guard(path, OPEN_ALWAYS);
            guard_created = guard != INVALID_HANDLE_VALUE && sys.GetLastError() != ERROR_ALREADY_EXISTS;
        }
        // A guard refused for sharing means that somebody deletes or renames
        // the file this moment: the log is not opened without it then.
        DWORD error = 0;
        if (guard != INVALID_HANDLE_VALUE || (error = sys.GetLastError()) != ERROR_SHARING_VIOLATION) {
            HANDLE file = open_log_file(path, created);
            if (file != INVALID_HANDLE_VALUE) {
                *created = *created || guard_created;
                pump.guard = guard;
                return file;
            }
            error = sys.GetLastError();
        }
        if (!wait_for_readers || error != ERROR_SHARING_VIOLATION || waited >= log_open_wait_ms) {
            if (guard != INVALID_HANDLE_VALUE)
                sys.CloseHandle(guard);
            sys.SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        pump_progress = pump_progress + 1;
        sys.Sleep(log_open_retry_ms);
    }
}

// After the live log was renamed aside: the fresh log is opened, and only
// then is the renamed one let go. When it cannot be opened, writing goes on
// in the renamed file and a later write tries again.
void open_fresh_log(bool wait_for_readers)
{
    bool created = false;
    HANDLE fresh = open_live_log(pump.path, &created, wait_for_readers);
    if (fresh == INVALID_HANDLE_VALUE)
        return;
    sys.CloseHandle(pump.file);
    pump.file = fresh;
    pump.renamed_only = false;
    pump.size = file_size(fresh);
    mark_log_begun();
}

// Empties the live log through the host's own handle (a reader that shares
// delete keeps the file it reads; a deleted log would go with its handle).
bool empty_live_log(void)
{
    if (!seek(pump.file, FILE_BEGIN) || !sys.SetEndOfFile(pump.file)) {
        step_failed("SetEndOfFile");
        seek(pump.file, FILE_END);
        return false;
    }
    pump.size = 0;
    mark_log_begun();
    return true;
}

// For a log that a reader holds without sharing delete: what it holds is
// copied into `archive` (made new), and then it is emptied. The pump is the
// file's only writer, so nothing comes in between. A copy that cannot be
// finished, or whose log cannot be emptied, is removed again.
bool copy_and_empty_live_log(const char *archive)
{
    HANDLE copy = sys.CreateFileA(archive, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  NULL);
    if (copy == INVALID_HANDLE_VALUE)
        return step_failed("CreateFile");
    char buffer[copy_buffer_bytes];
    bool copied = seek(pump.file, FILE_BEGIN) || step_failed("SetFilePointerEx");
    while (copied) {
        DWORD got = 0, written = 0;
        if (!sys.ReadFile(pump.file, buffer, sizeof buffer, &got, NULL))
            copied = step_failed("ReadFile");
        else if (got == 0)
            break;
        else if (!sys.WriteFile(copy, buffer, got, &written, NULL) || written != got) {
            if (written != got && sys.GetLastError() == 0)
                sys.SetLastError(ERROR_DISK_FULL); // a short write: the disk took no more
            copied = step_failed("WriteFile");
        }
    }
    sys.CloseHandle(copy);
    if (copied && empty_live_log())
        return true;
    sys.DeleteFileA(archive);
    seek(pump.file, FILE_END);
    return false;
}

// The live log's content becomes the new archive `archive`: the open file
// is renamed, or, when a reader refuses that, copied and emptied.
bool stage_live_log(const char *archive)
{
    unguard_live_log();
    if (sys.MoveFileExA(pump.path, archive, 0)) {
        pump.renamed_only = true;
        open_fresh_log(true);
        return true;
    }
    bool copied = copy_and_empty_live_log(archive);
    guard_live_log();
    if (pump.guard == INVALID_HANDLE_VALUE && sys.GetFileAttributesA(pump.path) == INVALID_FILE_ATTRIBUTES) {
        // The live log went in the moment it was unguarded (an operator's
        // delete or rename just then): what it held is in the archive, and
        // the output goes on in a fresh live log, not in a file nobody finds.
        pump.renamed_only = true;
        open_fresh_log(true);
    }
    return copied;
}

// <log>.0 becomes <log>.1. The archives below the first free name move up
// by one, each into a free name; only when every name is taken does the
// oldest give way. The first move that fails ends it, the archives still
// in their order, and <log>.0 waits for the next rotation.
bool settle_new_archive(void)
{
    DWORD top = 1;
    while (top <= pump.keep && archive_exists(top))
        ++top;
    bool full = top > pump.keep;
    if (full)
        top = pump.keep;
    char from[272];
    char to[272];
    for (DWORD n = top; n >= 1; --n) {
        archive_name(from, sizeof from, n - 1);
        archive_name(to, sizeof to, n);
        if (!sys.MoveFileExA(from, to, full && n == pump.keep ? MOVEFILE_REPLACE_EXISTING : 0))
            return step_failed("MoveFileEx");
    }
    return true;
}

// A dated archive's time: ".YYYYMMDD-HHMMSS.mmm", fixed in width so that
// the names sort by it; 'd' stands for a digit.
const char dated_shape[] = ".dddddddd-dddddd.ddd";
const size_t dated_length = sizeof dated_shape - 1;

// "<stem>.YYYYMMDD-HHMMSS.mmm<extension>" with the local time of `when`
// (a FILETIME, UTC), as the zone's rules have it on that day.
bool dated_name(char *name, ULONGLONG when)
{
    FILETIME universal = {(DWORD)when, (DWORD)(when >> 32)};
    SYSTEMTIME utc, local;
    if (!sys.FileTimeToSystemTime(&universal, &utc) || !sys.SystemTimeToTzSpecificLocalTime(NULL, &utc, &local))
        return step_failed("SystemTimeToTzSpecificLocalTime");
    snprintf(name, sizeof pump.path, "%.*s.%04u%02u%02u-%02u%02u%02u.%03u%s", (int)pump.extension_at, pump.path,
             local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds,
             pump.path + pump.extension_at);
    return true;
}

// The dated name of the live log's beginning, or of the first millisecond
// after it whose name is free: names stay unique and in order.
bool free_dated_name(char *name)
{
    for (pump.named = pump.begun;; pump.named += 10000) {
        if (!dated_name(name, pump.named))
            return false;
        if (sys.GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES)
            return true;
    }
}

// The time in a file name of the directory when it is exactly a dated
// archive's name of this log (its stem, a time of the fixed shape, its
// extension); NULL for any other file.
const char *dated_time_of(const char *file)
{
    const char *stem = pump.path + pump.name_at;
    size_t stem_length = pump.extension_at - pump.name_at;
    const char *extension = pump.path + pump.extension_at;
    if (strlen(file) != stem_length + dated_length + strlen(extension) || memcmp(file, stem, stem_length) != 0 ||
        strcmp(file + stem_length + dated_length, extension) != 0)
        return NULL;
    const char *time = file + stem_length;
    for (size_t i = 0; i < dated_length; ++i)
        if (dated_shape[i] == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != dated_shape[i])
            return NULL;
    return time;
}

void delete_dated_archive(const char *time)
{
    char name[sizeof pump.path];
    snprintf(name, sizeof name, "%.*s%.*s%s", (int)pump.extension_at, pump.path, (int)dated_length, time,
             pump.path + pump.extension_at);
    sys.DeleteFileA(name);
}

// Keeps the newest LogKeep dated archives by name, `made` (the one just
// made) always among them, and deletes the older ones of this log. One
// that cannot be deleted (a reader holds it) stays until a later rotation.
void prune_dated_archives(const char *made)
{
    char pattern[sizeof pump.path + 1];
    snprintf(pattern, sizeof pattern, "%.*s*", (int)pump.extension_at, pump.path);
    WIN32_FIND_DATAA found;
    HANDLE search = sys.FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    // The newest others seen so far, at most LogKeep - 1, oldest first.
    char newest[log_keep_limit][dated_length];
    DWORD count = 0;
    const DWORD room = pump.keep - 1;
    const char *made_time = made + pump.extension_at;
    do {
        const char *time = dated_time_of(found.cFileName);
        if (time == NULL || memcmp(time, made_time, dated_length) == 0)
            continue;
        if (count == room) {
            if (room == 0 || memcmp(time, newest[0], dated_length) < 0) {
                delete_dated_archive(time);
                continue;
            }
            delete_dated_archive(newest[0]);
            memmove(newest[0], newest[1], --count * dated_length);
        }
        DWORD at = count;
        for (; at > 0 && memcmp(time, newest[at - 1], dated_length) < 0; --at)
            memcpy(newest[at], newest[at - 1], dated_length);
        memcpy(newest[at], time, dated_length);
        ++count;
    } while (sys.FindNextFileA(search, &found));
    sys.FindClose(search);
}

// One rotation: the log's content becomes <log>.1, the older archives move
// up and only the oldest may go; or nothing that is archived changes, and
// the log keeps growing. A dated archive takes its name once; then the
// oldest beyond LogKeep go. With LogKeep 0 the log is emptied in place.
bool rotate_log(void)
{
    char archive[sizeof pump.path + 12];
    if (pump.keep == 0)
        return empty_live_log();
    if (pump.dated) {
        if (!free_dated_name(archive) || !stage_live_log(archive))
            return false;
        prune_dated_archives(archive);
        return true;
    }
    // A new archive that an earlier rotation left in <log>.0 (an archive
    // was held open then) takes its place first.
    if (archive_exists(0) && !settle_new_archive())
        return false;
    archive_name(archive, sizeof archive, 0);
    if (!stage_live_log(archive))
        return false;
    settle_new_archive();
    return true;
}

// Rotates, by size or by age. A rotation that fails is reported once and
// tried again at the next limit (by size) or a period later (by age); the
// other bound stays where it was.
void rotate(bool by_size)
{
    pump_progress = pump_progress + 1;
    if (rotate_log()) {
        pump.limit_at = size_limit_after(0);
        if (pump.rotation_failure_reported && !pump.rotation_recovery_reported) {
            pump.rotation_recovery_reported = true;
            report_event(MSG_ROTATION_RECOVERED, pump.path);
        }
        return;
    }
    if (!pump.rotation_failure_reported) {
        pump.rotation_failure_reported = true;
        report_system_error(MSG_ROTATION_FAILED, pump.path, pump.failed_step, pump.failed_error);
    }
    if (by_size)
        pump.limit_at = size_limit_after(pump.size);
    else
        pump.period_start = sys.GetTickCount64();
}

// A count in decimal, without the 64-bit formats that msvcrt lacks.
void format_count(char *text, ULONGLONG count)
{
    char digits[24];
    int length = 0;
    do {
        digits[length++] = (char)('0' + count % 10);
        count /= 10;
    } while (count > 0);
    while (length > 0)
        *text++ = digits[--length];
    *text = '\0';
}

// Output that no file takes: the first such loss of a run is reported
// with its cause.
void drop_output(DWORD length, const char *step, DWORD error)
{
    if (pump.dropped == 0) {
        char count[24];
        format_count(count, length);
        report_system_error(MSG_LOG_WRITE_FAILED, pump.path, step, error, count);
        pump.dropped_reported = length;
    }
    pump.dropped += length;
    pump.drop_step = step;
    pump.drop_error = error;
    pump.write_failing = true;
}

// At the pump's end: what was dropped after the events that counted it (a
// run that ends while its log still cannot be written) is reported once
// more, with the run's whole loss.
void report_whole_loss(void)
{
    if (pump.dropped <= pump.dropped_reported)
        return;
    char count[24];
    format_count(count, pump.dropped);
    report_system_error(MSG_LOG_WRITE_FAILED, pump.path, pump.drop_step, pump.drop_error, count);
    pump.dropped_reported = pump.dropped;
}

// The live log, just opened, takes up where it stands: a new one begins its
// period now, one from an earlier run goes on with its own, and one left
// over the limit goes aside before anything is added.
void begin_live_log(bool created)
{
    pump.size = file_size(pump.file);
    if (created)
        mark_log_begun();
    else
        resume_log_period();
    if (pump.size > pump.limit_at)
        rotate(true);
}

// Whether the pump may go on holding its output back for a reader: not once
// the program would have to wait for it (the pipe is half full), nor once a
// stop is under way (its whole time is announced, and covered at a reboot),
// nor for longer in all than a drain waits for a pump that moves. A pipe that
// can no longer be looked at has lost its writers: nobody waits on it.
bool may_hold_output(ULONGLONG since)
{
    DWORD held = 0;
    // `run.stopping` is set once by the stop, under the report lock; a read
    // that misses it by a moment only holds the output 10 ms longer.
    return !run.stopping && sys.GetTickCount64() - since < log_drain_cap_ms &&
           (!sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held < pipe_buffer_bytes / 2);
}

// Opens the log that readers kept from the start. It is tried again every
// 10 ms for as long as the output may wait (the pipe less than half full,
// and a minute in all since the start gave up), and otherwise once for each
// piece, so that the program never waits for a reader.
bool open_pending_log(void)
{
    for (;;) {
        bool created = false;
        pump.file = open_live_log(pump.path, &created, false);
        if (pump.file != INVALID_HANDLE_VALUE) {
            pump.open_pending = false;
            begin_live_log(created);
            return true;
        }
        pump.open_error = sys.GetLastError();
        if (pump.open_error != ERROR_SHARING_VIOLATION || !may_hold_output(pump.pending_since))
            return false;
        pump_progress = pump_progress + 1; // still moving, for a stop's drain
        sys.Sleep(log_open_retry_ms);
    }
}

// What cannot be written (a full disk) is dropped, the pipe still drained:
// the first such loss of a run is reported, and the first write that
// succeeds after it, with all that was dropped until then.
void write_all(const char *data, DWORD length)
{
    char count[24];
    while (length > 0) {
        DWORD written = 0;
        if (!sys.WriteFile(pump.file, data, length, &written, NULL) || written == 0) {
            drop_output(length, "WriteFile", sys.GetLastError());
            return;
        }
        pump.size += written;
        pump_progress = pump_progress + written;
        data += written;
        length -= written;
    }
    if (pump.write_failing && !pump.write_recovery_reported) {
        pump.write_recovery_reported = true;
        format_count(count, pump.dropped);
        report_event(MSG_LOG_WRITE_RECOVERED, pump.path, count);
        pump.dropped_reported = pump.dropped;
    }
    pump.write_failing = false;
}

// Fills the log up to the limit, rotates it, and goes on in the fresh
// one: each archive holds exactly the limit, and together with the live
// log they hold what the program wrote, byte for byte.
void append_to_log(const char *data, DWORD length)
{
    if (pump.open_pending && !open_pending_log()) {
        drop_output(length, "CreateFile", pump.open_error);
        return;
    }
    if (pump.renamed_only)
        open_fresh_log(false);
    if (pump.renamed_only) {
        write_all(data, length); // no rotation until a fresh log is open
        return;
    }
    ULONGLONG now = pump.period_ms != 0 ? sys.GetTickCount64() : 0;
    if (pump.period_ms != 0 && now - pump.period_start >= pump.period_ms) {
        // Only a write begins a new log: one that got nothing in its
        // period is kept, and its period begins now.
        if (pump.size > 0)
            rotate(false);
        else
            pump.period_start = now;
    }
    while (length > 0 && !pump.renamed_only) {
        if (pump.size >= pump.limit_at)
            rotate(true);
        ULONGLONG room = pump.limit_at > pump.size ? pump.limit_at - pump.size : length;
        DWORD piece = room < length ? (DWORD)room : length;
        write_all(data, piece);
        data += piece;
        length -= piece;
    }
    if (length > 0)
        write_all(data, length);
}

DWORD WINAPI log_pump_main(LPVOID parameter)
{
    (void)parameter;
    char buffer[read_buffer_bytes];
    bool line_begins = true;
    for (;;) {
        DWORD got = 0;
        // Ends when the last writer of the pipe has gone (the child's whole
        // tree), after everything it wrote has been read.
        if (!sys.ReadFile(pump.pipe, buffer, sizeof buffer, &got, NULL) || got == 0)
            break;
        pump_read = pump_read + got;
        if (pump.timestamps)
            stamp_log_lines(buffer, got, &line_begins, append_to_log);
        else
            append_to_log(buffer, got);
        pump_taken = pump_taken + got;
    }
    report_whole_loss();
    // The pipe's read end stays open for the drain's look at it; the drain
    // closes it once this thread has ended.
    unguard_live_log();
    if (pump.file != INVALID_HANDLE_VALUE) // none while its open is pending
        sys.CloseHandle(pump.file);
    pump.file = INVALID_HANDLE_VALUE;
    return 0;
}

} // namespace

HANDLE start_log_pump(const char *path, const log_limits *limits)
{
    memset(&pump, 0, sizeof pump);
    pump_read = 0;
    pump_taken = 0;
    pump.guard = INVALID_HANDLE_VALUE;
    snprintf(pump.path, sizeof pump.path, "%s", path);
    pump.max_bytes = limits->max_bytes;
    pump.keep = limits->keep;
    pump.timestamps = limits->timestamps;
    pump.dated = limits->dated;
    // The file name is what follows the last separator; its extension
    // begins at its last dot.
    for (const char *at = pump.path; (at = find_ansi_character(at, "\\/")) != NULL;)
        pump.name_at = (size_t)(++at - pump.path);
    pump.extension_at = strlen(pump.path);
    for (const char *at = pump.path + pump.name_at; (at = find_ansi_character(at, ".")) != NULL; ++at)
        pump.extension_at = (size_t)(at - pump.path);
    pump.period_ms = (ULONGLONG)limits->rotate_seconds * 1000;
    pump.limit_at = size_limit_after(0);
    bool created = false;
    pump.file = open_live_log(path, &created, true);
    if (pump.file != INVALID_HANDLE_VALUE)
        begin_live_log(created);
    else if (sys.GetLastError() == ERROR_SHARING_VIOLATION) {
        pump.open_pending = true;
        pump.pending_since = sys.GetTickCount64();
    }
    else
        return INVALID_HANDLE_VALUE;

    // Only the write end is inherited, so that the pipe ends when the
    // child's tree has closed it.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE read_end = NULL;
    HANDLE write_end = NULL;
    if (!sys.CreatePipe(&read_end, &write_end, &inheritable, pipe_buffer_bytes)) {
        unguard_live_log();
        if (pump.file != INVALID_HANDLE_VALUE) // none while its open is pending
            sys.CloseHandle(pump.file);
        pump.file = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    pump.pipe = read_end;
    if (sys.SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0))
        run.log_thread = sys.CreateThread(NULL, thread_stack_bytes, log_pump_main, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                      NULL);
    if (run.log_thread == NULL) {
        sys.CloseHandle(write_end);
        sys.CloseHandle(read_end);
        unguard_live_log();
        if (pump.file != INVALID_HANDLE_VALUE) // none while its open is pending
            sys.CloseHandle(pump.file);
        pump.pipe = NULL;
        pump.file = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    return write_end;
}

void finish_log_pump(DWORD (*slice)(ULONGLONG wanted_ms))
{
    if (run.log_thread == NULL)
        return;
    // What had reached the pipe by now, the program's tree having ended, is
    // what the log must take in. A writer that outlives the tree (a process
    // that left the job) may hold the pipe and go on writing for ever: what
    // it writes from now on is not waited for, and the thread ends with the
    // process. A pump that is still busy with the backlog (a flood that
    // filled the pipe, many rotations) is waited for as long as it keeps
    // moving, within the cap.
    ULONGLONG target = pump_read;
    DWORD held = 0;
    if (sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL))
        target += held;
    ULONGLONG begin = sys.GetTickCount64();
    ULONGLONG moved_at = begin;
    ULONGLONG seen = pump_progress;
    bool ended = false;
    for (;;) {
        ULONGLONG now = sys.GetTickCount64();
        ULONGLONG end = moved_at + log_drain_wait_ms;
        if (end > begin + log_drain_cap_ms)
            end = begin + log_drain_cap_ms;
        if (now >= end)
            break;
        DWORD wait = slice != NULL ? slice(end - now) : (DWORD)(end - now);
        if (sys.WaitForSingleObject(run.log_thread, wait) != WAIT_TIMEOUT) {
            ended = true;
            break;
        }
        if (pump_taken >= target)
            break;
        if (pump_progress != seen) {
            seen = pump_progress;
            moved_at = sys.GetTickCount64();
        }
    }
    if (ended) {
        sys.CloseHandle(pump.pipe);
        pump.pipe = NULL;
    }
    sys.CloseHandle(run.log_thread);
    run.log_thread = NULL;
}
