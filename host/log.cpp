// The limited log: the child writes into a pipe, and a thread of the host
// appends what arrives to the log file, renaming it aside before a write
// would pass the size limit, or at the first write once the log has been
// written for its period.
#include <stdio.h>
#include <string.h>

#include "host/host.h"
#include "host/log_stamp.h"
#include "messages.h"

HANDLE log_thread;

namespace {

// What the pump works on; the thread owns the pipe's read end and the log
// file from its start to its end.
struct log_pump_state {
    char path[260];
    ULONGLONG max_bytes; // 0: no limit by size
    DWORD keep;
    bool timestamps;
    ULONGLONG period_ms;    // 0: no rotation by age
    ULONGLONG period_start; // the tick count at which the current log's period began
    HANDLE pipe;
    HANDLE file;
    ULONGLONG size;     // of the current file
    ULONGLONG limit_at; // the size at which the next write renames it aside
    // The first failed rotation of a run is reported, and then the first
    // that succeeds again; nothing more, however long it keeps failing.
    bool failure_reported;
    bool recovery_reported;
};

log_pump_state pump;
// Large, so that a program's big writes cross in few transfers. The read
// buffer lives on the thread's stack, which is made big enough for it and
// for the stamped log's gathering (host/log_stamp.cpp) below it.
const DWORD pipe_buffer_bytes = 1 << 20;
const DWORD read_buffer_bytes = 256 * 1024;
const SIZE_T thread_stack_bytes = 1 << 20;

HANDLE open_log_file(const char *path)
{
    return sys.CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

ULONGLONG file_size(HANDLE file)
{
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !sys.GetFileSizeEx(file, &size))
        return 0;
    return (ULONGLONG)size.QuadPart;
}

// "<log>.<n>"
void numbered_name(char *name, size_t capacity, DWORD n)
{
    snprintf(name, capacity, "%s.%lu", pump.path, (unsigned long)n);
}

// The size at which a log that holds `size` bytes now is next renamed.
ULONGLONG size_limit_after(ULONGLONG size)
{
    return pump.max_bytes == 0 ? ~0ull : size + pump.max_bytes;
}

// <log>.(keep-1) becomes <log>.keep (the oldest goes), and so on down to
// <log> becoming <log>.1; then a fresh <log>. When the log itself cannot
// be renamed (another process holds it open, say), writing goes on in it
// and the next try comes when it has grown by another limit: nothing is
// lost for the sake of the limit.
void rotate_log(void)
{
    if (pump.file != INVALID_HANDLE_VALUE) {
        sys.CloseHandle(pump.file);
        pump.file = INVALID_HANDLE_VALUE;
    }
    char from[272];
    char to[272];
    bool moved;
    if (pump.keep == 0) {
        moved = sys.DeleteFileA(pump.path) != 0;
    } else {
        for (DWORD n = pump.keep - 1; n >= 1; --n) {
            numbered_name(from, sizeof from, n);
            numbered_name(to, sizeof to, n + 1);
            sys.MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING); // a gap in the numbers is no fault
        }
        numbered_name(to, sizeof to, 1);
        moved = sys.MoveFileExA(pump.path, to, MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!moved && !pump.failure_reported) {
        pump.failure_reported = true;
        report_system_error(MSG_ROTATION_FAILED, pump.path, pump.keep == 0 ? "DeleteFile" : "MoveFileEx",
                            sys.GetLastError());
    } else if (moved && pump.failure_reported && !pump.recovery_reported) {
        pump.recovery_reported = true;
        report_event(MSG_ROTATION_RECOVERED, pump.path);
    }
    pump.file = open_log_file(pump.path);
    pump.size = file_size(pump.file);
    pump.limit_at = size_limit_after(moved ? 0 : pump.size);
    // The tick count, not the file's times: a file made again under the
    // same name within seconds can keep the old one's creation time. A log
    // that could not be renamed is tried again a period later.
    pump.period_start = sys.GetTickCount64();
}

void write_all(const char *data, DWORD length)
{
    if (pump.file == INVALID_HANDLE_VALUE) {
        pump.file = open_log_file(pump.path);
        pump.size = file_size(pump.file);
    }
    while (length > 0 && pump.file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!sys.WriteFile(pump.file, data, length, &written, NULL) || written == 0)
            return; // a full disk: what cannot be written is dropped, the pipe still drained
        pump.size += written;
        data += written;
        length -= written;
    }
}

// Fills the log up to the limit, renames it aside, and goes on in the
// fresh one: each renamed log holds exactly the limit, and together with
// the current one they hold what the program wrote, byte for byte.
void append_to_log(const char *data, DWORD length)
{
    ULONGLONG now = pump.period_ms != 0 ? sys.GetTickCount64() : 0;
    if (pump.period_ms != 0 && now - pump.period_start >= pump.period_ms) {
        // Only a write begins a new log: one that got nothing in its
        // period is kept, and its period begins now.
        if (pump.size > 0)
            rotate_log();
        else
            pump.period_start = now;
    }
    while (length > 0) {
        if (pump.size >= pump.limit_at)
            rotate_log();
        ULONGLONG room = pump.limit_at > pump.size ? pump.limit_at - pump.size : length;
        DWORD piece = room < length ? (DWORD)room : length;
        write_all(data, piece);
        data += piece;
        length -= piece;
    }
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
        if (pump.timestamps)
            stamp_log_lines(buffer, got, &line_begins, append_to_log);
        else
            append_to_log(buffer, got);
    }
    sys.CloseHandle(pump.pipe);
    pump.pipe = NULL;
    if (pump.file != INVALID_HANDLE_VALUE) {
        sys.CloseHandle(pump.file);
        pump.file = INVALID_HANDLE_VALUE;
    }
    return 0;
}

} // namespace

HANDLE start_log_pump(const char *path, const log_limits *limits)
{
    snprintf(pump.path, sizeof pump.path, "%s", path);
    pump.max_bytes = limits->max_bytes;
    pump.keep = limits->keep;
    pump.timestamps = limits->timestamps;
    pump.period_ms = (ULONGLONG)limits->rotate_seconds * 1000;
    pump.period_start = sys.GetTickCount64();
    pump.failure_reported = false;
    pump.recovery_reported = false;
    pump.limit_at = size_limit_after(0);
    pump.file = open_log_file(path);
    if (pump.file == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    pump.size = file_size(pump.file);
    if (pump.size > pump.limit_at)
        rotate_log(); // a log left over the limit goes aside before the program writes

    // Only the write end is inherited, so that the pipe ends when the
    // child's tree has closed it.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE read_end = NULL;
    HANDLE write_end = NULL;
    if (!sys.CreatePipe(&read_end, &write_end, &inheritable, pipe_buffer_bytes)) {
        sys.CloseHandle(pump.file);
        pump.file = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    pump.pipe = read_end;
    if (sys.SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0))
        log_thread = sys.CreateThread(NULL, thread_stack_bytes, log_pump_main, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                      NULL);
    if (log_thread == NULL) {
        sys.CloseHandle(write_end);
        sys.CloseHandle(read_end);
        sys.CloseHandle(pump.file);
        pump.pipe = NULL;
        pump.file = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    return write_end;
}

void finish_log_pump(DWORD bound_ms)
{
    if (log_thread == NULL)
        return;
    // A process that left the job may still hold the pipe: the report does
    // not wait for it past the bound, and the thread ends with the process.
    sys.WaitForSingleObject(log_thread, bound_ms);
    sys.CloseHandle(log_thread);
    log_thread = NULL;
}
