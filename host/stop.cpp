// The ways a stop asks the program to finish besides the Ctrl+C: the
// operator's stop command, and WM_CLOSE to the program's windows.
#include <stdio.h>
#include <string.h>

#include "host/host.h"
#include "messages.h"

char stop_command_line[stop_command_size];
char stop_command_dir[260];
HANDLE stop_command_output;

void release_stop_command_output(void)
{
    if (stop_command_output != NULL) {
        sys.CloseHandle(stop_command_output);
        stop_command_output = NULL;
    }
}

bool run_stop_command(void)
{
    if (stop_command_line[0] == '\0')
        return false;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (stop_command_output != NULL) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = stop_command_output;
        startup.hStdError = stop_command_output;
    }
    // The host's environment is the program's (Environment was applied to
    // it at the launch); the program's id is added for this one start.
    char pid[16];
    snprintf(pid, sizeof pid, "%lu", (unsigned long)run.child_process.dwProcessId);
    sys.SetEnvironmentVariableA("KESTRUN_PID", pid);
    // In the program's job, so that the end of the tree ends it too; held
    // suspended until it is in.
    DWORD flags = CREATE_NO_WINDOW | (run.child_job != NULL ? CREATE_SUSPENDED : 0);
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof info);
    BOOL started = sys.CreateProcessA(NULL, stop_command_line, NULL, NULL, TRUE, flags, NULL,
                                      stop_command_dir[0] != '\0' ? stop_command_dir : NULL, &startup, &info);
    DWORD error = started ? 0 : sys.GetLastError();
    const char *what = "CreateProcess";
    sys.SetEnvironmentVariableA("KESTRUN_PID", NULL);
    release_stop_command_output(); // it writes on its inherited copy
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
        // The host waits for the program, not for its stop command.
        sys.CloseHandle(info.hThread);
        sys.CloseHandle(info.hProcess);
    }
    if (!started) {
        char program[stop_command_size];
        program_of(stop_command_line, program, sizeof program);
        report_system_error(MSG_STOP_COMMAND_FAILED, program, what, error);
    }
    return started != FALSE;
}

namespace {

// The processes whose windows are closed: as many of the job's as fit.
struct process_ids {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
};
const DWORD process_ids_max = 256;

BOOL CALLBACK close_if_listed(HWND window, LPARAM parameter)
{
    const process_ids *ids = (const process_ids *)parameter;
    const ULONG_PTR *id = ids->list.ProcessIdList;
    DWORD owner = 0;
    sys.GetWindowThreadProcessId(window, &owner);
    for (DWORD i = 0; i < ids->list.NumberOfProcessIdsInList; ++i)
        if (id[i] == owner) {
            sys.PostMessageA(window, WM_CLOSE, 0, 0);
            break;
        }
    return TRUE;
}

} // namespace

void close_child_windows(void)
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
    sys.EnumWindows(close_if_listed, (LPARAM)&ids);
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
