#include <string.h>

#include "cli/cli.h"
#include "host/host.h"
#include "messages.h"

#include <stdio.h>


// Reports are serialised so that no stop-pending report can follow the
// final one: the handler runs on the dispatcher's thread.
static SRWLOCK report_lock = SRWLOCK_INIT;

// Preshutdown is how a service gets its whole stop at a reboot: the SCM
// waits for it up to the service's preshutdown timeout, where services that
// take only shutdown share a few seconds. Shutdown stays accepted for a
// system that sends it anyway.
static const DWORD accepts_stop = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;


hosted_run run;

static void send_report(DWORD state, DWORD controls, DWORD win32_code, DWORD specific_code, DWORD wait_hint,
                        DWORD check_point = 0)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls;
    status.dwWin32ExitCode = win32_code;
    status.dwServiceSpecificExitCode = specific_code;
    status.dwCheckPoint = check_point;
    status.dwWaitHint = wait_hint;
    sys.SetServiceStatus(run.status_handle, &status);
}

// Marks the final report as under way, and tells whether a stop was
// accepted before it. The flag is set under the lock, so a stop-pending
// report either went out before it (and the stop ends as asked) or is
// never sent.
static bool close_reports(void)
{
    sys.AcquireSRWLockExclusive(&report_lock);
    run.final_report_sent = true;
    bool asked = run.stop_asked;
    sys.ReleaseSRWLockExclusive(&report_lock);
    return asked;
}

// Unlocked, as the SCM may call the handler while it takes the report.
static void send_final_report(DWORD specific_code)
{
    send_report(SERVICE_STOPPED, accepts_stop, specific_code != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR,
                specific_code, 0);
}

// The longest the next wait of a stop may take, at most `wanted_ms`: it ends
// in time for the next progress report, which is sent first when it is due.
static DWORD progress_wait(ULONGLONG wanted_ms)
{
    ULONGLONG now = sys.GetTickCount64();
    if (now >= run.next_progress_at) {
        sys.AcquireSRWLockExclusive(&report_lock);
        if (!run.final_report_sent)
            send_report(SERVICE_STOP_PENDING, accepts_stop, NO_ERROR, 0, progress_hint_ms, ++run.checkpoint);
        sys.ReleaseSRWLockExclusive(&report_lock);
        run.next_progress_at = now + progress_interval_ms;
    }
    // The watch's looks, between the same waits.
    if (run.watching && now >= run.next_watch_at) {
        run.next_watch_at = now + watch_stop();
        now = sys.GetTickCount64();
    }
    ULONGLONG next = run.watching && run.next_watch_at < run.next_progress_at ? run.next_watch_at : run.next_progress_at;
    ULONGLONG until = next > now ? next - now : 0;
    return (DWORD)(wanted_ms < until ? wanted_ms : until);
}

// The same within a stop; outside one every wait takes what it wants.
static DWORD next_wait(ULONGLONG wanted_ms)
{
    if (!run.stopping)
        return wanted_ms < INFINITE ? (DWORD)wanted_ms : INFINITE - 1;
    return progress_wait(wanted_ms);
}

// The number of processes in the child's job, by the job's own count;
// (DWORD)-1 when the system does not tell.
static DWORD job_active_processes(void)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    memset(&accounting, 0, sizeof accounting);
    if (!sys.QueryInformationJobObject(run.child_job, JobObjectBasicAccountingInformation, &accounting,
                                       sizeof accounting, NULL))
        return (DWORD)-1;
    return accounting.ActiveProcesses;
}

// Attaches a port to the job, once, for the message that it has emptied.
static void attach_job_port(void)
{
    if (run.child_job_port != NULL)
        return;
    HANDLE port = sys.CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    if (port == NULL)
        return;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association;
    association.CompletionKey = run.child_job;
    association.CompletionPort = port;
    if (!sys.SetInformationJobObject(run.child_job, JobObjectAssociateCompletionPortInformation, &association,
                                     sizeof association)) {
        sys.CloseHandle(port);
        return;
    }
    run.child_job_port = port;
}

// Waits, at most `budget_ms` in all, until the job holds no process. The
// count is looked at after the port is attached, so an end that comes
// before the port is seen there, and one after it posts the message.
static bool wait_for_empty_job(ULONGLONG budget_ms)
{
    if (job_active_processes() == 0)
        return true;
    ULONGLONG deadline = sys.GetTickCount64() + budget_ms;
    attach_job_port();
    for (;;) {
        if (job_active_processes() == 0)
            return true;
        ULONGLONG now = sys.GetTickCount64();
        if (now >= deadline)
            return false;
        DWORD remaining = (DWORD)(deadline - now);
        if (run.child_job_port != NULL) {
            DWORD message;
            ULONG_PTR key;
            LPOVERLAPPED overlapped;
            if (sys.GetQueuedCompletionStatus(run.child_job_port, &message, &key, &overlapped, next_wait(remaining))) {
                if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
                    return true;
                continue; // another process's end: look at the count again
            }
            if (sys.GetLastError() == WAIT_TIMEOUT)
                continue;
        }
        sys.Sleep(next_wait(remaining < (DWORD)job_poll_ms ? remaining : (DWORD)job_poll_ms));
    }
}

// Ends whatever still runs in the child's job and waits, within its bound,
// until the job is empty. False when there is no job or it cannot be ended.
static bool end_job_tree(void)
{
    if (run.child_job == NULL || !sys.TerminateJobObject(run.child_job, 1))
        return false;
    wait_for_empty_job(tree_end_wait_ms);
    return true;
}

static void close_child_job(void)
{
    close_handle(&stop_command_output); // the log's pipe ends only once every writer is gone
    close_handle(&run.child_job_port);
    close_handle(&run.child_job);
}

BOOL WINAPI ignore_console_ctrl(DWORD ctrl_type)
{
    (void)ctrl_type;
    return TRUE;
}

DWORD WINAPI host_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context)
{
    (void)event_type;
    (void)event_data;
    (void)context;
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        sys.AcquireSRWLockExclusive(&report_lock);
        if (!run.final_report_sent) {
            run.stop_asked = true;
            send_report(SERVICE_STOP_PENDING, accepts_stop, NO_ERROR, 0, whole_stop_bound_ms(run.stop_wait), run.checkpoint);
        }
        sys.ReleaseSRWLockExclusive(&report_lock);
        sys.SetEvent(run.stop_event);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Asks the child to finish with Ctrl+C, once. The child's console exists
// only once its start-up has made it: until then AttachConsole answers
// ERROR_INVALID_HANDLE, so a stop right after the start tries again every
// few milliseconds, waiting on the child meanwhile, until `deadline`; a
// program of the GUI subsystem never has one, and is tried once. True when
// the child ended during the tries. A console program that the Ctrl+C
// could not reach is said in an event: the stop's end would else look like
// a program that ignored it.
static bool send_ctrl_c(ULONGLONG deadline)
{
    char pid[16];
    snprintf(pid, sizeof pid, "%lu", (unsigned long)run.child_process.dwProcessId);
    for (bool first = true;; first = false) {
        if (sys.AttachConsole(run.child_process.dwProcessId)) {
            // Ctrl+C to group 0 of the child's console reaches the child,
            // what it started on that console, and this process, whose
            // handler ignores it (and stays installed: a NULL handler would
            // be inherited).
            sys.SetConsoleCtrlHandler(ignore_console_ctrl, TRUE);
            if (!sys.GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                report_system_error(MSG_CTRL_C_NOT_SENT, pid, "GenerateConsoleCtrlEvent", sys.GetLastError());
            sys.FreeConsole();
            return false;
        }
        DWORD error = sys.GetLastError();
        if (first && child_is_windowed())
            return false; // no console to reach: WM_CLOSE asks it
        ULONGLONG now = sys.GetTickCount64();
        if (error != ERROR_INVALID_HANDLE || now >= deadline) {
            report_system_error(MSG_CTRL_C_NOT_SENT, pid, "AttachConsole", error);
            return false;
        }
        DWORD pause = next_wait(deadline - now < (ULONGLONG)attach_retry_ms ? deadline - now : (ULONGLONG)attach_retry_ms);
        DWORD woken = sys.WaitForSingleObject(run.child_process.hProcess, pause);
        if (woken == WAIT_OBJECT_0)
            return true;
        if (woken != WAIT_TIMEOUT)
            return false;
    }
}

// Asks the child to finish: with its stop command, or else with Ctrl+C
// and WM_CLOSE to the windows of its tree, which are looked for from the
// console's first try on, and again while the stop waits: a console
// program that let go of its console is asked by its windows at once.
// True when the child ended during the console tries.
static bool ask_child_to_finish(ULONGLONG deadline)
{
    if (run_stop_command())
        return false;
    begin_window_search();
    return send_ctrl_c(deadline);
}

// What is left of the whole stop's bound, from `begin` on.
static ULONGLONG stop_time_left(ULONGLONG begin)
{
    ULONGLONG spent = sys.GetTickCount64() - begin;
    ULONGLONG bound = whole_stop_bound_ms(run.stop_wait);
    return spent < bound ? bound - spent : 0;
}

// How a stop went, for its event.
struct stop_outcome {
    bool ended;       // the program ended within the stop wait
    DWORD ended_ms;   // when, from the stop request; with `left` 0, its whole tree too
    DWORD left;       // processes left in its job at the end of the wait; (DWORD)-1: the job does not tell
    DWORD wait_error; // not 0: the wait for the program failed with this code
};

// Ends the child, asked first, and says how it went in `outcome`.
static void stop_child(stop_outcome *outcome)
{
    memset(outcome, 0, sizeof *outcome);
    outcome->ended = true;
    if (run.child_process.hProcess == NULL)
        return;
    ULONGLONG begin = sys.GetTickCount64();
    ULONGLONG deadline = begin + run.stop_wait;
    sys.AcquireSRWLockExclusive(&report_lock);
    run.stopping = true;
    run.next_progress_at = begin + progress_interval_ms;
    sys.ReleaseSRWLockExclusive(&report_lock);
    bool ended = ask_child_to_finish(deadline);
    // The wait counts from the stop request, tries included, in slices
    // between the progress reports.
    for (ULONGLONG now = sys.GetTickCount64(); !ended && now < deadline; now = sys.GetTickCount64()) {
        DWORD woken = sys.WaitForSingleObject(run.child_process.hProcess, next_wait(deadline - now));
        ended = woken == WAIT_OBJECT_0;
        if (woken != WAIT_TIMEOUT) {
            if (!ended) { // a wait that failed: taken as not ended, and said so
                DWORD error = sys.GetLastError();
                outcome->wait_error = error != 0 ? error : 1;
            }
            break;
        }
    }
    outcome->ended = ended;
    outcome->ended_ms = (DWORD)(sys.GetTickCount64() - begin);
    if (ended && run.child_job != NULL) {
        // What the child started got the same request: it may finish within
        // what is left of the stop wait.
        if (!wait_for_empty_job(outcome->ended_ms < run.stop_wait ? run.stop_wait - outcome->ended_ms : 0))
            outcome->left = job_active_processes();
        else
            outcome->ended_ms = (DWORD)(sys.GetTickCount64() - begin);
    }
    end_stop_watch();
    // The whole tree goes, not the child alone; the child at least when
    // there is no job to end.
    if (!end_job_tree() && !ended)
        sys.TerminateProcess(run.child_process.hProcess, 1);
    close_handle(&run.child_process.hProcess);
    close_child_job();
}

// The event of a stop: stopped as asked only when the program and all it
// started ended within the stop wait; otherwise what had to be ended.
static void report_stop(const stop_outcome *outcome)
{
    char ms[16], wait[16], left[16] = "some"; // when the job does not tell
    snprintf(ms, sizeof ms, "%lu", (unsigned long)outcome->ended_ms);
    snprintf(wait, sizeof wait, "%lu", (unsigned long)run.stop_wait);
    if (outcome->left != (DWORD)-1)
        snprintf(left, sizeof left, "%lu", (unsigned long)outcome->left);
    if (outcome->wait_error != 0)
        report_system_error(MSG_STOP_WAIT_FAILED, ms, "WaitForSingleObject", outcome->wait_error);
    else if (!outcome->ended)
        report_event(MSG_TREE_ENDED, wait);
    else if (outcome->left != 0)
        report_event(MSG_HELPERS_ENDED, ms, left, wait);
    else
        report_event(MSG_PROGRAM_STOPPED, ms);
}

void WINAPI host_service_main(DWORD argc, LPSTR *argv)
{
    (void)argc;
    (void)argv;
    // The SCM may start the service again in this same process while it
    // still runs: each run begins afresh, with an event not yet signalled.
    sys.AcquireSRWLockExclusive(&report_lock);
    run.final_report_sent = false;
    run.stop_asked = false;
    run.stopping = false;
    run.checkpoint = 0;
    sys.ReleaseSRWLockExclusive(&report_lock);
    run.stop_wait = stop_wait_ms;
    close_handle(&run.stop_event);
    run.status_handle = sys.RegisterServiceCtrlHandlerExA(hosted_service_name, host_control_handler, NULL);
    if (run.status_handle == NULL)
        return; // nothing can be reported without it
    open_event_source();

    send_report(SERVICE_START_PENDING, 0, NO_ERROR, 0, start_pending_hint_ms);

    run.stop_event = sys.CreateEventA(NULL, TRUE, FALSE, NULL);
    // Without the event a stop could not reach the child: launch nothing.
    if (run.stop_event == NULL)
        run.launch_step = "CreateEvent";
    if (run.stop_event == NULL || launch_program() != 0) {
        DWORD code = sys.GetLastError();
        report_system_error(MSG_LAUNCH_FAILED, run.launch_step, NULL, code);
        close_reports();
        send_final_report(code != 0 ? code : 1);
        return;
    }

    send_report(SERVICE_RUNNING, accepts_stop, NO_ERROR, 0, 0);

    HANDLE handles[2] = {run.stop_event, run.child_process.hProcess};
    DWORD woken = sys.WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0) {
        stop_outcome outcome;
        ULONGLONG stop_begin = sys.GetTickCount64();
        stop_child(&outcome);
        // What the program wrote before it ended, and the load of the
        // window calls, within what is left of the whole stop's bound,
        // which the preshutdown timeout covers.
        finish_log_pump(next_wait, stop_time_left(stop_begin));
        join_window_loader(next_wait, stop_time_left(stop_begin));
        report_stop(&outcome);
        close_reports();
        send_final_report(0);
        return;
    }

    // The child's end, or a failed wait, which is taken as its end.
    DWORD exit_code = 0;
    bool known = sys.GetExitCodeProcess(run.child_process.hProcess, &exit_code) != 0;
    close_handle(&run.child_process.hProcess);
    // Whatever the child left running ends with it.
    end_job_tree();
    close_child_job();
    // The service is on its way to stopped: the drain reports progress as
    // a stop does, so that a stop asked meanwhile sees it move, and keeps
    // within the bound of a stop, which the preshutdown timeout covers.
    sys.AcquireSRWLockExclusive(&report_lock);
    run.next_progress_at = sys.GetTickCount64() + progress_interval_ms;
    sys.ReleaseSRWLockExclusive(&report_lock);
    finish_log_pump(progress_wait, whole_stop_bound_ms(run.stop_wait));
    char code[16];
    snprintf(code, sizeof code, "%lu", (unsigned long)exit_code);
    // A code of DoneExitCodes is a program that finished its work, and a
    // stop accepted meanwhile (during the drain, say) was asked by its
    // operator: no error, so that no recovery action starts it again.
    bool done = known && woken == WAIT_OBJECT_0 + 1 && is_done_exit_code(exit_code);
    bool asked = close_reports();
    if (done)
        report_event(MSG_PROGRAM_DONE, code);
    else
        report_event(MSG_PROGRAM_ENDED, code,
                     asked ? "with no error, as a stop was asked" : "with that code; its recovery actions apply");
    send_final_report(done || asked ? 0 : exit_code != 0 ? exit_code : 1);
}

void reset_host_state(void)
{
    run = hosted_run();
    forget_log_pump();
    stop_command_line[0] = '\0';
    stop_command_output = NULL;
}
