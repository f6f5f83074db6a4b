// Rotation. The host never lets go of the live log to rotate it: the log
// is renamed while open, and when a reader holds it without sharing
// delete, its whole lines are copied into the archive under a temporary
// name, the copy renamed into place when whole, and the live log then
// keeps only its unended last line. Archives are numbered (<log>.1 the
// newest), or dated: named by when each was begun, so that a rotation is
// one rename and the oldest are those that go.
#include "log/log_rotate.h"

#include <stdio.h>
#include <string.h>

#include "log/log_file.h"

namespace {

struct rotation_state {
    char path[260];
    // Where the log's file name begins in `path`, and its extension (the
    // last dot of the file name; its end when there is none).
    size_t name_at;
    size_t extension_at;
    DWORD keep;
    bool dated;
    ULONGLONG begun; // the live log's beginning, a FILETIME (UTC)
    ULONGLONG named; // the time of the last dated name taken (0: none yet)
    ULONGLONG period_ms; // 0: no rotation by age
    // The tick count at which the current log's period began; for a log
    // begun in an earlier run it may lie before the tick count's zero
    // (modulo 2^64, which the difference with a later count undoes).
    ULONGLONG period_start;
    // How many fresh live logs had opened when the log's beginning was last
    // marked: one that the pump opens later begins then (follow_fresh_log).
    unsigned fresh_seen;
    // Two facts of their own, not cases of one state: whether a new
    // archive waits in <log>.0 for a reader of an older one, and whether
    // the archives beyond LogKeep (left from a larger one) are gone; until
    // then each rotation deletes those it can.
    bool new_archive_waits;
    bool beyond_keep_pruned;
    const char *failed_step;
    DWORD failed_error;
    // Told of each archive moved, so that a long chain of renames counts
    // as the pump moving for a stop's drain.
    void (*moved)(void);
    // Keeps the log's beginning across runs (LogBegun): the file's own
    // creation time cannot serve, as not every file system keeps one.
    const log_host *host;
};

rotation_state rotation;

bool step_failed(const char *step)
{
    rotation.failed_step = step;
    rotation.failed_error = sys.GetLastError();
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
    rotation.fresh_seen = live_fresh_opens();
    rotation.period_start = sys.GetTickCount64();
    rotation.begun = wall_clock();
    if (rotation.begun < rotation.named + 10000)
        rotation.begun = rotation.named + 10000;
    if (rotation.period_ms != 0 || rotation.dated)
        rotation.host->write_begun(rotation.begun);
}

// A fresh live log that opened outside a rotation (the pump's, once the
// log went from its name, or after a rotation that could open none)
// begins when it is first written.
void follow_fresh_log(void)
{
    if (live_fresh_opens() != rotation.fresh_seen)
        mark_log_begun();
}

// A log begun in an earlier run goes on with the period and the name it
// began with then. A log whose beginning is not known (from before this was
// kept, or a time of another type or after now) counts from the start of
// this run, which is kept as its beginning, so that the runs after this one
// go on from there.
void resume_log_period(void)
{
    rotation.period_start = sys.GetTickCount64();
    if (rotation.period_ms == 0 && !rotation.dated)
        return;
    ULONGLONG now = wall_clock();
    ULONGLONG begun = 0;
    if (!rotation.host->read_begun(&begun) || begun > now) {
        mark_log_begun();
        return;
    }
    rotation.begun = begun;
    rotation.period_start -= (now - begun) / 10000; // 100 ns units
}

// Where a copy of the live log is made until it is whole, "<log>.~", and
// where the oldest archive goes aside to be deleted.
void copy_name(char *name, size_t capacity)
{
    snprintf(name, capacity, "%s.~", rotation.path);
}

// "<log>.<n>"; <log>.0 holds a new archive until it can become <log>.1.
void archive_name(char *name, size_t capacity, DWORD n)
{
    snprintf(name, capacity, "%s.%lu", rotation.path, (unsigned long)n);
}

// A name is free only when the system finds nothing by it: a look it
// refuses otherwise (access denied for a delete still pending) leaves the
// name taken.
bool archive_exists(DWORD n)
{
    char name[272];
    archive_name(name, sizeof name, n);
    return sys.GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES || sys.GetLastError() != ERROR_FILE_NOT_FOUND;
}


// For a log that a reader holds without sharing delete: its first `cut`
// bytes are copied under the copy's name, which becomes `archive` once
// whole; then the live log keeps only the rest. The copy is renamed and,
// when it cannot be
// finished or the live log cannot be cut (a reader mapped it), deleted
// through its own handle, which may delete and shares only reading: a
// reader gets in only by sharing delete too, and none can keep it from
// either, nor make it outlive the run.
bool copy_live_log(const char *archive, ULONGLONG cut)
{
    char copy_path[272];
    copy_name(copy_path, sizeof copy_path);
    HANDLE copy = sys.CreateFileA(copy_path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
    if (copy == INVALID_HANDLE_VALUE)
        return step_failed("CreateFile");
    bool renamed = false;
    bool made = (live_copy_to(copy, cut) && (renamed = rename_open_file(copy, archive)) && live_keep_tail(cut, copy)) ||
                step_failed(live_failed_step());
    bool left = !made && !delete_open_file(copy);
    sys.CloseHandle(copy);
    if (left) // by the name it has now: an archive left whole would double the log's bytes
        sys.DeleteFileA(renamed ? archive : copy_path);
    return made;
}

// The live log's bytes up to `cut` become the new archive `archive`: the
// open file is renamed and a fresh log takes the rest, or, when a reader
// refuses the rename, they are copied.
bool stage_live_log(const char *archive, ULONGLONG cut)
{
    // The last line not yet ended waits in memory while the log, cut
    // before it, is renamed: a log that cannot be cut (a reader mapped it)
    // is neither renamed nor copied, and grows. A longer one is renamed
    // with the log, and goes from it to the fresh log through the file
    // (one that cannot be cut takes its name back and grows); a copy
    // keeps it.
    ULONGLONG line_cut = cut;
    if (live_size() - cut > live_tail_room)
        cut = live_size();
    if (!live_lift_tail(cut))
        return step_failed(live_failed_step());
    live_unguard();
    // The copy is made with the guard held again where it can be had, so
    // that the log cannot go from its name in the middle of it.
    bool guarded = false;
    if (live_rename_soon(archive, &guarded)) {
        bool opened = live_open_fresh(line_cut) || step_failed(live_failed_step());
        live_put_tail();
        return opened || live_renamed(); // or writing goes on in the archive
    }
    live_put_tail();
    bool copied = copy_live_log(archive, cut);
    if (!guarded && !live_guard() && live_lost_name()) {
        // The live log went in the moment it was unguarded (an operator's
        // delete or rename just then): what it held is in the archive, and
        // the output goes on in a fresh live log, not in a file nobody finds.
        // What the file still holds (a last line not yet ended) goes on there.
        live_set_gone();
        live_open_fresh(0);
    }
    return copied;
}

// The oldest archive, which another holds while sharing delete (a log
// shipper), goes so that its name is free: the system refuses to replace
// such a file but lets it be renamed, so it is renamed aside and deleted
// there, to go as the reader lets go. Aside is the first name above
// LogKeep that it can take (one whose delete is still pending cannot be),
// or the copy's; failing those it is deleted where it is (at once with
// POSIX semantics).
bool drop_held_archive(const char *oldest)
{
    char aside[272];
    for (DWORD n = rotation.keep + 1; n <= log_keep_limit + 1; ++n) {
        if (n > log_keep_limit)
            copy_name(aside, sizeof aside);
        else
            archive_name(aside, sizeof aside, n);
        if (sys.MoveFileExA(oldest, aside, n > log_keep_limit ? MOVEFILE_REPLACE_EXISTING : 0)) {
            sys.DeleteFileA(aside);
            return true;
        }
    }
    return sys.DeleteFileA(oldest) != 0;
}

// <log>.0 becomes <log>.1. The archives below the first free name move up
// by one, each into a free name; only when every name is taken does the
// oldest give way. The first move that fails ends it, the archives still
// in their order, and <log>.0 waits.
bool settle_new_archive(void)
{
    // A waiting archive that someone deleted leaves nothing to settle;
    // waiting on for it would stop every later rotation.
    if (!archive_exists(0))
        return true;
    DWORD top = 1;
    while (top <= rotation.keep && archive_exists(top))
        ++top;
    bool full = top > rotation.keep;
    if (full)
        top = rotation.keep;
    char from[272];
    char to[272];
    for (DWORD n = top; n >= 1; --n) {
        archive_name(from, sizeof from, n - 1);
        archive_name(to, sizeof to, n);
        bool replaces = full && n == rotation.keep;
        // A name that only looked taken has nothing to move up.
        if (!sys.MoveFileExA(from, to, replaces ? MOVEFILE_REPLACE_EXISTING : 0) &&
            sys.GetLastError() != ERROR_FILE_NOT_FOUND &&
            !(replaces && sys.GetLastError() == ERROR_ACCESS_DENIED && drop_held_archive(to) &&
              sys.MoveFileExA(from, to, 0)))
            return step_failed("MoveFileEx");
        rotation.moved();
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
    snprintf(name, sizeof rotation.path, "%.*s.%04u%02u%02u-%02u%02u%02u.%03u%s", (int)rotation.extension_at,
             rotation.path, local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
             local.wMilliseconds, rotation.path + rotation.extension_at);
    return true;
}

// The dated name of the live log's beginning, or of the first millisecond
// after it whose name is free: names stay unique and in order.
bool free_dated_name(char *name)
{
    for (rotation.named = rotation.begun;; rotation.named += 10000) {
        if (!dated_name(name, rotation.named))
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
    const char *stem = rotation.path + rotation.name_at;
    size_t stem_length = rotation.extension_at - rotation.name_at;
    const char *extension = rotation.path + rotation.extension_at;
    if (strlen(file) != stem_length + dated_length + strlen(extension) || memcmp(file, stem, stem_length) != 0 ||
        strcmp(file + stem_length + dated_length, extension) != 0)
        return NULL;
    const char *time = file + stem_length;
    for (size_t i = 0; i < dated_length; ++i)
        if (dated_shape[i] == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != dated_shape[i])
            return NULL;
    return time;
}

bool delete_dated_archive(const char *time)
{
    char name[sizeof rotation.path];
    snprintf(name, sizeof name, "%.*s%.*s%s", (int)rotation.extension_at, rotation.path, (int)dated_length, time,
             rotation.path + rotation.extension_at);
    return sys.DeleteFileA(name) != 0;
}

// Keeps the newest LogKeep dated archives by name, `made` (the one just
// made, NULL with LogKeep 0) always among them, and deletes the older ones
// of this log. One that cannot be deleted (a reader holds it) stays until
// a later rotation; true when none stayed.
bool prune_dated_archives(const char *made)
{
    char pattern[sizeof rotation.path + 1];
    snprintf(pattern, sizeof pattern, "%.*s*", (int)rotation.extension_at, rotation.path);
    WIN32_FIND_DATAA found;
    HANDLE search = sys.FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    // The newest others seen so far, at most LogKeep - 1, oldest first.
    char newest[log_keep_limit][dated_length];
    DWORD count = 0;
    const DWORD room = rotation.keep > 0 ? rotation.keep - 1 : 0;
    bool all = true;
    do {
        const char *time = dated_time_of(found.cFileName);
        if (time == NULL || (made != NULL && memcmp(time, made + rotation.extension_at, dated_length) == 0))
            continue;
        if (count == room) {
            if (room == 0 || memcmp(time, newest[0], dated_length) < 0) {
                all = delete_dated_archive(time) && all;
                continue;
            }
            all = delete_dated_archive(newest[0]) && all;
            memmove(newest[0], newest[1], --count * dated_length);
        }
        DWORD at = count;
        for (; at > 0 && memcmp(time, newest[at - 1], dated_length) < 0; --at)
            memcpy(newest[at], newest[at - 1], dated_length);
        memcpy(newest[at], time, dated_length);
        ++count;
    } while (sys.FindNextFileA(search, &found));
    sys.FindClose(search);
    return all;
}

// Archives beyond LogKeep (left from a larger LogKeep) go: numbered ones
// up to the most that are ever kept, and dated ones with LogKeep 0 (each
// rotation prunes them otherwise). One that a reader holds stays until a
// later rotation tries again.
void prune_beyond_keep(void)
{
    if (rotation.beyond_keep_pruned || (rotation.dated && rotation.keep > 0))
        return;
    if (rotation.dated) {
        rotation.beyond_keep_pruned = prune_dated_archives(NULL);
        return;
    }
    bool all = true;
    char name[272];
    for (DWORD n = rotation.keep + 1; n <= log_keep_limit; ++n) {
        archive_name(name, sizeof name, n);
        if (sys.GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES && !sys.DeleteFileA(name))
            all = false;
    }
    rotation.beyond_keep_pruned = all;
}

} // namespace

void rotation_reset(const char *path, const log_limits *limits, const log_host *host, void (*moved)(void))
{
    memset(&rotation, 0, sizeof rotation);
    rotation.moved = moved;
    rotation.host = host;
    snprintf(rotation.path, sizeof rotation.path, "%s", path);
    rotation.keep = limits->keep;
    rotation.dated = limits->dated;
    rotation.period_ms = (ULONGLONG)limits->rotate_seconds * 1000;
    // The file name is what follows the last separator; its extension
    // begins at its last dot.
    for (const char *at = rotation.path; (at = find_ansi_character(at, "\\/")) != NULL;)
        rotation.name_at = (size_t)(++at - rotation.path);
    rotation.extension_at = strlen(rotation.path);
    for (const char *at = rotation.path + rotation.name_at; (at = find_ansi_character(at, ".")) != NULL; ++at)
        rotation.extension_at = (size_t)(at - rotation.path);
}

void rotation_remove_leftover(void)
{
    char copy_path[272];
    copy_name(copy_path, sizeof copy_path);
    if (sys.GetFileAttributesA(copy_path) != INVALID_FILE_ATTRIBUTES)
        sys.DeleteFileA(copy_path);
    // A new archive that waited in <log>.0 as the last run ended (a reader
    // held an older one past it) takes its place now.
    if (!rotation.dated && rotation.keep > 0)
        rotation.new_archive_waits = !settle_new_archive();
}

void rotation_begin(bool created)
{
    if (created)
        mark_log_begun();
    else
        resume_log_period();
}

bool rotation_due_by_age(void)
{
    follow_fresh_log();
    return rotation.period_ms != 0 && sys.GetTickCount64() - rotation.period_start >= rotation.period_ms;
}

// An empty log begins again, here and for the runs after this one; one
// whose rotation failed keeps its beginning, and only waits a period more.
void rotation_restart_period(void)
{
    if (live_size() == 0)
        mark_log_begun();
    else
        rotation.period_start = sys.GetTickCount64();
}

// The content of a numbered log becomes <log>.1, the older archives move
// up and only the oldest may go; or nothing that is archived changes, and
// the log keeps growing. A dated archive takes its name once; then the
// oldest beyond LogKeep go. With LogKeep 0 the log is emptied in place.
bool rotate_live_log(ULONGLONG cut)
{
    char archive[sizeof rotation.path + 24];
    follow_fresh_log();
    prune_beyond_keep();
    if (rotation.keep == 0) {
        if (!live_keep_tail(cut, INVALID_HANDLE_VALUE))
            return step_failed(live_failed_step());
    } else if (rotation.dated) {
        if (!free_dated_name(archive) || !stage_live_log(archive, cut))
            return false;
        prune_dated_archives(archive);
    } else {
        // A new archive that an earlier rotation left in <log>.0 (an
        // archive was held open then) takes its place first.
        if ((rotation.new_archive_waits || archive_exists(0)) && !settle_new_archive()) {
            rotation.new_archive_waits = true;
            return false;
        }
        archive_name(archive, sizeof archive, 0);
        if (!stage_live_log(archive, cut)) {
            rotation.new_archive_waits = false;
            return false;
        }
        rotation.new_archive_waits = !settle_new_archive();
    }
    if (!live_renamed())
        mark_log_begun();
    return true;
}

void rotation_failure(const char **step, DWORD *error)
{
    *step = rotation.failed_step;
    *error = rotation.failed_error;
}

bool rotation_waits(void)
{
    return rotation.new_archive_waits;
}

bool rotation_settle(void)
{
    if (!rotation.new_archive_waits)
        return true;
    rotation.new_archive_waits = !settle_new_archive();
    return !rotation.new_archive_waits;
}
