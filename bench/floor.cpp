// The floor wrapper: the least a service wrapper can do. It connects to
// the dispatcher, launches the child with the same creation flags as
// kestrun, reports running, and reports stopped when the child ends or a
// stop arrives. A stop sends Ctrl+C as kestrun does, waits up to 20 s and
// then terminates the child. No settings, no log, no job.
// Command line: floor.exe [--pump <log>] <service name> <child command line...>
// With --pump it is the least size-limited log as well: the child writes
// into a 1 MiB pipe, and one thread reads 256 KiB at a time and appends
// it to <log> with WriteFile.
#include <windows.h>

#include <string.h>

static char service_name[256];
static char child_line[8192];
static SERVICE_STATUS_HANDLE status_handle;
static HANDLE stop_event;
static char pump_log[260];
static HANDLE pump_pipe, pump_file, pump_thread;

static DWORD WINAPI pump_main(LPVOID)
{
    static char buffer[256 * 1024];
    DWORD got, written;
    while (ReadFile(pump_pipe, buffer, sizeof buffer, &got, NULL) && got > 0)
        WriteFile(pump_file, buffer, got, &written, NULL);
    return 0;
}

// The pipe's write end for the child, and the thread that empties it.
static HANDLE start_pump(void)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE write_end;
    pump_file = CreateFileA(pump_log, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    CreatePipe(&pump_pipe, &write_end, &inheritable, 1 << 20);
    SetHandleInformation(pump_pipe, HANDLE_FLAG_INHERIT, 0);
    pump_thread = CreateThread(NULL, 0, pump_main, NULL, 0, NULL);
    return write_end;
}

static void report(DWORD state, DWORD win32, DWORD specific)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = win32;
    status.dwServiceSpecificExitCode = specific;
    SetServiceStatus(status_handle, &status);
}

static BOOL WINAPI ignore_ctrl(DWORD)
{
    return TRUE;
}

static DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        SetEvent(stop_event);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void WINAPI service_main(DWORD, LPSTR *)
{
    status_handle = RegisterServiceCtrlHandlerExA(service_name, handler, NULL);
    stop_event = CreateEventA(NULL, TRUE, FALSE, NULL);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    HANDLE pipe = NULL;
    if (pump_log[0] != '\0') {
        pipe = start_pump();
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = pipe;
        startup.hStdError = pipe;
    }
    PROCESS_INFORMATION child;
    BOOL created = CreateProcessA(NULL, child_line, NULL, NULL, pipe != NULL, CREATE_NO_WINDOW, NULL, NULL, &startup,
                                  &child);
    if (pipe != NULL)
        CloseHandle(pipe);
    if (!created) {
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, GetLastError());
        return;
    }
    CloseHandle(child.hThread);
    report(SERVICE_RUNNING, NO_ERROR, 0);
    HANDLE handles[2] = {stop_event, child.hProcess};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (AttachConsole(child.dwProcessId)) {
            SetConsoleCtrlHandler(ignore_ctrl, TRUE);
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            FreeConsole();
        }
        if (WaitForSingleObject(child.hProcess, 20000) != WAIT_OBJECT_0)
            TerminateProcess(child.hProcess, 1);
    }
    CloseHandle(child.hProcess);
    if (pump_thread != NULL)
        WaitForSingleObject(pump_thread, 10000); // the pipe ends with the child
    report(SERVICE_STOPPED, NO_ERROR, 0);
}

// Skips one word of a command line, quoted or not, and the blanks after it.
static const char *skip_word(const char *p)
{
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            ++p;
        if (*p)
            ++p;
    } else {
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

int main()
{
    const char *name = skip_word(GetCommandLineA());
    if (strncmp(name, "--pump ", 7) == 0) {
        const char *log = skip_word(name);
        name = skip_word(log);
        size_t log_length = (size_t)(name - log);
        while (log_length > 0 && (log[log_length - 1] == ' ' || log[log_length - 1] == '\t'))
            --log_length;
        if (log_length >= sizeof pump_log)
            return 2;
        memcpy(pump_log, log, log_length);
    }
    const char *child = skip_word(name);
    size_t length = (size_t)(child - name);
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t'))
        --length;
    if (length >= sizeof service_name || strlen(child) >= sizeof child_line)
        return 2;
    memcpy(service_name, name, length);
    strcpy(child_line, child);
    SERVICE_TABLE_ENTRYA table[2] = {{service_name, service_main}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
