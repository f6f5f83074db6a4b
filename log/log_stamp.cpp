#include "log/log_stamp.h"

#include <string.h>

namespace {

// Stamps and lines are gathered here, so that the log gets a few large
// writes per read rather than two small ones per line.
enum { gather_bytes = 256 * 1024 };

// Copies `data` to `out` up to and with its first line feed, or all of
// its `length` bytes: how many it copied, and in `*ended` whether a line
// feed ended them. A word at a time, the search and the copy in one pass:
// the C runtime's memchr goes byte by byte under Wine, and then short
// lines cost more than all the rest of the pump.
DWORD copy_line(char *out, const char *data, DWORD length, bool *ended)
{
    const unsigned long long ones = 0x0101010101010101ull;
    DWORD at = 0;
    for (; at + 8 <= length; at += 8) {
        unsigned long long word;
        memcpy(&word, data + at, 8);
        memcpy(out + at, &word, 8);
        word ^= ones * '\n';
        if (((word - ones) & ~word & ones * 0x80) != 0)
            break; // a byte of this word is a line feed
    }
    for (; at < length; ++at) {
        out[at] = data[at];
        if (data[at] == '\n') {
            *ended = true;
            return at + 1;
        }
    }
    *ended = false;
    return length;
}

// The stamp's layout: a digit is the width of the next field, 's' the
// offset's sign; anything else stands for itself.
const char stamp_layout[] = "4-2-2T2:2:2.3s2:2 ";

} // namespace

bool looks_like_log_stamp(const char *data, DWORD length)
{
    if (length < log_stamp_length)
        return false;
    for (const char *layout = stamp_layout; *layout != '\0'; ++layout) {
        bool digits = *layout >= '1' && *layout <= '9';
        for (int n = digits ? *layout - '0' : 1; n > 0; --n, ++data) {
            bool fits = digits ? *data >= '0' && *data <= '9' : *layout == 's' ? *data == '+' || *data == '-' : *data == *layout;
            if (!fits)
                return false;
        }
    }
    return true;
}

void format_log_stamp(char *stamp)
{
    FILETIME now;
    sys.GetSystemTimeAsFileTime(&now);
    // Minutes from local time to UTC, with daylight saving time when it is
    // in effect now. Taken from the same reading of the zone as the offset
    // shown, so that a stamp always names the right instant, also at a
    // change of the clocks; without a zone it is UTC.
    TIME_ZONE_INFORMATION zone;
    LONG bias;
    switch (sys.GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_DAYLIGHT:
        bias = zone.Bias + zone.DaylightBias;
        break;
    case TIME_ZONE_ID_STANDARD:
        bias = zone.Bias + zone.StandardBias;
        break;
    case TIME_ZONE_ID_UNKNOWN:
        bias = zone.Bias;
        break;
    default:
        bias = 0;
    }
    ULARGE_INTEGER local;
    local.LowPart = now.dwLowDateTime;
    local.HighPart = now.dwHighDateTime;
    local.QuadPart -= (ULONGLONG)((LONGLONG)bias * 600000000);
    FILETIME local_time = {local.LowPart, local.HighPart};
    SYSTEMTIME t = {};
    sys.FileTimeToSystemTime(&local_time, &t);

    DWORD offset = (DWORD)(bias > 0 ? bias : -bias);
    const DWORD fields[] = {t.wYear,   t.wMonth,        t.wDay,      t.wHour,    t.wMinute,
                            t.wSecond, t.wMilliseconds, offset / 60, offset % 60};
    const DWORD *field = fields;
    for (const char *layout = stamp_layout; *layout != '\0'; ++layout) {
        if (*layout >= '1' && *layout <= '9') {
            DWORD value = *field++;
            for (int i = *layout - '0'; i > 0; --i) {
                stamp[i - 1] = (char)('0' + value % 10);
                value /= 10;
            }
            stamp += *layout - '0';
        } else {
            *stamp++ = *layout == 's' ? (bias > 0 ? '-' : '+') : *layout;
        }
    }
}

DWORD stamp_log_lines(const char *data, DWORD length, bool *line_begins, stamped_piece_taker take)
{
    char gathered[gather_bytes];
    DWORD used = 0;
    bool stamped = *line_begins; // the gathered bytes begin with a stamp
    DWORD stamps = 0;            // and hold so many
    // Every line that begins in this read was begun at the same moment,
    // the read: one stamp serves them all.
    char stamp[log_stamp_length];
    bool stamp_made = false;
    while (length > 0) {
        if (*line_begins) {
            if (!stamp_made) {
                format_log_stamp(stamp);
                stamp_made = true;
            }
            if (sizeof gathered - used <= log_stamp_length) {
                if (!take(gathered, used, stamped, used - stamps * log_stamp_length))
                    return length;
                used = 0;
                stamps = 0;
                stamped = true;
            }
            memcpy(gathered + used, stamp, log_stamp_length);
            used += log_stamp_length;
            ++stamps;
        }
        // A line that does not fit goes on after the gathered bytes are
        // taken, without a second stamp.
        DWORD room = (DWORD)sizeof gathered - used;
        DWORD copied = copy_line(gathered + used, data, length < room ? length : room, line_begins);
        used += copied;
        data += copied;
        length -= copied;
        if (used == sizeof gathered) {
            if (!take(gathered, used, stamped, used - stamps * log_stamp_length))
                return length;
            used = 0;
            stamps = 0;
            stamped = *line_begins;
        }
    }
    if (used > 0)
        take(gathered, used, stamped, used - stamps * log_stamp_length);
    return 0;
}

namespace {

// How many line feeds the `length` bytes at `data` hold, a word at a time:
// a byte of a word is a line feed exactly when the high bit of its lane
// comes out set here.
DWORD count_line_feeds(const char *data, DWORD length)
{
    const unsigned long long low7 = 0x7F7F7F7F7F7F7F7Full;
    DWORD count = 0, at = 0;
    for (; at + 8 <= length; at += 8) {
        unsigned long long word;
        memcpy(&word, data + at, 8);
        word ^= 0x0A0A0A0A0A0A0A0Aull;
        // One bit a lane, summed into the top lane by the multiplication.
        unsigned long long found = ~(((word & low7) + low7) | word | low7) >> 7;
        count += (DWORD)((found * 0x0101010101010101ull) >> 56);
    }
    for (; at < length; ++at)
        count += data[at] == '\n';
    return count;
}

// Whether a stamp begins at `at` of the piece.
bool stamp_at(const char *piece, DWORD at, bool stamped)
{
    return at == 0 ? stamped : piece[at - 1] == '\n';
}

} // namespace

DWORD program_bytes_in(const char *piece, DWORD from, DWORD to, bool stamped)
{
    DWORD program = to - from;
    // Stamps that begin before `from` and reach into the range, and those
    // that begin in its last stamp's width and may reach past its end, a
    // byte at a time; the whole ones between by their line feeds.
    DWORD whole_from = from, whole_to = to > from + log_stamp_length ? to - log_stamp_length : from;
    for (DWORD at = from > log_stamp_length ? from - log_stamp_length + 1 : 0; at < from; ++at)
        if (stamp_at(piece, at, stamped) && at + log_stamp_length > from)
            program -= (at + log_stamp_length < to ? at + log_stamp_length : to) - from;
    if (whole_from < whole_to) {
        if (whole_from == 0 && stamped)
            program -= log_stamp_length;
        DWORD first = whole_from > 0 ? whole_from - 1 : 0; // the line feed before a stamp at `whole_from`
        program -= log_stamp_length * count_line_feeds(piece + first, whole_to - 1 - first);
    }
    for (DWORD at = whole_to > from ? whole_to : from; at < to; ++at)
        if (stamp_at(piece, at, stamped))
            program -= (at + log_stamp_length < to ? at + log_stamp_length : to) - at;
    return program;
}
