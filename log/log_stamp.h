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

// Whether `data` begins with a stamp's form (the digits aside).
bool looks_like_log_stamp(const char *data, DWORD length);

// Takes a piece of the stamped output, told whether it begins with a
// stamp and how many of its bytes are the program's; false when it did not
// take all of it, which ends the read there.
typedef bool (*stamped_piece_taker)(const char *piece, DWORD length, bool stamped, DWORD program);

// Hands one read of the program's output to `take` with a stamp before
// each line that begins in it, the bytes otherwise unchanged and in order,
// gathered into few large pieces. A line ends with a line feed; one that
// goes on in a later read is not stamped again there. `*line_begins`
// carries that across reads: true before the first. Returns how many of
// the read's bytes were not handed on, `take` having refused a piece.
DWORD stamp_log_lines(const char *data, DWORD length, bool *line_begins, stamped_piece_taker take);

// How many of the bytes of such a piece from `from` up to `to` are the
// program's, not a stamp's. A stamp follows every line feed of a piece but
// its last byte, and begins the piece when `stamped`.
DWORD program_bytes_in(const char *piece, DWORD from, DWORD to, bool stamped);
