// The limited log: what the host gives it (the log's path and limits, and
// the calls of log_host) and what it gives the host (the pipe for the
// child, and the drain at the end). The log reaches nothing above itself.
#pragma once

#include "platform/platform.h"

enum {
    // The smallest log limit, the most rotated logs kept, and the bounds of
    // a log's period.
    log_min_bytes = 4096,
    log_keep_default = 5,
    log_keep_limit = 99,
    log_rotate_min_seconds = 60,
    log_rotate_max_seconds = 31536000,
    // What an archive's name adds to its log's: ".99", or a dated name's
    // ".YYYYMMDD-HHMMSS.mmm".
    log_numbered_room = 3,
    log_dated_room = 20,
    // The longest the drain waits for the log to take in what the program's
    // tree left in its pipe once the pump has stopped moving; a pump that
    // keeps moving is waited for up to the cap, as is output held back for
    // a reader that keeps the log from the start.
    log_drain_wait_ms = 2000,
    log_drain_cap_ms = 60000,
};

// When a log is renamed aside: past `max_bytes` (0: never by size), or once
// it has been written for `rotate_seconds` (0: never by age); `keep`
// renamed logs are kept, named <log>.1 to <log>.<keep>, or when `dated` by
// the local time at which each was begun. With `timestamps` every line is
// stamped with the time it came (log/log_stamp.h).
struct log_limits {
    ULONGLONG max_bytes;
    DWORD keep;
    DWORD rotate_seconds;
    bool timestamps;
    bool dated;
};

// What the log needs of the host that runs it. The events carry the
// service's name first and then the given strings (NULL ends them);
// `report_error`'s last string is "<what>: (<code>) <system text>".
// LogBegun, when the live log was begun (a FILETIME, UTC), is kept across
// runs: `read_begun` is false when none is kept as such. `stopping` tells
// whether a stop of the service is under way. The log's thread makes the
// calls, and the caller of start_log_pump within it.
struct log_host {
    void (*report)(DWORD id, const char *second, const char *third, const char *fourth);
    void (*report_error)(DWORD id, const char *second, const char *what, DWORD code, const char *third);
    bool (*read_begun)(ULONGLONG *begun);
    void (*write_begun)(ULONGLONG begun);
    bool (*stopping)(void);
};

// Opens `path` as a log with these limits, and starts the thread that
// fills it from a pipe (and first rotates a log left over its size).
// Returns the pipe's inheritable write end for the child, or
// INVALID_HANDLE_VALUE with the failed step in `failed_step` ("CreateFile",
// "CreatePipe", "SetHandleInformation", "CreateThread") when the log cannot
// be opened or the pipe or thread cannot be had (the child then runs
// without its log, as with any log that cannot be opened). A log that
// readers keep from being written at the start is opened by the thread.
HANDLE start_log_pump(const char *path, const log_limits *limits, const log_host *host, const char **failed_step);
// Waits until the log thread has written everything the child's tree
// wrote, and closes it: while the thread keeps writing, up to `bound_ms`
// in all, and log_drain_wait_ms once it stops moving. The thread finishes
// what it handles then (a copy stops at its next chunk), and what the log
// did not take in is reported with its count. `slice`, when given, cuts
// each wait (for the stop's progress reports). Nothing when there is no
// thread.
void finish_log_pump(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG bound_ms);
// Forgets a pump that was never finished (only tests leave one): the log
// as at the process's start.
void forget_log_pump(void);
