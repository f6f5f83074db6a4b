// Service host: the `run` process's ServiceMain, its control handler and
// the supervised child.
#pragma once

#include "platform/platform.h"

extern SERVICE_STATUS_HANDLE status_handle;
extern HANDLE stop_event;
extern PROCESS_INFORMATION child_process;
// The job that holds the child and everything it starts; NULL when the
// child runs outside a job. Its port tells when the job has emptied; it is
// attached only when the host waits for that, so that nothing queues on it
// while the service runs, and stays NULL when the system gives none.
extern HANDLE child_job;
extern HANDLE child_job_port;
// The thread that copies the child's output into a size-limited log; NULL
// when the child writes to its log itself, or has none.
extern HANDLE log_thread;

enum {
    // How long a stop waits for the program after its Ctrl+C, unless the
    // service's StopTimeoutMs says otherwise.
    stop_wait_ms = 20000,
    start_pending_hint_ms = 5000,
    // While it stops the program the host reports again at least this
    // often, with a rising checkpoint and a hint that covers the next one.
    progress_interval_ms = 2500,
    progress_hint_ms = 5000,
    // What the preshutdown timeout gives beyond the whole stop's bound.
    preshutdown_margin_ms = 5000,
    // The pause between tries to reach a child's console that is not made yet.
    attach_retry_ms = 10,
    // Once the job is terminated, the longest wait for it to empty. With the
    // stop wait and the log's drain it bounds a whole stop (whole_stop_bound_ms).
    tree_end_wait_ms = 3000,
    // The pause between looks at the job's count when it has no port.
    job_poll_ms = 50,
    // The longest wait for the log thread to write what the child's tree
    // left in the pipe, within what the stop-pending hint leaves.
    log_drain_wait_ms = 2000,
    // The smallest log limit, the most rotated logs kept, and the bounds of
    // a log's period.
    log_min_bytes = 4096,
    log_keep_default = 5,
    log_keep_limit = 99,
    log_rotate_min_seconds = 60,
    log_rotate_max_seconds = 31536000,
};

// The stop wait of this run: StopTimeoutMs, or stop_wait_ms.
extern DWORD stop_wait;

// The longest a whole stop takes with this stop wait: the wait, the end of
// the tree and the log's drain. The stop-pending report's hint.
inline DWORD whole_stop_bound_ms(DWORD wait)
{
    return wait + tree_end_wait_ms + log_drain_wait_ms;
}

// What may be waited for such a stop from outside: the whole stop and a
// margin. A reboot's preshutdown timeout, and how long `stop` polls.
inline DWORD outside_stop_wait_ms(DWORD wait)
{
    return whole_stop_bound_ms(wait) + preshutdown_margin_ms;
}

void WINAPI host_service_main(DWORD argc, LPSTR *argv);
DWORD WINAPI host_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
BOOL WINAPI ignore_console_ctrl(DWORD ctrl_type);

// Creates the child from the settings of `hosted_service_name`: 0 with
// `child_process`.hProcess open, or -1 with the cause in the last-error value.
int launch_program(void);

// When a log is renamed aside: past `max_bytes` (0: never by size), or once
// it has been written for `rotate_seconds` (0: never by age); `keep`
// renamed logs are kept. With `timestamps` every line is stamped with the
// time it came (host/log_stamp.h).
struct log_limits {
    ULONGLONG max_bytes;
    DWORD keep;
    DWORD rotate_seconds;
    bool timestamps;
};

// Opens `path` as a log with these limits (rotated first when it is
// already over its size), and starts the thread that fills it from a pipe.
// Returns the pipe's inheritable write end for the child, or
// INVALID_HANDLE_VALUE when the log cannot be opened or the pipe or thread
// cannot be had (the child then runs without its log, as with any log that
// cannot be opened).
HANDLE start_log_pump(const char *path, const log_limits *limits);
// Waits, at most `bound_ms`, until the log thread has written everything
// the child's tree wrote, and closes it. Nothing when there is no thread.
void finish_log_pump(DWORD bound_ms);

// The event log. `open_event_source` registers the source once; each
// report carries the service's name and then the given strings (NULL ends
// them), with the type of the ID's severity. Nothing when there is no source.
extern HANDLE event_source;
void open_event_source(void);
void report_event(DWORD id, const char *second = NULL, const char *third = NULL, const char *fourth = NULL);
// An event whose last string is "<what>: (<code>) <system text>".
void report_system_error(DWORD id, const char *second, const char *what, DWORD code);

// The step of the last failed launch, for its event: "settings", "log
// limits", "stop timeout", "environment", "CreateProcess", "ResumeThread".
extern const char *launch_step;

// Puts the host back to its state at process start (used between runs in
// one process, which only tests do).
void reset_host_state(void);
