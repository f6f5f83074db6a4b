// Time stamps on the lines of the log: with LogTimestamps, each line of
// the program's output begins in the log with the local time at which the
// host read its first byte.
#pragma once

#include "platform/platform.h"

// "2026-12-20T18:30:50.123+01:00 ": ISO 8601, the local time to the
// millisecond and its offset from UTC ("+00:00" for UTC itself), then a
// blank. The width is fixed.
enum { log_stamp_length = 30 };

// The stamp of this moment, in `stamp` (log_stamp_length bytes, no NUL).
void format_log_stamp(char *stamp);

// Hands one read of the program's output to `append` with a stamp before
// each line that begins in it, the bytes otherwise unchanged and in order,
// gathered into few large pieces. A line ends with a line feed; one that
// goes on in a later read is not stamped again there. `*line_begins`
// carries that across reads: true before the first.
void stamp_log_lines(const char *data, DWORD length, bool *line_begins, void (*append)(const char *data, DWORD length));
