// The limited log's pump and its drain: the child writes into a pipe, and a
// thread of the host appends what arrives to the live log (log/log_file.h),
// rotating it (log/log_rotate.h) at the end of the last whole line that
// fits within the size limit, or at the first write once the log is as old
// as its period. Only a line longer than the limit is cut, at the limit.
#include <stdio.h>
#include <string.h>

#include "log/log.h"
#include "log/log_file.h"
#include "log/log_rotate.h"
#include "log/log_stamp.h"
#include "messages.h"


namespace {

// What the pump works on; the thread owns the pipe's read end and the log
// from its start to its end.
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
    DWORD open_error;
    ULONGLONG pending_since; // the tick count at which the start gave up
    ULONGLONG limit_at; // the size at which the log is rotated
    // The last rotation ended its archive inside a line: with stamps, the
    // line's rest begins the live log with a stamp of its own.
    bool restamp;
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
// Where the pump stands, for the drain: at rest while it waits on the pipe,
// working while it handles what it read (or begins), closing once the drain
// has what it waits for, or gives up: the pump then ends before its next
// read, and stops a copy between two chunks. The drain's switch to closing
// tells it whether the pump was at rest (nothing to wait for) or working
// (it finishes what it handles and ends).
enum { pump_at_rest, pump_working, pump_closing };
int pump_state;
// Set by a drain that gives up with output not yet taken in: the host ends
// within a moment, so the pump stops at its next rotation rather than be
// cut off between two of its renames. `cut_short` says that the read it
// handled was not all taken in.
volatile bool pump_given_up;
bool cut_short;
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

bool closing(void)
{
    return __atomic_load_n(&pump_state, __ATOMIC_SEQ_CST) == pump_closing;
}

bool count_copied(DWORD bytes)
{
    pump_progress = pump_progress + bytes;
    return !closing();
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

// One rotation, by size or by age, the archive ending at `cut`. A rotation
// that fails is reported once and tried again at the next limit (by size)
// or a period later (by age), the other bound where it was; one that waits
// for a reader of an older archive is tried again at each write, and while
// the program writes nothing. A copy that the drain stopped is no failure.
bool rotate(bool by_size, ULONGLONG cut)
{
    pump_progress = pump_progress + 1;
    bool inside = pump.timestamps && cut > live_line_end();
    if (rotate_live_log(cut)) {
        pump.limit_at = size_limit_after(0);
        pump.restamp = inside && !live_renamed();
        if (pump.rotation_failure_reported && !pump.rotation_recovery_reported) {
            pump.rotation_recovery_reported = true;
            pump.host->report(MSG_ROTATION_RECOVERED, pump.path, NULL, NULL);
        }
        return true;
    }
    if (closing())
        return false;
    if (!pump.rotation_failure_reported) {
        pump.rotation_failure_reported = true;
        const char *step;
        DWORD error;
        rotation_failure(&step, &error);
        pump.host->report_error(MSG_ROTATION_FAILED, pump.path, step, error, NULL);
    }
    if (rotation_waits())
        return false;
    if (by_size)
        pump.limit_at = size_limit_after(live_size());
    else
        rotation_restart_period();
    return false;
}

// Where a rotation cuts the live log: after its last whole line, or where
// it stands when it holds no whole line (a line longer than the limit, or
// output without line feeds).
ULONGLONG whole_lines_end(void)
{
    return live_line_end() > 0 ? live_line_end() : live_size();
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
        pump.host->report_error(MSG_LOG_WRITE_FAILED, pump.path, step, error, count);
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
    pump.host->report_error(MSG_LOG_WRITE_FAILED, pump.path, pump.drop_step, pump.drop_error, count);
    pump.dropped_reported = pump.dropped;
}

// A live log left over the limit goes aside before anything is added.
void rotate_if_over(void)
{
    if (live_size() > pump.limit_at)
        rotate(true, live_size());
}

// Whether the pump may go on holding its output back for a reader: not once
// the program would have to wait for it (the pipe is half full), nor once a
// stop is under way (its whole time is announced, and covered at a reboot),
// nor for longer in all than a drain waits for a pump that moves. A pipe that
// can no longer be looked at has lost its writers: nobody waits on it.
bool may_hold_output(ULONGLONG since)
{
    DWORD held = 0;
    // A look that misses the stop's beginning by a moment only holds the
    // output 10 ms longer.
    return !pump.host->stopping() && !closing() && sys.GetTickCount64() - since < log_drain_cap_ms &&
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
        if (live_open(&created)) {
            pump.open_pending = false;
            rotation_begin(created);
            rotate_if_over();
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
        if (!live_write(data, length, &written)) {
            drop_output(length, "WriteFile", sys.GetLastError());
            return;
        }
        pump_progress = pump_progress + written;
        data += written;
        length -= written;
    }
    if (pump.write_failing && !pump.write_recovery_reported) {
        pump.write_recovery_reported = true;
        format_count(count, pump.dropped);
        pump.host->report(MSG_LOG_WRITE_RECOVERED, pump.path, count, NULL);
        pump.dropped_reported = pump.dropped;
    }
    pump.write_failing = false;
}

// A line cut by a rotation goes on in the live log after a stamp.
void restamp_if_cut(void)
{
    if (!pump.restamp)
        return;
    pump.restamp = false;
    char stamp[log_stamp_length];
    format_log_stamp(stamp);
    write_all(stamp, log_stamp_length);
}

// Fills the log with whole lines up to the limit, rotates it, and goes on
// in the fresh one. Together with the live log, the archives hold what the
// program wrote, byte for byte (with stamps, a stamp more before the rest
// of a line cut at the limit).
void append_to_log(const char *data, DWORD length)
{
    if (cut_short)
        return;
    if (pump.open_pending && !open_pending_log()) {
        drop_output(length, "CreateFile", pump.open_error);
        return;
    }
    if (live_renamed())
        live_open_fresh(live_size());
    if (!live_renamed() && !live_guard_again()) {
        // The live log went from its name while unguarded: the output goes
        // on in a fresh live log, not in a file nobody finds.
        live_set_gone();
        live_open_fresh(live_size());
    }
    if (live_renamed()) {
        write_all(data, length); // no rotation until a fresh log is open
        return;
    }
    // Only a write begins a new log: one that got nothing in its period is
    // kept, and its period begins now.
    if (rotation_due_by_age()) {
        if (live_size() > 0)
            rotate(false, whole_lines_end());
        else
            rotation_restart_period();
    }
    if (rotation_waits() && rotation_settle() && live_size() >= pump.limit_at)
        rotate(true, whole_lines_end());
    while (length > 0) {
        restamp_if_cut();
        ULONGLONG size = live_size();
        ULONGLONG room = pump.limit_at > size ? pump.limit_at - size : 0;
        if (length <= room || live_renamed()) {
            write_all(data, length);
            return;
        }
        // The whole lines that fit go in; a line that does not fit goes
        // whole to the next log, or, when it began this one (it alone is
        // longer than the limit), is cut at the limit.
        if (pump_given_up) {
            cut_short = true;
            return;
        }
        DWORD piece = live_whole_lines(data, (DWORD)room);
        if (piece == 0 && live_line_end() == 0)
            piece = (DWORD)room;
        write_all(data, piece);
        data += piece;
        length -= piece;
        if (!rotate(true, piece > 0 || live_line_end() == 0 ? live_size() : live_line_end())) {
            // The log grows on while it cannot be rotated.
            restamp_if_cut();
            write_all(data, length);
            return;
        }
    }
}

// While a new archive waits for a reader of an older one and the program
// writes nothing, it is tried again now and then, and the log rotated if it
// grew past its limit meanwhile. Ends once there is output to read, or
// the pipe has lost its writers.
void settle_while_idle(void)
{
    while (rotation_waits() && !closing()) {
        DWORD held = 0;
        if (!sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held > 0)
            return;
        if (rotation_settle()) {
            if (live_size() >= pump.limit_at)
                rotate(true, whole_lines_end());
            return;
        }
        sys.Sleep(settle_retry_ms);
    }
}

// The pipe has no writer left: neither the program's tree nor any process
// that outlived it can add to it.
bool pipe_writers_gone(void)
{
    DWORD held = 0;
    return !sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) && sys.GetLastError() == ERROR_BROKEN_PIPE;
}

DWORD WINAPI log_pump_main(LPVOID parameter)
{
    (void)parameter;
    char buffer[read_buffer_bytes];
    bool line_begins = true;
    rotation_remove_leftover();
    if (!pump.open_pending)
        rotate_if_over();
    for (;;) {
        settle_while_idle();
        int working = pump_working;
        if (!__atomic_compare_exchange_n(&pump_state, &working, pump_at_rest, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break; // closing
        DWORD got = 0;
        // Ends when the last writer of the pipe has gone (the child's whole
        // tree), after everything it wrote has been read.
        BOOL read = sys.ReadFile(pump.pipe, buffer, sizeof buffer, &got, NULL);
        // A read that ends once the drain took the pump at rest is not the
        // tree's: the host may be gone before it is written.
        // But one that ended just before, on a pipe that has lost its
        // writers since, is the tree's last: the drain waits for the pump to
        // end then, and it is written.
        int at_rest = pump_at_rest;
        if (!__atomic_compare_exchange_n(&pump_state, &at_rest, pump_working, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST) &&
            (!read || got == 0 || !pipe_writers_gone()))
            return 0;
        if (!read || got == 0)
            break;
        pump_read = pump_read + got;
        if (pump.timestamps)
            stamp_log_lines(buffer, got, &line_begins, append_to_log);
        else
            append_to_log(buffer, got);
        if (cut_short)
            break;
        pump_taken = pump_taken + got;
    }
    // The last chance for a new archive whose reader has let go meanwhile.
    if (!closing())
        rotation_settle();
    report_whole_loss();
    // The pipe's read end stays open for the drain's look at it; the drain
    // closes it once this thread has ended.
    live_close();
    return 0;
}

bool pipe_empty(void)
{
    DWORD held = 0;
    return !sys.PeekNamedPipe(pump.pipe, NULL, 0, NULL, &held, NULL) || held == 0;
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

} // namespace

HANDLE start_log_pump(const char *path, const log_limits *limits, const log_host *host, const char **failed_step)
{
    memset(&pump, 0, sizeof pump);
    pump.host = host;
    pump_thread = NULL;
    pump_read = 0;
    pump_taken = 0;
    pump_given_up = false;
    cut_short = false;
    pump_state = pump_working; // the thread begins at work: it may rotate first
    snprintf(pump.path, sizeof pump.path, "%s", path);
    pump.max_bytes = limits->max_bytes;
    pump.timestamps = limits->timestamps;
    pump.limit_at = size_limit_after(0);
    rotation_reset(path, limits, host, count_moved);
    char spare[272];
    copy_name(spare, sizeof spare);
    live_reset(path, spare, count_copied);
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
    ULONGLONG begin = sys.GetTickCount64();
    ULONGLONG moved_at = begin;
    ULONGLONG seen = pump_progress;
    bool ended = false;
    // The wait for the pump to finish its step once closed comes out of the
    // bound too, so that the whole drain keeps within it.
    ULONGLONG last = begin + (bound_ms > close_wait_ms ? bound_ms - close_wait_ms : 0);
    for (;;) {
        ULONGLONG now = sys.GetTickCount64();
        ULONGLONG end = moved_at + log_drain_wait_ms;
        if (end > last)
            end = last;
        if (now >= end)
            break;
        DWORD wait = slice != NULL ? slice(end - now) : (DWORD)(end - now);
        if (sys.WaitForSingleObject(pump_thread, wait) != WAIT_TIMEOUT) {
            ended = true;
            break;
        }
        // Taken in, and nothing more waits in the pipe: what comes now comes
        // from a writer that outlives the tree.
        if (pump_taken >= target && pipe_empty())
            break;
        if (pump_progress != seen) {
            seen = pump_progress;
            moved_at = sys.GetTickCount64();
        }
    }
    // The pump ends at its next read, and a copy at its next chunk; what it
    // handles now it finishes, so that the host never ends between two steps
    // of a rotation. A pump that waits on the pipe is at rest already.
    pump_given_up = pump_taken < target;
    bool at_rest = __atomic_exchange_n(&pump_state, pump_closing, __ATOMIC_SEQ_CST) == pump_at_rest;
    // A pump at rest on a pipe without writers ends at once, perhaps after
    // writing a read that ended just before the switch: it is waited for.
    if (at_rest && pipe_writers_gone())
        at_rest = false;
    for (ULONGLONG until = sys.GetTickCount64() + close_wait_ms; !ended && !at_rest;) {
        ULONGLONG now = sys.GetTickCount64();
        if (now >= until)
            break;
        DWORD wait = slice != NULL ? slice(until - now < 10 ? until - now : 10) : 10;
        ended = sys.WaitForSingleObject(pump_thread, wait) != WAIT_TIMEOUT;
    }
    // What the log did not take in is said, with the run's whole loss.
    ULONGLONG taken = pump_taken;
    if (taken < target) {
        char count[24];
        format_count(count, pump.dropped + (target - taken));
        pump.host->report_error(MSG_LOG_WRITE_FAILED, pump.path, "drain", ERROR_TIMEOUT, count);
    }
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
