// The floor wrapper: the least a service wrapper can do. It connects to
// the dispatcher, launches the child with the same creation flags as
// kestrun, reports running, and reports stopped when the child ends or a
// stop arrives. A stop sends Ctrl+C as kestrun does, waits up to 20 s and
// then terminates the child. No settings, no log, no job.
// Command line: floor.exe <service name> <child command line...>
#include <windows.h>

#include <string.h>

static char service_name[256];
static char child_line[8192];
static SERVICE_STATUS_HANDLE status_handle;
static HANDLE stop_event;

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
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, child_line, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL,
                        NULL, &startup, &child)) {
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
