// The limited log's pump and its drain: the child writes into a pipe, and a
// thread of the host appends what arrives to the live log (log/log_file.h),
// rotating it (log/log_rotate.h) at the end of the last whole line that
// fits within the size limit, or at the first write once the log is as old
// as its period. Only a line longer than the limit is cut, at the last
// character boundary within it.
#include <stdio.h>
#include <string.h>

#include "log/log.h"
#include "log/log_file.h"
#include "log/log_rotate.h"
#include "log/log_stamp.h"
#include "messages.h"


namespace {

// The first failure of a kind in a run is reported, and then the first
// success after it; later ones are only counted.
enum failure_report { never_failed, failure_reported, recovery_reported };

// What the pump works on; the thread owns the pipe's read end and the log
// from its start to its end (but for a pump the drain dismissed).
struct log_pump_state {
    char path[260];
    const log_host *host;
    ULONGLONG max_bytes; // 0: no limit by size
    bool timestamps;
    HANDLE pipe;
    // Readers that share read only held the log at the start: the program
    // runs all the same, its output held in the pipe, and the pump opens
    // the log at its first write. `open_error` is the last open's error,
    // for what had to be dropped meanwhile.
    bool open_pending;
    // A spare that an ended host left, which a reader kept from being taken
    // at the start (or a log not yet open): it is waited for at the first
    // piece in the same way, so that its bytes come before this run's.
    bool spare_waits;
    DWORD open_error;
    ULONGLONG pending_since; // the tick count at which the start gave up
    ULONGLONG rotate_at_size;
    // The last rotation ended its archive inside a line that the output
    // goes on with: with stamps, the line's rest begins the live log with a
    // stamp of its own. `line_open`: the last byte the log took (written or
    // dropped) ended no line.
    bool rest_needs_stamp;
    bool line_open;
    // Where the rest of a line that a rotation cut begins in the archive
    // that writing goes on in while no fresh log opens (0: none).
    ULONGLONG rest_at;
    // The rest's stamp was written, and no byte of the rest after it yet.
    bool stamp_waits;
    // The live log's last bytes, as far as this run wrote them.
    char last_bytes[3];
    DWORD last_count;
    failure_report rotations; // events 7 and 8
    failure_report writes;    // events 9 and 10
    ULONGLONG dropped; // the program's bytes that no file took, in the run
    ULONGLONG dropped_reported; // of those, what an event has counted
    const char *drop_step;      // and the step and error of the last drop
    DWORD drop_error;
    // The piece of output the pump handles: a read, or a piece of it with
    // stamps (log/log_stamp.h); and once the pump stops before its end, how
    // many of the program's bytes it did not take.
    const char *piece;
    DWORD piece_length;
    bool piece_stamped;
    DWORD piece_program; // of its bytes, the program's
    DWORD untaken;
    bool copy_stopped; // the pump stopped a copy for the drain
};

log_pump_state pump;
// The pump's thread, from its start until the drain has closed it; NULL
// when there is none.
HANDLE pump_thread;
// What the pump has done: bytes written and copied, rotations made. The
// host's thread reads it while it waits for the drain, to tell a pump that
// is still busy from one that waits on a pipe that some process still holds.
volatile ULONGLONG pump_progress;
// Bytes read from the pipe, and of those the ones the log has taken in
// (written, or dropped for a full disk): the drain waits until what had
// reached the pipe when the program's tree ended is taken in.
volatile ULONGLONG pump_read;
volatile ULONGLONG pump_taken;

// Where the pump stands. It goes between working (handling what it read,
// or beginning) and at rest (waiting on the pipe) until the drain ends it:
// - closing: the drain has what it waits for, or waits for the pump's last
//   read; the pump ends before its next read and stops a copy at its next
//   chunk;
// - abandoned: the drain gave up with output not taken in, and the host
//   ends within a moment: the pump also stops at its next rotation rather
//   than be cut off between two of its renames;
// - dismissed: the drain took the pump at rest on a pipe that a writer
//   outside the tree still holds, closed the log and cancelled the read:
//   the pump touches nothing more once its read ends;
// - drain gone: the drain waited for a closed pump no longer and counted
//   what was not yet written as lost: the pump writes nothing more, and
//   ends once the step it is in (a rotation's renames) is done.
// Then one of the two says last that it is done with the pipe's read end:
// the pump that it has ended, or the drain that it waits no longer; the
// other closes the pipe.
enum pump_stage { pump_working, pump_at_rest, pump_closing, pump_abandoned, pump_dismissed, pump_ended, drain_gone };
int pump_stage_now = pump_working;

// Large, so that a program's big writes cross in few transfers. The read
// buffer lives on the thread's stack, which is made big enough for it and
// for the copy's buffer and the stamped log's gathering.
const DWORD pipe_buffer_bytes = 1 << 20;
const DWORD read_buffer_bytes = 256 * 1024;
const SIZE_T thread_stack_bytes = 1 << 20;
const DWORD log_open_retry_ms = 10;
const DWORD log_open_wait_ms = 2000;
// How often a new archive that waits for a reader of an older one is
// tried again while the program writes nothing.
const DWORD settle_retry_ms = 50;
// How long the drain waits, once it has closed the pump, for the pump to
// finish what it handles: a read of at most read_buffer_bytes.
const DWORD close_wait_ms = 1000;

int stage(void)
{
    return __atomic_load_n(&pump_stage_now, __ATOMIC_SEQ_CST);
}

// Moves the stage from `from` to `to`; false (and `*from` the stage) when
// it stood elsewhere.
bool move_stage(int *from, int to)
{
    return __atomic_compare_exchange_n(&pump_stage_now, from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool drain_closing(void)
{
    return stage() >= pump_closing;
}

bool go_on_copying(DWORD bytes)
{
    pump_progress = pump_progress + bytes;
    pump.copy_stopped = drain_closing();
    return !pump.copy_stopped;
}

void count_moved(void)
{
    pump_progress = pump_progress + 1;
}

// The size at which a log that holds `size` bytes now is next rotated; it
// saturates rather than wrap.
ULONGLONG size_limit_after(ULONGLONG size)
{
    if (pump.max_bytes == 0 || size > ~0ull - pump.max_bytes)
        return ~0ull;
    return size + pump.max_bytes;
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

void report_loss(const char *step, DWORD error, ULONGLONG count)
{
    char text[24];
    format_count(text, count);
    pump.host->report_error(MSG_LOG_WRITE_FAILED, pump.path, step, error, text);
    pump.dropped_reported = pump.dropped;
}

// The program's bytes among the piece's `length` from `data` on.
DWORD program_bytes_of(const char *data, DWORD length)
{
    if (!pump.timestamps)
        return length;
    if (data == pump.piece && length == pump.piece_length)
        return pump.piece_program; // the whole piece, as the stamper counted it
    DWORD from = (DWORD)(data - pump.piece);
    return program_bytes_in(pump.piece, from, from + length, pump.piece_stamped);
}

DWORD program_bytes_from(const char *data)
{
    return program_bytes_of(data, pump.piece_length - (DWORD)(data - pump.piece));
}

// Output that no file takes: the first such loss of a run is reported
// with its cause, counted in the program's bytes.
void drop_output(ULONGLONG program_bytes, const char *step, DWORD error)
{
    if (program_bytes == 0)
        return; // a stamp alone
    pump.dropped += program_bytes;
    pump.drop_step = step;
    pump.drop_error = error;
    if (pump.writes == never_failed) {
        pump.writes = failure_reported;
        report_loss(step, error, program_bytes);
    }
}

// Bytes of the log that no file took, as the log held them (a last,
// unended line that a rotation lifted out, or what a deleted live log still
// held; NULL when they could not be read): with stamps, each line there
// began with the stamp of its line, which is not the program's.
void count_lost_tail(const char *bytes, DWORD length, DWORD error)
{
    DWORD program = length;
    for (DWORD at = 0; pump.timestamps && bytes != NULL && at < length;) {
        if (looks_like_log_stamp(bytes + at, length - at))
            program -= log_stamp_length;
        const char *feed = (const char *)memchr(bytes + at, '\n', length - at);
        at = feed != NULL ? (DWORD)(feed - bytes) + 1 : length;
    }
    drop_output(program, "WriteFile", error);
}

void remember_last_bytes(const char *data, DWORD length)
{
    DWORD taken = length < 3 ? length : 3;
    DWORD kept = pump.last_count + taken > 3 ? 3 - taken : pump.last_count;
    memmove(pump.last_bytes, pump.last_bytes + pump.last_count - kept, kept);
    memcpy(pump.last_bytes + kept, data + length - taken, taken);
    pump.last_count = kept + taken;
}

// What cannot be written (a full disk) is dropped, the pipe still drained:
// the first write that succeeds after the run's first loss is reported,
// with all that was dropped until then. `of_piece`: the bytes are the
// piece's, not a stamp of the pump's own.
void write_out(const char *data, DWORD length, bool of_piece)
{
    if (length == 0)
        return; // nothing written: no recovery to report
    while (length > 0) {
        DWORD written = 0;
        if (!live_write(data, length, &written)) {
            DWORD error = sys.GetLastError();
            drop_output(of_piece ? program_bytes_of(data, length) : 0, "WriteFile", error);
            return;
        }
        pump_progress = pump_progress + written;
        pump.stamp_waits = pump.stamp_waits && !of_piece;
        remember_last_bytes(data, written);
        data += written;
        length -= written;
    }
    if (pump.writes == failure_reported) {
        pump.writes = recovery_reported;
        char count[24];
        format_count(count, pump.dropped);
        pump.host->report(MSG_LOG_WRITE_RECOVERED, pump.path, count, NULL);
        pump.dropped_reported = pump.dropped;
    }
}

// A piece's bytes, or with `of_piece` false a stamp of the pump's own.
// The piece's are taken in once written or dropped: the drain counts
// what is left.
void write_all(const char *data, DWORD length, bool of_piece)
{
    if (!of_piece || length == 0) {
        write_out(data, length, false);
        return;
    }
    pump.line_open = data[length - 1] != '\n';
    DWORD program = program_bytes_of(data, length);
    write_out(data, length, true);
    pump_taken = pump_taken + program;
}

// A line cut by a rotation goes on in the live log after a stamp, and
// neither goes in without the other: a rest whose stamp the log refused is
// dropped up to its line's end, and a stamp whose rest the log then
// refused serves the line that comes next, instead of that line's own
// stamp. Returns how many of the piece's next bytes, `data`, go so.
DWORD write_rest_stamp(const char *data, DWORD length)
{
    if (pump.stamp_waits && (data == pump.piece ? pump.piece_stamped : data[-1] == '\n'))
        return log_stamp_length;
    if (!pump.rest_needs_stamp)
        return 0;
    pump.rest_needs_stamp = false;
    char stamp[log_stamp_length];
    format_log_stamp(stamp);
    ULONGLONG size = live_size();
    write_all(stamp, log_stamp_length, false);
    if ((pump.stamp_waits = live_size() != size))
        return 0;
    DWORD error = sys.GetLastError();
    const char *end = (const char *)memchr(data, '\n', length);
    DWORD rest = end != NULL ? (DWORD)(end - data) + 1 : length;
    DWORD program = program_bytes_of(data, rest);
    pump.line_open = data[rest - 1] != '\n';
    drop_output(program, "WriteFile", error);
    pump_taken = pump_taken + program;
    return rest;
}

// Why a rotation is made: the size limit, the period, or a log that an
// earlier run left over its limit (its last line ended with that run).
enum rotation_cause { rotate_for_size, rotate_for_age, rotate_leftover };
// What came of it: made; refused by the system (the log grows on); or
// stopped for the drain, when the pump stops too.
enum rotation_outcome { rotation_made, rotation_refused, rotation_stopped };

void report_rotation_failure(void)
{
    if (pump.rotations != never_failed)
        return;
    pump.rotations = failure_reported;
    const char *step;
    DWORD error;
    rotation_failure(&step, &error);
    pump.host->report_error(MSG_ROTATION_FAILED, pump.path, step, error, NULL);
}

// Where a rotation cuts the live log: after its last whole line, or where
// it stands when it holds no whole line (a line longer than the limit, or
// output without line feeds).
ULONGLONG whole_lines_end(void)
{
    return live_line_end() > 0 ? live_line_end() : live_size();
}

// A fresh log where the last was renamed aside or went from its name: till
// one opens, the system refuses the rotation (event 7, once), and the first
// that does ends that (event 8); the limit counts from it. The fresh log
// takes the file's bytes from `cut` on, with a stamp first when they begin
// with the rest of a line that a rotation cut; one that took none, the file
// ended inside a line, begins with the line's rest, stamped.
void open_fresh_log(ULONGLONG cut)
{
    char stamp[log_stamp_length];
    bool rest = pump.rest_at != 0 && cut == pump.rest_at;
    if (rest)
        format_log_stamp(stamp);
    if (!live_open_fresh(cut, stamp, rest ? log_stamp_length : 0)) {
        report_rotation_failure();
        return;
    }
    pump.rest_at = 0;
    pump.rest_needs_stamp = pump.timestamps && pump.line_open && live_size() == live_line_end();
    pump.rotate_at_size = size_limit_after(0);
    if (pump.rotations == failure_reported) {
        pump.rotations = recovery_reported;
        pump.host->report(MSG_ROTATION_RECOVERED, pump.path, NULL, NULL);
    }
}

// One rotation, the archive ending at `cut`. A rotation that fails is
// reported once and tried again at the next limit (by size) or a period
// later (by age), the other bound where it was; one that waits for a
// reader of an older archive is tried again at each write, and while the
// program writes nothing.
rotation_outcome rotate(rotation_cause cause, ULONGLONG cut)
{
    if (stage() == pump_abandoned || stage() == drain_gone)
        return rotation_stopped;
    pump_progress = pump_progress + 1;
    ULONGLONG size = live_size();
    ULONGLONG line_end = live_line_end();
    if (rotate_live_log(cut)) {
        pump.rotate_at_size = size_limit_after(0);
        pump.stamp_waits = pump.stamp_waits && live_size() > 0; // gone with the archive
        // Where the archive ended: before what the live log took on, which
        // is the rest of the line at `cut`, or nothing when that rest could
        // not be moved (it stayed in the archive). Ended inside a line that
        // the output goes on with, the line's rest begins the file written
        // next with a stamp of its own: a fresh log, or the spare of a log
        // deleted meanwhile, but not the archive itself.
        ULONGLONG archive_end = size - (live_size() - live_line_end());
        pump.rest_needs_stamp = pump.timestamps && cause != rotate_leftover && !live_in_archive() &&
                                archive_end > line_end && (archive_end < size || pump.line_open);
        if (live_renamed()) { // renamed, but no fresh log opens: refused
            // The line's rest goes on in the archive, without its stamp
            // till it moves from there into the fresh log.
            pump.rest_at = pump.timestamps && cause != rotate_leftover && archive_end > line_end &&
                                   (archive_end < size || pump.line_open)
                               ? live_line_end()
                               : 0;
            report_rotation_failure();
            return rotation_made;
        }
        if (pump.rotations == failure_reported) {
            pump.rotations = recovery_reported;
            pump.host->report(MSG_ROTATION_RECOVERED, pump.path, NULL, NULL);
        }
        return rotation_made;
    }
    if (pump.copy_stopped)
        return rotation_stopped;
    report_rotation_failure();
    if (!rotation_waits()) {
        if (cause == rotate_for_age)
            rotation_restart_period();
        else
            pump.rotate_at_size = size_limit_after(live_size());
    }
    return rotation_refused;
}

// The UTF-8 sequence at the end of `data` that is not yet whole: how many
// of its bytes are there (0 when there is none), `*missing` how many it lacks.
DWORD open_sequence(const char *data, DWORD length, DWORD *missing)
{
    *missing = 0;
    for (DWORD back = 1; back <= 3 && back <= length; ++back) {
        BYTE byte = (BYTE)data[length - back];
        if ((byte & 0xC0) == 0x80)
            continue;
        DWORD whole = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        *missing = whole > back ? whole - back : 0;
        return *missing > 0 ? back : 0;
    }
    return 0;
}

// How many bytes at the end of `data` begin a character that cannot end
// within `spare` more bytes: a UTF-8 sequence not yet whole, or a CR at the
// limit, whose LF would come past it.
DWORD unfinished_character(const char *data, DWORD length, ULONGLONG spare)
{
    if (spare == 0 && data[length - 1] == '\r')
        return 1;
    DWORD missing;
    DWORD begun = open_sequence(data, length, &missing);
    return missing > spare ? begun : 0;
}

// Whether the live log ends inside a character, as far as this run wrote it.
bool ends_inside_character(void)
{
    DWORD missing = 0;
    return pump.last_count > 0 && (open_sequence(pump.last_bytes, pump.last_count, &missing) > 0 ||
                                   pump.last_bytes[pump.last_count - 1] == '\r');
}

// How many of the next bytes, `data`, end the character that the live log
// ends inside: the rest of a UTF-8 sequence, or with `line_feed` the LF
// after a CR.
DWORD rest_of_character(const char *data, DWORD length, bool line_feed)
{
    if (pump.last_count == 0 || live_size() == 0 || length == 0)
        return 0;
    if (pump.last_bytes[pump.last_count - 1] == '\r')
        return line_feed && data[0] == '\n' ? 1 : 0;
    DWORD missing, rest = 0;
    open_sequence(pump.last_bytes, pump.last_count, &missing);
    while (rest < missing && rest < length && ((BYTE)data[rest] & 0xC0) == 0x80)
        ++rest;
    return rest;
}

// Where a line longer than the limit is cut among its next bytes, `data`,
// at most `room` in (fewer than it has): at the last character boundary,
// never inside a UTF-8 sequence nor between CR and LF.
DWORD character_cut(const char *data, DWORD room)
{
    DWORD cut = room;
    for (int back = 0; back < 3 && cut > 0 && ((BYTE)data[cut] & 0xC0) == 0x80; ++back)
        --cut;
    if (cut > 0 && data[cut] == '\n' && data[cut - 1] == '\r')
        --cut;
    return cut;
}

// How much of `data` goes into the live log before it is rotated: all of
// it when it fits in the `room` left; else the whole lines that fit, or,
// of a line that alone is longer than the limit (it began this log), what
// fits up to a character boundary. A character that would end past the
// limit goes to the next log whole, also when the rest of it is yet to come.
DWORD part_that_fits(const char *data, DWORD length, ULONGLONG room)
{
    // The log holds one line that the output goes on with; when the output
    // begins a line (the end of the last was dropped), the log's end is a
    // line's end, and the log is rotated there.
    bool one_line = live_line_end() == 0 && (live_size() == 0 || pump.line_open);
    if (length <= room) {
        if (!one_line || room - length >= 3 || live_whole_lines(data, length) > 0)
            return length;
        return length - unfinished_character(data, length, room - length);
    }
    DWORD lines = live_whole_lines(data, (DWORD)room);
    return lines > 0 || !one_line ? lines : character_cut(data, (DWORD)room);
}

// The pump stops before `data`, the rest of the piece untaken.
bool stop_before(const char *data)
{
    pump.untaken = program_bytes_from(data);
    return false;
}

// Fills the log with whole lines up to the limit, rotates it, and goes on
// in the fresh one. Together with the live log, the archives hold what the
// program wrote, byte for byte (with stamps, a stamp more before the rest
// of a line cut at the limit).
bool fill_and_rotate(const char *data, DWORD length)
{
    while (length > 0) {
        if (stage() == drain_gone)
            return stop_before(data); // what follows is counted lost already
        DWORD dropped = write_rest_stamp(data, length);
        data += dropped;
        length -= dropped;
        if (length == 0)
            return true;
        ULONGLONG size = live_size();
        DWORD fits = part_that_fits(data, length, pump.rotate_at_size > size ? pump.rotate_at_size - size : 0);
        if (fits == length || live_renamed()) {
            write_all(data, length, true); // no rotation until a fresh log is open
            return true;
        }
        write_all(data, fits, true);
        data += fits;
        length -= fits;
        // The live log ends between characters before it is cut, so that
        // a tail that cannot be moved (a mapped log) leaves its archive
        // whole characters; the cut stays at the last whole line.
        DWORD rest = fits == 0 ? rest_of_character(data, length, false) : 0;
        if (rest > 0) {
            write_all(data, rest, true);
            data += rest;
            length -= rest;
        }
        ULONGLONG cut = fits > 0 || live_line_end() == 0 ? live_size() : live_line_end();
        rotation_outcome outcome = rotate(rotate_for_size, cut);
        if (outcome == rotation_stopped)
            return stop_before(data);
        if (outcome == rotation_refused) {
            // The log grows on while it cannot be rotated.
            DWORD dropped = write_rest_stamp(data, length);
            write_all(data + dropped, length - dropped, true);
            return true;
        }
    }
    return true;
}

// Whether the pump may go on holding its output back for a reader: not once
// the program would have to wait for it (the pipe is half full), nor once a
// stop is under way (its whole time is announced, and covered at a reboot),
// nor for longer in all than a drain waits for a pump that moves. A pipe that
// can no longer be looked at has lost its writers: nobody waits on it.
bool may_hold_output(ULONGLONG since)
{
    DWORD held = 0;
    return !pump.host->stopping() && !drain_closing() && sys.GetTickCount64() - since < log_drain_cap_ms &&
           (!sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held < pipe_buffer_bytes / 2);
}

// A live log over the limit at the start goes aside before anything is
// added.
void rotate_leftover_log(void)
{
    if (live_size() > pump.rotate_at_size)
        rotate(rotate_leftover, live_size());
}

// A step that a reader sharing too little refused (the last error tells)
// is tried again after a pause, for as long as the output may wait since
// `since`: true after the pause, false when it is not tried again.
bool pause_for_reader(ULONGLONG since)
{
    if (sys.GetLastError() != ERROR_SHARING_VIOLATION || !may_hold_output(since))
        return false;
    pump_progress = pump_progress + 1; // still moving, for a stop's drain
    sys.Sleep(log_open_retry_ms);
    return true;
}

// Opens the log that readers kept from the start. It is tried again every
// 10 ms for as long as the output may wait (the pipe less than half full,
// and a minute in all since the start gave up), and otherwise once for each
// piece, so that the program never waits for a reader.
bool open_pending_log(void)
{
    for (;;) {
        bool created = false;
        if (live_open(&created)) {
            pump.open_pending = false;
            rotation_begin(created);
            rotate_leftover_log();
            return true;
        }
        pump.open_error = sys.GetLastError();
        if (!pause_for_reader(pump.pending_since))
            return false;
    }
}

// Whether a live log takes the piece: one that readers kept from the start
// opens now, and a fresh one where the last was renamed aside or went from
// its name; false when the piece is dropped, or written whole into the
// renamed file (no rotation until a fresh log is open).
bool live_log_takes_piece(void)
{
    if (pump.open_pending && !open_pending_log()) {
        DWORD program = program_bytes_from(pump.piece);
        drop_output(program, "CreateFile", pump.open_error);
        pump_taken = pump_taken + program;
        return false;
    }
    for (ULONGLONG since = sys.GetTickCount64();
         pump.spare_waits && !live_take_leftover_spare() && pause_for_reader(since);) {
    }
    pump.spare_waits = false;
    // The archive that writing went on in keeps its whole lines: its last,
    // unended one goes on in the fresh log.
    if (live_renamed())
        open_fresh_log(whole_lines_end());
    if (!live_renamed() && !live_guard_again()) {
        // The live log went from its name while unguarded: the output goes
        // on in a fresh live log, not in a file nobody finds.
        live_set_gone();
        open_fresh_log(live_size());
    }
    if (!live_renamed())
        return true;
    DWORD dropped = write_rest_stamp(pump.piece, pump.piece_length);
    write_all(pump.piece + dropped, pump.piece_length - dropped, true);
    return false;
}

// The rotations due before the piece: by age (only a write begins a new
// log: one that got nothing in its period is kept, and its period begins
// now), and by size once a new archive that waited has settled.
rotation_outcome rotate_when_due(void)
{
    rotation_outcome outcome = rotation_made;
    if (rotation_due_by_age()) {
        if (live_size() > 0)
            outcome = rotate(rotate_for_age, whole_lines_end());
        else
            rotation_restart_period();
    }
    if (outcome != rotation_stopped && rotation_waits() && rotation_settle() && live_size() >= pump.rotate_at_size)
        outcome = rotate(rotate_for_size, whole_lines_end());
    return outcome;
}

// Takes one piece of the program's output into the log: false when the
// pump stops before its end (the drain stopped it), `pump.untaken` then
// the program's bytes it did not take.
bool take_piece(const char *piece, DWORD length, bool stamped, DWORD program)
{
    pump.piece = piece;
    pump.piece_length = length;
    pump.piece_stamped = stamped;
    pump.piece_program = program;
    if (stage() == drain_gone)
        return stop_before(piece); // counted lost already
    if (!live_log_takes_piece())
        return true;
    // A log of one unended line is rotated where it stands (by age, as a
    // waiting archive settles, or past a limit that a refused rotation left
    // it over): a character it ends inside is ended first.
    if (live_line_end() == 0 &&
        (rotation_due_by_age() || rotation_waits() || live_size() + length > pump.rotate_at_size)) {
        DWORD rest = rest_of_character(piece, length, true);
        if (rest > 0)
            write_all(piece, rest, true);
        piece += rest;
        length -= rest;
    }
    if (rotate_when_due() == rotation_stopped)
        return stop_before(piece);
    return fill_and_rotate(piece, length);
}

// While a new archive waits for a reader of an older one and the program
// writes nothing, it is tried again now and then, and the log rotated if it
// grew past its limit meanwhile. Ends once there is output to read, or
// the pipe has lost its writers.
void settle_while_idle(void)
{
    while (rotation_waits() && !drain_closing()) {
        DWORD held = 0;
        if (!sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held > 0)
            return;
        if (rotation_settle()) {
            // One unended line is not rotated inside a character: the next
            // write ends it first. The archive a rotation makes here may
            // wait in its turn, and is tried again as this one was.
            if (!live_renamed() && live_size() >= pump.rotate_at_size &&
                (live_line_end() > 0 || !ends_inside_character()))
                rotate(rotate_for_size, whole_lines_end());
            continue;
        }
        sys.Sleep(settle_retry_ms);
    }
}

// Takes one read into the log; false when the pump stopped before its end.
bool take_read(const char *data, DWORD length, bool *line_begins)
{
    pump.untaken = 0;
    pump.copy_stopped = false;
    DWORD not_handed = 0;
    if (pump.timestamps)
        not_handed = stamp_log_lines(data, length, line_begins, take_piece);
    else
        take_piece(data, length, false, length);
    return not_handed + pump.untaken == 0;
}

// Waits on the pipe at rest. False when the pump is to end: the pipe's
// writers have gone (after everything they wrote has been read), or the
// drain closed it; `*dismissed` then says that the drain took it at rest
// on a pipe that some writer still holds: the drain has closed the log.
// A read that fails otherwise (the system short of resources) is tried
// again a moment later: the pipe still holds the program's output, and a
// pump that ended would leave the live log unguarded while the service runs.
bool read_at_rest(char *buffer, DWORD *got, bool *dismissed)
{
    for (;;) {
        int from = pump_working;
        if (!move_stage(&from, pump_at_rest))
            return false; // closed while it worked
        BOOL read = sys.ReadFile(pump.pipe, buffer, read_buffer_bytes, got, NULL);
        DWORD error = sys.GetLastError();
        from = pump_at_rest;
        if (!move_stage(&from, pump_working)) {
            // A read that ended as the drain took the pump at rest on a pipe
            // without writers was the tree's last: the drain waits for it.
            *dismissed = from == pump_dismissed;
            return read && *got > 0 && !*dismissed;
        }
        if (read || error == ERROR_BROKEN_PIPE)
            return read && *got > 0;
        sys.Sleep(log_open_retry_ms);
    }
}

DWORD WINAPI log_pump_main(LPVOID parameter)
{
    (void)parameter;
    char buffer[read_buffer_bytes];
    bool line_begins = true;
    rotation_remove_leftover();
    pump.spare_waits = pump.open_pending || !live_take_leftover_spare();
    if (!pump.open_pending)
        rotate_leftover_log();
    bool dismissed = false;
    for (DWORD got = 0;;) {
        settle_while_idle();
        if (!read_at_rest(buffer, &got, &dismissed))
            break;
        pump_read = pump_read + got;
        if (!take_read(buffer, got, &line_begins))
            break;
    }
    if (!dismissed) {
        live_close();
        // The last chance for a new archive whose reader has let go
        // meanwhile, or lets go within a moment (a poller's next pause);
        // the log is closed first, so that a drain that stops waiting cuts
        // only this short.
        for (ULONGLONG begun = sys.GetTickCount64();
             !drain_closing() && !rotation_settle() && sys.GetTickCount64() - begun < settle_retry_ms;) {
            count_moved(); // still at work, for the drain
            sys.Sleep(1);
        }
    }
    // The pipe's read end stays open for the drain's look at it, and the
    // drain closes it, unless it stopped waiting before this.
    if (__atomic_exchange_n(&pump_stage_now, pump_ended, __ATOMIC_SEQ_CST) == drain_gone)
        sys.CloseHandle(pump.pipe);
    return 0;
}

bool pipe_empty(void)
{
    DWORD held = 0;
    return !sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held == 0;
}

// The pipe has no writer left: neither the program's tree nor any process
// that outlived it can add to it.
bool pipe_writers_gone(void)
{
    DWORD held = 0;
    return !sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) && sys.GetLastError() == ERROR_BROKEN_PIPE;
}

// What the log must take in: what the pump has read and what waits in the
// pipe, read so that a read that ends in between is counted once.
ULONGLONG drain_target(void)
{
    for (;;) {
        ULONGLONG read = pump_read;
        DWORD held = 0;
        if (!sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL))
            held = 0;
        if (pump_read == read)
            return read + held;
    }
}

void close_pump_handles(void)
{
    live_close();
    if (pump.pipe != NULL)
        sys.CloseHandle(pump.pipe);
    pump.pipe = NULL;
}

// Waits while the pump takes in `target` bytes: as long as it keeps moving
// and at most `bound_ms` in all (less the wait for its last step), and
// log_drain_wait_ms once it stops moving. True when the pump has ended.
bool wait_while_pump_moves(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG bound_ms, ULONGLONG target)
{
    ULONGLONG begin = sys.GetTickCount64();
    ULONGLONG moved_at = begin;
    ULONGLONG seen = pump_progress;
    ULONGLONG last = begin + (bound_ms > close_wait_ms ? bound_ms - close_wait_ms : 0);
    for (;;) {
        ULONGLONG now = sys.GetTickCount64();
        ULONGLONG end = moved_at + log_drain_wait_ms;
        if (end > last)
            end = last;
        if (now >= end)
            return false;
        DWORD wait = slice != NULL ? slice(end - now) : (DWORD)(end - now);
        if (sys.WaitForSingleObject(pump_thread, wait) != WAIT_TIMEOUT)
            return true;
        // Taken in, and nothing more waits in the pipe: what comes now comes
        // from a writer that outlives the tree.
        if (pump_taken >= target && pipe_empty())
            return false;
        if (pump_progress != seen) {
            seen = pump_progress;
            moved_at = sys.GetTickCount64();
        }
    }
}

// Ends the pump: abandoned when it has not taken in `target`, else closing;
// dismissed (true) when it is at rest on a pipe that a writer outside the
// tree still holds, as it may be for ever. A pump at rest on a pipe without
// writers ends at once, perhaps after writing a read that ended just before.
bool close_pump(ULONGLONG target)
{
    int next = pump_taken < target ? pump_abandoned : pump_closing;
    for (;;) {
        int seen = stage();
        int to = seen == pump_at_rest && !pipe_writers_gone() ? pump_dismissed : next;
        if (move_stage(&seen, to))
            return to == pump_dismissed;
    }
}

// Waits up to close_wait_ms for a closed pump to finish what it handles, so
// that the host never ends between two steps of a rotation; the read of a
// dismissed pump is cancelled (again at each look, as it may not have begun
// yet), so that it ends too. True when the pump has ended.
bool wait_for_pump_end(DWORD (*slice)(ULONGLONG wanted_ms), bool dismissed)
{
    for (ULONGLONG until = sys.GetTickCount64() + close_wait_ms;;) {
        ULONGLONG now = sys.GetTickCount64();
        if (now >= until)
            return false;
        if (dismissed)
            sys.CancelSynchronousIo(pump_thread);
        DWORD wait = slice != NULL ? slice(until - now < 10 ? until - now : 10) : 10;
        if (sys.WaitForSingleObject(pump_thread, wait) != WAIT_TIMEOUT)
            return true;
    }
}

// The run's end: what the log lost and no event has counted yet is said
// once, with the run's whole loss: what no file took, and what the pump read
// or the drain waited for and did not take in.
void report_run_loss(ULONGLONG target)
{
    ULONGLONG read = pump_read;
    ULONGLONG reached = read > target ? read : target;
    ULONGLONG untaken = reached > pump_taken ? reached - pump_taken : 0;
    if (untaken > 0)
        report_loss("drain", ERROR_TIMEOUT, pump.dropped + untaken);
    else if (pump.dropped > pump.dropped_reported)
        report_loss(pump.drop_step, pump.drop_error, pump.dropped);
}

} // namespace

HANDLE start_log_pump(const char *path, const log_limits *limits, const log_host *host, const char **failed_step)
{
    memset(&pump, 0, sizeof pump);
    pump.host = host;
    pump_thread = NULL;
    pump_read = 0;
    pump_taken = 0;
    pump_stage_now = pump_working; // the thread begins at work: it may rotate first
    snprintf(pump.path, sizeof pump.path, "%s", path);
    pump.max_bytes = limits->max_bytes;
    pump.timestamps = limits->timestamps;
    pump.rotate_at_size = size_limit_after(0);
    rotation_reset(path, limits, host, count_moved);
    live_reset(path, go_on_copying, count_lost_tail);
    *failed_step = "CreateFile";
    // Readers that share read only and hold the log at the start are waited
    // for a moment, before the program runs; then it runs all the same. A
    // log that opens takes up where it stands: a new one begins its period
    // now, one from an earlier run goes on with its own; the thread rotates
    // one over its limit.
    bool created = false;
    for (DWORD waited = 0; !live_open(&created); waited += log_open_retry_ms) {
        if (sys.GetLastError() != ERROR_SHARING_VIOLATION)
            return INVALID_HANDLE_VALUE;
        if (waited >= log_open_wait_ms) {
            pump.open_pending = true;
            pump.pending_since = sys.GetTickCount64();
            break;
        }
        sys.Sleep(log_open_retry_ms);
    }
    if (!pump.open_pending)
        rotation_begin(created);

    // Only the write end is inherited, so that the pipe ends when the
    // child's tree has closed it.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE read_end = NULL;
    HANDLE write_end = NULL;
    if (!sys.CreatePipe(&read_end, &write_end, &inheritable, pipe_buffer_bytes)) {
        *failed_step = "CreatePipe";
        DWORD error = sys.GetLastError();
        live_close();
        sys.SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    pump.pipe = read_end;
    *failed_step = "SetHandleInformation";
    if (sys.SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        *failed_step = "CreateThread";
        pump_thread = sys.CreateThread(NULL, thread_stack_bytes, log_pump_main, NULL,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    }
    if (pump_thread == NULL) {
        DWORD error = sys.GetLastError();
        sys.CloseHandle(write_end);
        close_pump_handles();
        sys.SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return write_end;
}

void finish_log_pump(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG bound_ms)
{
    if (pump_thread == NULL)
        return;
    // What had reached the pipe by now, the program's tree having ended, is
    // what the log must take in. A writer that outlives the tree (a process
    // that left the job) may hold the pipe and go on writing for ever: what
    // it writes from now on is not waited for. A pump that is still busy
    // with the backlog (a flood that filled the pipe, many rotations, a
    // copy) is waited for as long as it keeps moving, within the bound.
    ULONGLONG target = drain_target();
    bool ended = wait_while_pump_moves(slice, bound_ms, target);
    if (!ended) {
        bool dismissed = close_pump(target);
        if (dismissed)
            live_close(); // the pump never touches the log again
        ended = wait_for_pump_end(slice, dismissed) ||
                __atomic_exchange_n(&pump_stage_now, drain_gone, __ATOMIC_SEQ_CST) == pump_ended;
    }
    report_run_loss(target);
    if (ended) {
        sys.CloseHandle(pump.pipe);
        pump.pipe = NULL;
    }
    sys.CloseHandle(pump_thread);
    pump_thread = NULL;
}

void forget_log_pump(void)
{
    pump_thread = NULL;
}
