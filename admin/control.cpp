#include <string.h>

#include "admin/admin.h"
#include "cli/cli.h"
#include "platform/platform.h"
#include "settings/settings.h"

static const char *state_name(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    case SERVICE_RUNNING:
        return "running";
    default:
        return "?";
    }
}

// How many polls a stop of the service may take: its whole stop bound and
// some, when its StopTimeoutMs can be read; never fewer than the usual.
static int stop_poll_limit(const char *service)
{
    DWORD wait = 0;
    if (read_stop_timeout(service, &wait) <= 0)
        return scm_poll_limit;
    int polls = (int)(outside_stop_wait_ms(wait) / scm_poll_pause_ms);
    return polls > scm_poll_limit ? polls : scm_poll_limit;
}

// How long a report's checkpoint may stand still before its stop or start
// counts as halted: its wait hint, but at most a minute, whatever a service
// claims (a hint of weeks would hold the verb for weeks).
static DWORD silence_allowed_ms(const SERVICE_STATUS *status)
{
    const DWORD most_ms = 60000;
    return status->dwWaitHint < most_ms ? status->dwWaitHint : most_ms;
}

// Whether the SCM shows the service stopping while its process has ended,
// or with no process at all (id 0: Wine's SCM, having ended a host that got
// two stops from two processes within milliseconds, may keep the stop
// pending without one); `pid` gets the id it showed.
static bool host_ended(SC_HANDLE service_handle, DWORD *pid)
{
    SERVICE_STATUS_PROCESS status;
    DWORD needed;
    if (!sys.QueryServiceStatusEx(service_handle, SC_STATUS_PROCESS_INFO, (LPBYTE)&status, sizeof status, &needed) ||
        status.dwCurrentState != SERVICE_STOP_PENDING)
        return false;
    *pid = status.dwProcessId;
    HANDLE process = sys.OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    if (process == NULL)
        return sys.GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    bool ended = sys.WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    sys.CloseHandle(process);
    return ended;
}

// Polls until the service is stopped or a query fails, for at least the
// usual count, and after it for as long as the stop moves: the SCM's rule is
// that a service reporting SERVICE_STOP_PENDING raises its checkpoint before
// the wait hint of its last report has passed. A stop whose checkpoint stands
// still for longer than that has halted. This holds for any service, and
// follows the stop that runs, whatever its settings say now. `status` keeps
// the last status received. Returns ERROR_PROCESS_ABORTED when the service's
// process has gone while it stops, else 0.
static DWORD wait_for_stop(SC_HANDLE service_handle, const char *service, SERVICE_STATUS *status)
{
    int limit = stop_poll_limit(service);
    ULONGLONG moved_at = sys.GetTickCount64();
    DWORD checkpoint = 0;
    // A host seen ended is gone only once the SCM still shows the stop of
    // the same process a settle time later. The look at the process comes
    // after the query: a host that reported its stop and ended in between
    // is seen ended under a stop pending that the next query shows stopped;
    // and an SCM that sees a host's end by itself marks it stopped a moment
    // after.
    bool ended_seen = false;
    DWORD ended_pid = 0;
    ULONGLONG ended_at = 0;
    for (int poll = 1;; ++poll) {
        if (!sys.QueryServiceStatus(service_handle, status) || status->dwCurrentState == SERVICE_STOPPED)
            return 0;
        bool pending = status->dwCurrentState == SERVICE_STOP_PENDING;
        DWORD pid = 0;
        if (!pending || !host_ended(service_handle, &pid)) {
            ended_seen = false;
        } else if (!ended_seen || pid != ended_pid) {
            ended_seen = true;
            ended_pid = pid;
            ended_at = sys.GetTickCount64();
        } else if (sys.GetTickCount64() - ended_at >= host_end_settle_ms) {
            return ERROR_PROCESS_ABORTED;
        }
        if (pending && status->dwCheckPoint > checkpoint) {
            checkpoint = status->dwCheckPoint;
            moved_at = sys.GetTickCount64();
        }
        sys.Sleep(scm_poll_pause_ms);
        if (poll >= limit && !(pending && sys.GetTickCount64() - moved_at <= silence_allowed_ms(status)))
            return 0;
    }
}

static int start_command(SC_HANDLE service_handle, const char *service)
{
    if (!sys.StartServiceA(service_handle, 0, NULL)) {
        print_system_error("StartService");
        return 1;
    }
    print_to(to_stdout, "%s started\n", service);
    return 0;
}

static int status_command(SC_HANDLE service_handle, const char *service)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    if (!sys.QueryServiceStatus(service_handle, &status)) {
        print_system_error("QueryServiceStatus");
        return 1;
    }
    // As stored, of a text type; any other shows as none.
    char command[8192];
    DWORD type;
    read_text_setting(service, "Command", command, sizeof command, &type);
    print_to(to_stdout, "%s: %s (exit %lu)\n  command: %s\n", service, state_name(status.dwCurrentState),
             (unsigned long)status.dwServiceSpecificExitCode, command);
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : 3;
}

// Polls while the service is starting; false when a query fails.
static bool wait_while_starting(SC_HANDLE service_handle, SERVICE_STATUS *status)
{
    // As a stop is followed: past the usual count for as long as the start
    // moves within its own wait hint, so that a long start is waited out
    // and then stopped, not left running behind "removed".
    ULONGLONG moved_at = sys.GetTickCount64();
    DWORD checkpoint = 0;
    for (int poll = 1;; ++poll) {
        if (!sys.QueryServiceStatus(service_handle, status))
            return false;
        if (status->dwCurrentState != SERVICE_START_PENDING)
            return true;
        if (status->dwCheckPoint > checkpoint) {
            checkpoint = status->dwCheckPoint;
            moved_at = sys.GetTickCount64();
        }
        sys.Sleep(scm_poll_pause_ms);
        if (poll >= scm_poll_limit && sys.GetTickCount64() - moved_at > silence_allowed_ms(status))
            return sys.QueryServiceStatus(service_handle, status) != 0;
    }
}

// Asks the service to stop and waits for the stop. A request that is
// refused because a stop is already under way (1061) or a start is (1061
// on Windows, 1052 under Wine) is no failure: the stop is followed as if
// it were this one's, and the start until it has ended, when the service
// is asked once more; so too when either has ended just before the look,
// or another stop came first. `status` keeps the last status received
// (zeros when none came). Returns 0 when a stop was asked or followed,
// ERROR_PROCESS_ABORTED when the service's process went during it, else
// the error of the last refused request.
static DWORD stop_and_wait(SC_HANDLE service_handle, const char *service, SERVICE_STATUS *status)
{
    for (int ask = 1;; ++ask) {
        memset(status, 0, sizeof *status);
        if (sys.ControlService(service_handle, SERVICE_CONTROL_STOP, status))
            return wait_for_stop(service_handle, service, status);
        DWORD refused = sys.GetLastError();
        SERVICE_STATUS seen;
        memset(&seen, 0, sizeof seen);
        bool known = sys.QueryServiceStatus(service_handle, &seen) != 0;
        memset(status, 0, sizeof *status);
        if (!known)
            return refused;
        *status = seen;
        bool waited_for_start = false;
        if (status->dwCurrentState == SERVICE_START_PENDING && ask == 1) {
            // A service deleted while it starts would run on after
            // "removed", and one left starting would run after "stopped".
            if (!wait_while_starting(service_handle, status))
                return 0;
            waited_for_start = true;
        }
        if (status->dwCurrentState == SERVICE_STOP_PENDING)
            return wait_for_stop(service_handle, service, status);
        // The stop or start that the request was refused for may have
        // ended before the look: a service stopped now has stopped as
        // asked, and one that runs now is asked again.
        bool refused_while_pending =
            refused == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || refused == ERROR_INVALID_SERVICE_CONTROL;
        if (status->dwCurrentState == SERVICE_STOPPED && (waited_for_start || refused_while_pending))
            return 0;
        bool again = waited_for_start || (refused_while_pending && status->dwCurrentState == SERVICE_RUNNING);
        if (!again || ask == 2)
            return refused;
    }
}

// What a stop that has not ended says, after the service's name: its
// process gone, a start that did not end within its wait (the stop was
// refused for it), or a stop still under way. NULL: it ended.
static const char *unfinished_stop(DWORD outcome, const SERVICE_STATUS *status)
{
    if (outcome == ERROR_PROCESS_ABORTED)
        return "still stopping, but its process has ended";
    if (status->dwCurrentState == SERVICE_START_PENDING)
        return "still starting";
    if (outcome == 0 && status->dwCurrentState != SERVICE_STOPPED)
        return "still stopping";
    return NULL;
}

// A stop asked or followed that saw the service stop with an error of its
// own (the program's end while a stop was under way, a start that failed,
// a host that died) did not stop it as asked: its recovery actions apply.
// Says so, after the service's name; false when it stopped with no error.
static bool print_own_end(DWORD outcome, const SERVICE_STATUS *status, const char *service)
{
    if (outcome != 0 || status->dwCurrentState != SERVICE_STOPPED || status->dwWin32ExitCode == NO_ERROR)
        return false;
    if (status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        print_to(to_stdout, "%s stopped by itself (exit %lu)\n", service, (unsigned long)status->dwServiceSpecificExitCode);
    else
        print_to(to_stdout, "%s stopped by itself (error %lu)\n", service, (unsigned long)status->dwWin32ExitCode);
    return true;
}

static int stop_command(SC_HANDLE service_handle, const char *service)
{
    SERVICE_STATUS status;
    DWORD outcome = stop_and_wait(service_handle, service, &status);
    const char *unfinished = unfinished_stop(outcome, &status);
    if (unfinished != NULL) {
        print_to(to_stdout, "%s %s\n", service, unfinished);
        return 1;
    }
    if (outcome != 0) {
        sys.SetLastError(outcome); // the request's own code, not the look after it
        print_system_error("ControlService");
        return 1;
    }
    if (print_own_end(outcome, &status, service))
        return 1;
    print_to(to_stdout, "%s stopped\n", service);
    return 0;
}

// Closes the service handle itself on every path, before its removal wait.
static int uninstall_command(SC_HANDLE scm, SC_HANDLE service_handle, const char *service)
{
    // Silently: a service that is not running refuses the stop, and a stop
    // that halts does not hold up the removal. A stop that ended with the
    // service's own error is said, and the service is removed all the same.
    SERVICE_STATUS status;
    DWORD outcome = stop_and_wait(service_handle, service, &status);
    print_own_end(outcome, &status, service);
    if (outcome == ERROR_PROCESS_ABORTED) {
        // Nothing is removed: the SCM would keep the record while it shows
        // the service stopping.
        print_to(to_stdout, "%s %s\n", service, unfinished_stop(ERROR_PROCESS_ABORTED, &status));
        sys.CloseServiceHandle(service_handle);
        return 1;
    }

    // 1072: another removal, an operator's or a second uninstall's, marked
    // it first. That is what was asked: it is followed as this one's.
    if (!sys.DeleteService(service_handle) && sys.GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        print_system_error("DeleteService");
        sys.CloseServiceHandle(service_handle);
        return 1;
    }
    delete_settings_key(service);
    sys.CloseServiceHandle(service_handle);

    // The SCM removes the record once its last handle is gone and its
    // process has ended; while the service is seen running still (a stop
    // that halted), that cannot come within the wait.
    bool still_running = status.dwCurrentState != 0 && status.dwCurrentState != SERVICE_STOPPED;
    for (int poll = 0; !still_running && poll < scm_poll_limit; ++poll) {
        SC_HANDLE probe = sys.OpenServiceA(scm, service, SERVICE_QUERY_STATUS);
        if (probe == NULL)
            break;
        sys.CloseServiceHandle(probe);
        sys.Sleep(scm_poll_pause_ms);
    }
    print_to(to_stdout, "removed service %s\n", service);
    return 0;
}

int service_control_command(const char *verb, const char *service)
{
    SC_HANDLE scm = sys.OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (scm == NULL) {
        print_system_error("OpenSCManager");
        return 1;
    }
    SC_HANDLE service_handle = sys.OpenServiceA(scm, service, SERVICE_ALL_ACCESS);
    if (service_handle == NULL) {
        print_system_error("OpenService");
        sys.CloseServiceHandle(scm);
        return 1;
    }

    int result;
    if (strcmp(verb, "uninstall") == 0) {
        result = uninstall_command(scm, service_handle, service);
        sys.CloseServiceHandle(scm);
        return result;
    }
    if (strcmp(verb, "start") == 0)
        result = start_command(service_handle, service);
    else if (strcmp(verb, "stop") == 0)
        result = stop_command(service_handle, service);
    else if (strcmp(verb, "status") == 0)
        result = status_command(service_handle, service);
    else
        result = 2; // the front end hands over only the four verbs
    sys.CloseServiceHandle(service_handle);
    sys.CloseServiceHandle(scm);
    return result;
}
