#include "host/log_stamp.h"

#include <string.h>

namespace {

// Stamps and lines are gathered here, so that the log gets a few large
// writes per read rather than two small ones per line.
enum { gather_bytes = 256 * 1024 };

struct gathered {
    char data[gather_bytes];
    DWORD used;
    void (*append)(const char *data, DWORD length);

    void add(const char *bytes, DWORD length)
    {
        while (length > 0) {
            if (used == sizeof data) {
                append(data, used);
                used = 0;
            }
            DWORD piece = length < sizeof data - used ? length : (DWORD)sizeof data - used;
            memcpy(data + used, bytes, piece);
            used += piece;
            bytes += piece;
            length -= piece;
        }
    }
};

} // namespace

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
    // A digit is the width of the next field, 's' the offset's sign;
    // anything else stands for itself.
    const DWORD *field = fields;
    for (const char *layout = "4-2-2T2:2:2.3s2:2 "; *layout != '\0'; ++layout) {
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

void stamp_log_lines(const char *data, DWORD length, bool *line_begins, void (*append)(const char *data, DWORD length))
{
    gathered out;
    out.used = 0;
    out.append = append;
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
            out.add(stamp, log_stamp_length);
        }
        const char *end = (const char *)memchr(data, '\n', length);
        DWORD line = end != NULL ? (DWORD)(end - data) + 1 : length;
        *line_begins = end != NULL;
        out.add(data, line);
        data += line;
        length -= line;
    }
    if (out.used > 0)
        append(out.data, out.used);
}
