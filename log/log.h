// The limited log: what the host gives it (the log's path and limits) and
// what it gives the host (the pipe for the child, and the drain at the end).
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

// Opens `path` as a log with these limits, and starts the thread that
// fills it from a pipe (and first rotates a log left over its size).
// Returns the pipe's inheritable write end for the child, or
// INVALID_HANDLE_VALUE with the failed step in `failed_step` ("CreateFile",
// "CreatePipe", "SetHandleInformation", "CreateThread") when the log cannot
// be opened or the pipe or thread cannot be had (the child then runs
// without its log, as with any log that cannot be opened). A log that
// readers keep from being written at the start is opened by the thread.
HANDLE start_log_pump(const char *path, const log_limits *limits, const char **failed_step);
// Waits until the log thread has written everything the child's tree
// wrote, and closes it: while the thread keeps writing, up to `bound_ms`
// in all, and log_drain_wait_ms once it stops moving. The thread finishes
// what it handles then (a copy stops at its next chunk), and what the log
// did not take in is reported with its count. `slice`, when given, cuts
// each wait (for the stop's progress reports). Nothing when there is no
// thread.
void finish_log_pump(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG bound_ms);
