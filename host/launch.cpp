#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "host/host.h"
#include "messages.h"
#include "settings/settings.h"


// The exit codes of DoneExitCodes, read at each launch.
static DWORD done_exit_codes[done_exit_codes_max];
static DWORD done_exit_code_count;

bool is_done_exit_code(DWORD code)
{
    for (DWORD i = 0; i < done_exit_code_count; ++i)
        if (done_exit_codes[i] == code)
            return true;
    return false;
}

// A job that ends every process in it when its last handle closes, and
// that lets a process leave on purpose. NULL when the system refuses one;
// the child then runs outside a job.
static HANDLE create_child_job(void)
{
    HANDLE job = sys.CreateJobObjectA(NULL, NULL);
    if (job == NULL)
        return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!sys.SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        sys.CloseHandle(job);
        return NULL;
    }
    return job;
}

static void close_job(HANDLE job)
{
    if (job != NULL)
        sys.CloseHandle(job);
}

// The variables of `Environment` (REG_MULTI_SZ of "NAME=VALUE"; "NAME="
// removes NAME), set in this process for the child to inherit, in list
// order. With `expand`, each value's %NAME% references are expanded by the
// system against the environment as set so far, so a value may build on
// the machine's or on one set earlier in the list. False (the launch
// fails with ERROR_BAD_ENVIRONMENT) for data of another type, a list
// larger than the system's largest environment block (also once
// expanded), an empty string, a string without "=" or without a name, a
// value that the system cannot expand, or a variable that it refuses;
// absent, nothing changes.
enum { environment_size = 32767 };

// Static, as the host runs one launch at a time: 32 KiB has no place on the
// stack of the thread that the dispatcher starts for the service. GCC's
// -fdata-sections would give it a section of its own, 32 KiB of zeros in
// the exe; the common .bss takes no room there. The expanded value has a
// byte beyond what the system may write, which ends any result.
#if defined(__GNUC__)
__attribute__((section(".bss")))
#endif
static char environment_block[environment_size + 1];
#if defined(__GNUC__)
__attribute__((section(".bss")))
#endif
static char expanded_value[environment_size + 2];

static int invalid_data(void)
{
    sys.SetLastError(ERROR_INVALID_DATA);
    return -1;
}

static bool apply_environment(bool expand)
{
    DWORD type = 0, size = 0;
    int found =
        read_optional_value(hosted_service_name, "Environment", environment_block, environment_size, &type, &size);
    if (found <= 0)
        return found == 0;
    if (type != REG_MULTI_SZ)
        return false;
    // The list ends with the NULs at the end of its data, however many the
    // tool that stored it wrote; two NULs before them are an empty string,
    // not the end. One more ends the last string however it is stored, and
    // keeps an earlier launch's longer list from showing past this one.
    while (size > 0 && environment_block[size - 1] == '\0')
        --size;
    environment_block[size] = '\0';
    char *end = environment_block + size;
    // The form of all is checked before any is set. What an expansion
    // gives is known only once the values before it are set; a failure
    // there fails the launch, and the host ends with the variables it set.
    for (char *entry = environment_block; entry < end; entry += strlen(entry) + 1) {
        char *equals = strchr(entry, '=');
        if (equals == NULL || equals == entry)
            return false;
    }
    // The expanded list, its NULs included (the final one, then each
    // string's), is held to the bound that the list as stored was read with.
    size_t set_size = 1;
    for (char *entry = environment_block; entry < end; entry += strlen(entry) + 1) {
        char *equals = strchr(entry, '=');
        const char *value = equals + 1;
        if (expand && *value != '\0') {
            // A system that counts the result otherwise than in bytes (in
            // UTF-16 units) may take a result that does not fit for one
            // that does, cut after its last whole character with no end:
            // the byte beyond ends it, and the bound below refuses it, as
            // such a result is longer than a list may hold.
            const DWORD capacity = sizeof expanded_value - 1;
            expanded_value[capacity] = '\0';
            DWORD needed = sys.ExpandEnvironmentStringsA(value, expanded_value, capacity);
            if (needed == 0 || needed > capacity)
                return false;
            value = expanded_value;
        }
        set_size += (size_t)(equals - entry) + 1 + strlen(value) + 1;
        if (expand && set_size > environment_size)
            return false;
        *equals = '\0';
        // "NAME=" as typed removes NAME.
        BOOL set = sys.SetEnvironmentVariableA(entry, equals[1] != '\0' ? value : NULL);
        bool refused = !set && !(equals[1] == '\0' && sys.GetLastError() == ERROR_ENVVAR_NOT_FOUND);
        *equals = '=';
        if (refused)
            return false;
    }
    return true;
}

// When the current log was begun (a FILETIME, REG_QWORD), kept in the
// settings key for its period and its dated name in the runs after this one.
static const char log_begun_value[] = "LogBegun";

static bool read_log_begun(ULONGLONG *begun)
{
    DWORD type = 0, size = 0;
    return read_service_value(hosted_service_name, log_begun_value, begun, sizeof *begun, &type, &size) == 0 &&
           type == REG_QWORD && size == sizeof *begun;
}

static void write_log_begun(ULONGLONG begun)
{
    write_service_value(hosted_service_name, log_begun_value, REG_QWORD, &begun, sizeof begun);
}

// `run.stopping` is set once by the stop, under the report lock: a look
// without it that misses the stop by a moment costs the log only a moment.
static bool stop_under_way(void)
{
    return run.stopping;
}

static const log_host host_of_log = {report_event, report_system_error, read_log_begun, write_log_begun,
                                     stop_under_way};

// `LogMaxBytes` (REG_QWORD or REG_DWORD, at least 4096; 0 when absent),
// `LogKeep` (REG_DWORD, at most 99; 5 when absent), `LogRotateSeconds`
// (REG_DWORD, 60 to 31536000; 0 when absent), `LogTimestamps` (REG_DWORD, 0
// or 1; 0 when absent) and `LogArchiveNames` (REG_SZ, "numbered" or
// "dated"; numbered when absent). 0, or -1 with ERROR_INVALID_DATA.
static int read_log_limits(log_limits *limits)
{
    limits->max_bytes = 0;
    limits->keep = log_keep_default;
    limits->rotate_seconds = 0;
    DWORD timestamps = 0;
    limits->dated = false;
    ULONGLONG value = 0;
    DWORD type = 0, size = 0;
    // -1 from here on is data of the wrong kind, whichever value it was.
    int found = read_optional_value(hosted_service_name, "LogMaxBytes", &value, sizeof value, &type, &size);
    if (found > 0) {
        if (type == REG_QWORD && size == 8)
            limits->max_bytes = value;
        else if (type == REG_DWORD && size == 4)
            limits->max_bytes = (DWORD)value;
        if (limits->max_bytes < log_min_bytes)
            found = -1;
    }
    if (found >= 0)
        found = read_dword_setting(hosted_service_name, "LogKeep", 0, log_keep_limit, &limits->keep);
    if (found >= 0)
        found = read_dword_setting(hosted_service_name, "LogRotateSeconds", log_rotate_min_seconds,
                                   log_rotate_max_seconds, &limits->rotate_seconds);
    if (found >= 0)
        found = read_dword_setting(hosted_service_name, "LogTimestamps", 0, 1, &timestamps);
    limits->timestamps = timestamps != 0;
    if (found >= 0)
        found = read_log_archive_names(hosted_service_name, &limits->dated);
    return found < 0 ? invalid_data() : 0;
}

void program_of(const char *command, char *program, size_t capacity)
{
    const char *begin = command;
    const char *end;
    if (*begin == '"') {
        ++begin;
        end = find_ansi_character(begin, "\"");
    } else {
        end = find_ansi_character(begin, " \t");
    }
    size_t length = end != NULL ? (size_t)(end - begin) : strlen(begin);
    snprintf(program, capacity, "%.*s", (int)length, begin);
}

// Sets the service's preshutdown timeout so that a reboot waits out the
// whole stop that `wait` makes, at every start: a StopTimeoutMs changed or
// deleted since the last start is followed both ways. It is written only
// when it differs from the value that the SCM keeps in the service's own
// key (or that cannot be read): a look there costs a start far less than
// a connection to the SCM, some 6 ms under Wine. Quietly nothing under an
// account that may not change the service's configuration.
static void cover_stop_at_shutdown(DWORD wait)
{
    SERVICE_PRESHUTDOWN_INFO preshutdown = {outside_stop_wait_ms(wait)};
    char path[320];
    snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\%s", hosted_service_name);
    HKEY key;
    DWORD kept = 0, type = 0, size = sizeof kept;
    if (sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        if (sys.RegQueryValueExA(key, "PreshutdownTimeout", NULL, &type, (LPBYTE)&kept, &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            kept = 0;
        sys.RegCloseKey(key);
    }
    if (kept == preshutdown.dwPreshutdownTimeout)
        return;
    SC_HANDLE scm = sys.OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (scm == NULL)
        return;
    SC_HANDLE service = sys.OpenServiceA(scm, hosted_service_name, SERVICE_CHANGE_CONFIG);
    if (service != NULL) {
        sys.ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
        sys.CloseServiceHandle(service);
    }
    sys.CloseServiceHandle(scm);
}

void name_own_desktop(STARTUPINFOA *startup)
{
    // A child inherits the desktop of a parent that is connected to one,
    // but the host connects only when a stop first looks for windows (it
    // loads USER32 no sooner): unnamed, a child could make or look for its
    // windows on another desktop, where neither the host nor the program
    // would find them. The name stays valid for the process's life.
    STARTUPINFOA own;
    memset(&own, 0, sizeof own);
    own.cb = sizeof own;
    sys.GetStartupInfoA(&own);
    if (own.lpDesktop != NULL && own.lpDesktop[0] != '\0')
        startup->lpDesktop = own.lpDesktop;
}

int launch_program(void)
{
    char command[8192];
    char work_dir[260];
    char log_file[260];
    DWORD command_type = REG_SZ;

    done_exit_code_count = 0;
    stop_command_line[0] = '\0';
    stop_command_type = REG_SZ;
    // Command first, alone: without it nothing else is read.
    run.launch_step = "Command";
    if (read_text_setting(hosted_service_name, "Command", command, sizeof command, &command_type) <= 0)
        return -1;
    log_limits limits;
    run.launch_step = "log limits";
    if (read_log_limits(&limits) != 0)
        return -1;
    run.launch_step = "stop timeout";
    DWORD wait = stop_wait_ms;
    if (read_stop_timeout(hosted_service_name, &wait) < 0)
        return invalid_data();
    run.launch_step = "done exit codes";
    if (read_done_exit_codes(hosted_service_name, done_exit_codes, &done_exit_code_count) < 0)
        return invalid_data();
    run.launch_step = "StopCommand";
    if (read_text_setting(hosted_service_name, "StopCommand", stop_command_line, sizeof stop_command_line,
                          &stop_command_type) < 0)
        return -1;
    // Blanks before the program are none of it, as at a prompt (else its
    // word would be read as empty, and never found in the work directory);
    // blanks alone are no command, as an empty value is.
    size_t blanks = 0;
    while (stop_command_line[blanks] == ' ' || stop_command_line[blanks] == '\t')
        ++blanks;
    memmove(stop_command_line, stop_command_line + blanks, strlen(stop_command_line + blanks) + 1);
    run.launch_step = "environment expand";
    bool expand = false;
    if (read_environment_expand(hosted_service_name, &expand) < 0)
        return invalid_data();
    run.launch_step = "environment";
    if (!apply_environment(expand)) {
        sys.SetLastError(ERROR_BAD_ENVIRONMENT);
        return -1;
    }
    // A REG_EXPAND_SZ value is expanded against the program's environment,
    // Environment included; the stop command only as it runs, with
    // KESTRUN_PID, and here only whether it fits (%KESTRUN_PID% is longer
    // than any process id). A key gone between reads leaves WorkDir and
    // LogFile absent.
    run.launch_step = "Command";
    if (expand_text_setting(command, command_type, command, sizeof command) != 0)
        return -1;
    run.launch_step = "WorkDir";
    if (read_text_setting(hosted_service_name, "WorkDir", work_dir, sizeof work_dir, NULL) < 0)
        return -1;
    run.launch_step = "LogFile";
    if (read_text_setting(hosted_service_name, "LogFile", log_file, sizeof log_file, NULL) < 0)
        return -1;
    run.launch_step = "StopCommand";
    if (expand_text_setting(stop_command_line, stop_command_type, NULL, sizeof stop_command_line) != 0)
        return -1;
    snprintf(stop_command_dir, sizeof stop_command_dir, "%s", work_dir);
    // The archives' names, "<log>.0" to "<log>.99" or the dated ones, must
    // fit where the log's own name does.
    bool limited_log = log_file[0] != '\0' && (limits.max_bytes != 0 || limits.rotate_seconds != 0);
    run.launch_step = "log path";
    if (limited_log && strlen(log_file) + (limits.dated ? log_dated_room : log_numbered_room) >= sizeof log_file)
        return invalid_data();
    run.stop_wait = wait;
    // Before the program runs: the time between its start and the running
    // report stays as short as it can be, as a stop may come right then.
    cover_stop_at_shutdown(wait);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    name_own_desktop(&startup);

    // The child's output: a pipe into the limited or stamped log, or the
    // log file itself.
    HANDLE log = INVALID_HANDLE_VALUE;
    const char *log_step = "CreateFile";
    if (limited_log || (log_file[0] != '\0' && limits.timestamps)) {
        log = start_log_pump(log_file, &limits, &host_of_log, &log_step);
    } else if (log_file[0] != '\0') {
        SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
        log = sys.CreateFileA(log_file, FILE_APPEND_DATA, FILE_SHARE_READ, &inheritable, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    }
    if (log_file[0] != '\0' && log == INVALID_HANDLE_VALUE)
        report_system_error(MSG_LOG_NOT_OPENED, log_file, log_step, sys.GetLastError());
    if (log != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = log;
        startup.hStdError = log;
    }

    HANDLE job = create_child_job();

    memset(&run.child_process, 0, sizeof run.child_process);
    // No new process group: that would turn off Ctrl+C in the child, which
    // is how a stop asks it to finish. Suspended only when there is a job,
    // so that the child is in it before it can start anything.
    DWORD flags = CREATE_NO_WINDOW | (job != NULL ? CREATE_SUSPENDED : 0);
    BOOL created = sys.CreateProcessA(NULL, command, NULL, NULL, TRUE, flags, NULL,
                                      work_dir[0] != '\0' ? work_dir : NULL, &startup, &run.child_process);
    DWORD error = created ? 0 : sys.GetLastError();
    if (log != INVALID_HANDLE_VALUE && created && stop_command_line[0] != '\0')
        stop_command_output = log; // the stop command's output goes to the same log
    else if (log != INVALID_HANDLE_VALUE)
        sys.CloseHandle(log); // the child works on its inherited copy
    if (!created) {
        run.launch_step = "CreateProcess";
        close_job(job);
        finish_log_pump(NULL, log_drain_cap_ms); // its pipe has no writer left
        memset(&run.child_process, 0, sizeof run.child_process);
        sys.SetLastError(error);
        return -1;
    }

    if (job != NULL && !sys.AssignProcessToJobObject(job, run.child_process.hProcess)) {
        // A host inside a job that forbids this: the child runs unjobbed.
        close_job(job);
        job = NULL;
    }
    if ((flags & CREATE_SUSPENDED) != 0 && sys.ResumeThread(run.child_process.hThread) == (DWORD)-1) {
        error = sys.GetLastError();
        run.launch_step = "ResumeThread";
        sys.TerminateProcess(run.child_process.hProcess, 1);
        sys.CloseHandle(run.child_process.hThread);
        sys.CloseHandle(run.child_process.hProcess);
        close_job(job);
        close_handle(&stop_command_output);
        finish_log_pump(NULL, log_drain_cap_ms);
        memset(&run.child_process, 0, sizeof run.child_process);
        sys.SetLastError(error);
        return -1;
    }
    sys.CloseHandle(run.child_process.hThread);
    run.child_job = job;
    run.child_job_port = NULL; // attached only when the tree is to be ended
    // The program as install stored it, without its arguments: those may
    // hold secrets, which the settings key keeps from other users and the
    // Application log would not. Nothing of the environment either.
    char pid[16];
    snprintf(pid, sizeof pid, "%lu", (unsigned long)run.child_process.dwProcessId);
    char program[sizeof command];
    program_of(command, program, sizeof program);
    report_event(MSG_PROGRAM_STARTED, pid, work_dir[0] != '\0' ? work_dir : "the host's directory", program);
    return 0;
}
