// Service host: the `run` process's ServiceMain, its control handler and
// the supervised child.
#pragma once

#include "log/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

enum {
    start_pending_hint_ms = 5000,
    // While it stops the program the host reports again at least this
    // often, with a rising checkpoint and a hint that covers the next one.
    progress_interval_ms = 2500,
    progress_hint_ms = 5000,
    // The pause between tries to reach a child's console that is not made yet.
    attach_retry_ms = 10,
    // The pause between looks at the job's count when it has no port.
    job_poll_ms = 50,
    // While a stop waits, the program's windows are looked for again this
    // often (windows that come late are asked too), and whether its stop
    // command has ended; while USER32 still loads, whether it has.
    stop_watch_ms = 250,
    window_load_poll_ms = 50,
    // The windows a stop asks, each once; past as many, no more are asked.
    asked_windows_max = 512,
};

// One hosted run's whole state. Its threads:
// - the dispatcher's thread runs host_control_handler, which reads
//   status_handle, stop_event and stop_wait: the service main writes them
//   before the running report, and the SCM sends no control before it;
// - report_lock guards the flags and the progress below it, which the
//   handler and the service main share; the final report itself goes out
//   unlocked, as the SCM may call the handler while it takes it;
// - the service main's thread owns everything else; the log's thread
//   (log/log.h) only reads event_source, set before it, and `stopping`.
// A test puts it back to its state at process start with one assignment.
struct hosted_run {
    SERVICE_STATUS_HANDLE status_handle;
    HANDLE stop_event;
    // The stop wait of this run: StopTimeoutMs, or stop_wait_ms.
    DWORD stop_wait = stop_wait_ms;
    PROCESS_INFORMATION child_process;
    // The job that holds the child and everything it starts; NULL when the
    // child runs outside a job. Its port tells when the job has emptied; it
    // is attached only when the host waits for that, so that nothing queues
    // on it while the service runs, and stays NULL when the system gives none.
    HANDLE child_job;
    HANDLE child_job_port;
    // The Application log's source, registered once and kept for the
    // process's life: the log thread may report until the process ends.
    HANDLE event_source;
    // The step of the last failed launch, for its event: a text value's
    // name ("Command", "WorkDir", "LogFile", "StopCommand"), "log limits",
    // "log path", "stop timeout", "done exit codes", "environment expand",
    // "environment", "CreateProcess", "ResumeThread".
    const char *launch_step;

    // The stop's watch, on the service main's thread alone: from the
    // request to the end of the tree, the stop command's end is looked at
    // and the windows looked for, at next_watch_at. The stop command's
    // process, NULL once it has ended (or there is none); the thread that
    // loads USER32, NULL once it is done (or none was needed); the windows
    // asked so far.
    bool watching;
    bool watching_windows;
    bool window_load_begun;
    ULONGLONG next_watch_at;
    HANDLE stop_command_process;
    HANDLE window_loader;
    DWORD asked_count;
    HWND asked_windows[asked_windows_max];

    // Under report_lock: once the final report is under way no stop-pending
    // report is sent, and a stop accepted before it (stop_asked) makes it a
    // stop on request; while the host stops the program it reports again
    // when next_progress_at has come, with the next checkpoint.
    bool final_report_sent;
    bool stop_asked;
    bool stopping;
    DWORD checkpoint;
    ULONGLONG next_progress_at;
};
extern hosted_run run;

void WINAPI host_service_main(DWORD argc, LPSTR *argv);
DWORD WINAPI host_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
BOOL WINAPI ignore_console_ctrl(DWORD ctrl_type);

// Creates the child from the settings of `hosted_service_name`: 0 with
// `child_process`.hProcess open, or -1 with the cause in the last-error value.
int launch_program(void);

// The event log. `open_event_source` registers the source once; each
// report carries the service's name and then the given strings (NULL ends
// them), with the type of the ID's severity. Nothing when there is no source.
void open_event_source(void);
void report_event(DWORD id, const char *second = NULL, const char *third = NULL, const char *fourth = NULL);
// An event whose last string is "<what>: (<code>) <system text>", or
// "(<code>) <system text>" with a NULL `what`, after `second` and, when
// given, `third`.
void report_system_error(DWORD id, const char *second, const char *what, DWORD code, const char *third = NULL);

// Whether the program's end with `code` means it has finished its work
// (one of DoneExitCodes, as the last launch read them).
bool is_done_exit_code(DWORD code);

// The stop command of this run (StopCommand as stored, with its type:
// REG_EXPAND_SZ is expanded when it runs; empty when there is none), the
// directory it runs in (the program's), and the inheritable handle of
// the program's output (its log file, or the limited log's pipe) that it
// writes to, kept from the launch until the stop or the program's end
// (NULL when there is none).
enum { stop_command_size = 8192 };
extern char stop_command_line[stop_command_size];
extern DWORD stop_command_type;
extern char stop_command_dir[260];
extern HANDLE stop_command_output;

// Gives `startup` the host's own desktop by name, when the host has one:
// the program and its stop command are started there.
void name_own_desktop(STARTUPINFOA *startup);

// The first word of a stored command line, the program, without its quotes.
void program_of(const char *command, char *program, size_t capacity);

// The ways a stop asks the program to finish, besides its Ctrl+C.
// run_stop_command runs the stop command in the program's job, with the
// program's environment and KESTRUN_PID, its output into the program's
// log; true when it started (its end is then watched), false when there is
// none or it could not be started (then reported). Either way the output
// handle is closed. A program word without a directory part is looked for
// in the work directory first, then as the system finds programs; a
// relative path with one means the work directory.
bool run_stop_command(void);
// Begins the search for the program's windows: USER32 is loaded on a
// thread of its own, so that a program that ends at its Ctrl+C is not
// kept waiting for it.
void begin_window_search(void);
// One look of the stop's watch, when next_watch_at has come: a stop
// command that ended with a code other than 0 while the program still
// runs is reported; every top-level window of every process in the
// program's job (of the child alone outside a job) that has not been
// asked yet gets WM_CLOSE, but console windows. Returns the time until
// the next look.
DWORD watch_stop(void);
// Ends the watch, with a last look at the stop command.
void end_stop_watch(void);
// Waits, within `budget_ms`, for a USER32 load that the watch began and
// that still runs (it fills the platform table's window entries), the
// waits cut by `slice` for the stop's progress reports.
void join_window_loader(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG budget_ms);
// Whether the child's image is built for the GUI subsystem: such a program
// has no console and never will.
bool child_is_windowed(void);

// Puts the host back to its state at process start (used between runs in
// one process, which only tests do): the run, and the stop command.
void reset_host_state(void);
