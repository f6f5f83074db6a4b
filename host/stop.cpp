// The ways a stop asks the program to finish besides the Ctrl+C: the
// operator's stop command, and WM_CLOSE to the program's windows, looked
// for again while the stop waits.
#include <stdio.h>
#include <string.h>

#include "host/host.h"
#include "messages.h"

char stop_command_line[stop_command_size];
DWORD stop_command_type = REG_SZ;
char stop_command_dir[260];
HANDLE stop_command_output;


// What follows the last "\\" or "/" of `path` (all of it when there is none).
static const char *after_last_separator(const char *path)
{
    for (const char *slash; (slash = find_ansi_character(path, "\\/")) != NULL;)
        path = slash + 1;
    return path;
}

// The first of `base` with each extension that a prompt tries for a name
// without one (with `named`, `base` alone) that is a file, in `path`: a
// bare name by the system's search, any other where it says.
static bool first_found(const char *base, bool named, char *path, DWORD size)
{
    // PATHEXT's list; without it (or empty, or past 255 bytes), the
    // system's own, as far as a process can be started from such files.
    char pathext[256] = "";
    const char *extensions = pathext;
    if (!named) {
        DWORD needed = sys.ExpandEnvironmentStringsA("%PATHEXT%", pathext, sizeof pathext);
        if (needed == 0 || needed > sizeof pathext || pathext[0] == '%' || pathext[0] == '\0')
            extensions = ".com;.exe;.bat;.cmd";
    }
    for (const char *extension = extensions;; ++extension) {
        size_t length = 0;
        while (extension[length] != '\0' && extension[length] != ';')
            ++length;
        char candidate[MAX_PATH];
        int made = snprintf(candidate, sizeof candidate, "%s%.*s", base, (int)length, extension);
        if ((length > 0 || named) && made > 0 && (size_t)made < sizeof candidate) {
            DWORD found = sys.SearchPathA(NULL, candidate, NULL, size, path, NULL);
            DWORD attributes = found > 0 && found < size ? sys.GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return true;
        }
        extension += length;
        if (*extension == '\0')
            return false;
    }
}

// Where the stop command's program is, found as a prompt in the work
// directory finds it: CreateProcess looks for a program named without a
// path in the host's own directories, never in the work directory, and
// tries no extension but ".exe". A word without a directory part is
// looked for in the work directory, then by the system's search; a
// relative path with one means the work directory, and an absolute one
// itself; each with the extensions of PATHEXT when its name has none.
// False: the command line alone says it (nothing found, as the system
// then reads it).
static bool stop_command_application(const char *line, char *path, DWORD size)
{
    char program[stop_command_size];
    program_of(line, program, sizeof program);
    if (program[0] == '\0')
        return false;
    // "C:\x", "C:x", "\x", "\\server\x": not below the work directory.
    bool absolute =
        program[0] == '\\' || program[0] == '/' || (program[1] == ':' && !ansi_lead_byte((unsigned char)program[0]));
    bool bare = find_ansi_character(program, "\\/") == NULL;
    bool named = find_ansi_character(after_last_separator(program), ".") != NULL;
    bool here = stop_command_dir[0] != '\0' && !absolute;
    char joined[MAX_PATH];
    // "C:\" ends in its separator; a trail byte that looks like one does not.
    bool separated = *after_last_separator(stop_command_dir) == '\0';
    int length = snprintf(joined, sizeof joined, "%s%s%s", stop_command_dir, separated ? "" : "\\", program);
    if (here && (length < 0 || (size_t)length >= sizeof joined))
        return false; // too long for a path: the system's own reading
    if (first_found(here ? joined : program, named, path, size))
        return true;
    if (!here)
        return false;
    if (bare)
        return first_found(program, named, path, size);
    // Below the work directory even when missing, with the ".exe" that the
    // system would give it, so that its error is the system's own.
    length = snprintf(path, size, "%s%s", joined, named ? "" : ".exe");
    return length > 0 && (DWORD)length < size;
}

bool run_stop_command(void)
{
    if (stop_command_line[0] == '\0')
        return false;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // Where the program's windows are, for a command that looks for them.
    name_own_desktop(&startup);
    if (stop_command_output != NULL) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = stop_command_output;
        startup.hStdError = stop_command_output;
    }
    // The host's environment is the program's (Environment was applied to
    // it at the launch); the program's id is added for this one start, and
    // an expandable command sees it.
    char pid[16];
    snprintf(pid, sizeof pid, "%lu", (unsigned long)run.child_process.dwProcessId);
    sys.SetEnvironmentVariableA("KESTRUN_PID", pid);
    char line[stop_command_size];
    const char *what = "ExpandEnvironmentStrings";
    BOOL started = FALSE;
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof info);
    // In the program's job, so that the end of the tree ends it too; held
    // suspended until it is in.
    DWORD flags = CREATE_NO_WINDOW | (run.child_job != NULL ? CREATE_SUSPENDED : 0);
    if (expand_text_setting(stop_command_line, stop_command_type, line, sizeof line) == 0) {
        what = "CreateProcess";
        char application[MAX_PATH];
        bool found = stop_command_application(line, application, sizeof application);
        started = sys.CreateProcessA(found ? application : NULL, line, NULL, NULL, TRUE, flags, NULL,
                                     stop_command_dir[0] != '\0' ? stop_command_dir : NULL, &startup, &info);
    }
    DWORD error = started ? 0 : sys.GetLastError();
    sys.SetEnvironmentVariableA("KESTRUN_PID", NULL);
    close_handle(&stop_command_output); // it writes on its inherited copy
    if (started) {
        // A job that refuses it (a host in a job that forbids this) leaves
        // it outside, as it would the child.
        if (run.child_job != NULL)
            sys.AssignProcessToJobObject(run.child_job, info.hProcess);
        if ((flags & CREATE_SUSPENDED) != 0 && sys.ResumeThread(info.hThread) == (DWORD)-1) {
            error = sys.GetLastError();
            what = "ResumeThread";
            sys.TerminateProcess(info.hProcess, 1);
            started = FALSE;
        }
        // The host waits for the program, not for its stop command; it
        // only watches for the command's end, for its exit code.
        sys.CloseHandle(info.hThread);
        if (started) {
            run.stop_command_process = info.hProcess;
            run.watching = true;
            run.next_watch_at = sys.GetTickCount64() + stop_watch_ms;
        } else {
            sys.CloseHandle(info.hProcess);
        }
    }
    if (!started) {
        char program[stop_command_size];
        program_of(stop_command_line, program, sizeof program);
        report_system_error(MSG_STOP_COMMAND_FAILED, program, what, error);
    }
    return started != FALSE;
}

// When an ended process ended, in the system's time; 0 when not told.
static ULONGLONG end_time(HANDLE process)
{
    FILETIME times[4];
    if (!sys.GetProcessTimes(process, &times[0], &times[1], &times[2], &times[3]))
        return 0;
    return ((ULONGLONG)times[1].dwHighDateTime << 32) | times[1].dwLowDateTime;
}

// A stop command that has ended: a code other than 0 while the program
// still ran is said (the stop goes on: the program may be on its way
// out), also when the program has ended since, before this look. Its
// handle is closed once it has ended.
static void look_at_stop_command(void)
{
    HANDLE command = run.stop_command_process;
    if (command == NULL)
        return;
    DWORD woken = sys.WaitForSingleObject(command, 0);
    if (woken == WAIT_TIMEOUT)
        return;
    DWORD code = 0;
    bool known = woken == WAIT_OBJECT_0 && sys.GetExitCodeProcess(command, &code);
    bool said = known && code != 0;
    if (said && sys.WaitForSingleObject(run.child_process.hProcess, 0) != WAIT_TIMEOUT) {
        ULONGLONG command_end = end_time(command);
        said = command_end != 0 && command_end <= end_time(run.child_process.hProcess);
    }
    close_handle(&run.stop_command_process);
    if (!said)
        return;
    char program[stop_command_size], text[16];
    program_of(stop_command_line, program, sizeof program);
    snprintf(text, sizeof text, "%lu", (unsigned long)code);
    report_event(MSG_STOP_COMMAND_EXIT, program, text);
}

namespace {

// The processes whose windows are asked: as many of the job's as fit.
struct process_ids {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
};
const DWORD process_ids_max = 256;

bool asked_already(HWND window)
{
    for (DWORD i = 0; i < run.asked_count; ++i)
        if (run.asked_windows[i] == window)
            return true;
    return false;
}

BOOL CALLBACK ask_if_new(HWND window, LPARAM parameter)
{
    const process_ids *ids = (const process_ids *)parameter;
    const ULONG_PTR *id = ids->list.ProcessIdList;
    if (run.asked_count == asked_windows_max || asked_already(window))
        return TRUE;
    DWORD owner = 0;
    sys.GetWindowThreadProcessId(window, &owner);
    bool listed = false;
    for (DWORD i = 0; i < ids->list.NumberOfProcessIdsInList && !listed; ++i)
        listed = id[i] == owner;
    if (!listed)
        return TRUE;
    run.asked_windows[run.asked_count++] = window;
    // A console's window turns WM_CLOSE into CTRL_CLOSE_EVENT, after which
    // the system ends the processes on that console within seconds.
    char name[32];
    if (sys.GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "ConsoleWindowClass") == 0)
        return TRUE;
    sys.PostMessageA(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// A thread's smallest stack will do for the load.
const SIZE_T loader_stack_bytes = 64 * 1024;

} // namespace

static void look_for_windows(void)
{
    process_ids ids;
    ids.list.NumberOfProcessIdsInList = 0;
    // A list too long for the buffer comes back filled as far as it goes.
    if (run.child_job != NULL &&
        !sys.QueryInformationJobObject(run.child_job, JobObjectBasicProcessIdList, &ids, sizeof ids, NULL) &&
        sys.GetLastError() != ERROR_MORE_DATA)
        ids.list.NumberOfProcessIdsInList = 0;
    if (ids.list.NumberOfProcessIdsInList > process_ids_max)
        ids.list.NumberOfProcessIdsInList = process_ids_max;
    if (ids.list.NumberOfProcessIdsInList == 0) {
        ids.list.NumberOfProcessIdsInList = 1;
        ids.list.ProcessIdList[0] = run.child_process.dwProcessId;
    }
    sys.EnumWindows(ask_if_new, (LPARAM)&ids);
}

void begin_window_search(void)
{
    run.watching = true;
    run.watching_windows = true;
    run.window_load_begun = false;
    run.asked_count = 0;
    // The first look once the program has had a moment to end at its
    // Ctrl+C: one that does never costs the load. At once when an earlier
    // stop of this process has loaded USER32.
    run.next_watch_at = sys.GetTickCount64() + (sys.EnumWindows != NULL ? 0 : window_load_poll_ms);
}

// Whether the window calls are there: the first call begins their load
// on a thread of its own, and answers false while it runs.
static bool window_calls_ready(void)
{
    if (run.window_loader != NULL) {
        if (sys.WaitForSingleObject(run.window_loader, 0) == WAIT_TIMEOUT)
            return false;
        close_handle(&run.window_loader);
    } else if (sys.EnumWindows == NULL && !run.window_load_begun) {
        run.window_load_begun = true;
        run.window_loader = sys.CreateThread(NULL, loader_stack_bytes, load_window_calls, NULL,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (run.window_loader != NULL)
            return false;
        load_window_calls(NULL); // no thread to spare: here, then
    }
    if (sys.EnumWindows == NULL)
        run.watching_windows = false; // USER32 could not be had: the Ctrl+C alone
    return sys.EnumWindows != NULL;
}

DWORD watch_stop(void)
{
    look_at_stop_command();
    if (!run.watching_windows)
        return stop_watch_ms;
    if (!window_calls_ready())
        return run.watching_windows ? (DWORD)window_load_poll_ms : (DWORD)stop_watch_ms;
    look_for_windows();
    return stop_watch_ms;
}

void end_stop_watch(void)
{
    look_at_stop_command();
    close_handle(&run.stop_command_process);
    run.watching = false;
    run.watching_windows = false;
}

void join_window_loader(DWORD (*slice)(ULONGLONG wanted_ms), ULONGLONG budget_ms)
{
    if (run.window_loader == NULL)
        return;
    ULONGLONG deadline = sys.GetTickCount64() + budget_ms;
    for (ULONGLONG now = sys.GetTickCount64(); now < deadline; now = sys.GetTickCount64())
        if (sys.WaitForSingleObject(run.window_loader, slice(deadline - now)) != WAIT_TIMEOUT)
            break;
    close_handle(&run.window_loader);
}

bool child_is_windowed(void)
{
    char path[MAX_PATH];
    DWORD length = sizeof path;
    if (!sys.QueryFullProcessImageNameA(run.child_process.hProcess, 0, path, &length))
        return false;
    HANDLE image = sys.CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (image == INVALID_HANDLE_VALUE)
        return false;
    BYTE header[1024];
    DWORD got = 0;
    BOOL read = sys.ReadFile(image, header, sizeof header, &got, NULL);
    sys.CloseHandle(image);
    // The PE header's offset at 0x3C; there "PE\0\0" and the file header
    // (24 bytes), then the optional header, whose Subsystem is at 68 in
    // both its 32-bit and 64-bit forms.
    DWORD pe = 0;
    if (!read || got < 94)
        return false;
    memcpy(&pe, header + 0x3C, sizeof pe);
    if (pe > got - 94)
        return false;
    WORD subsystem = 0;
    memcpy(&subsystem, header + pe + 92, sizeof subsystem);
    return memcmp(header + pe, "PE\0\0", 4) == 0 && subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}
