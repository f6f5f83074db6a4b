#include "platform/platform.h"

namespace {

int real_print_formatted(FILE *stream, const char *format, va_list arguments)
{
    return vfprintf(stream, format, arguments);
}

size_t real_write_bytes(const void *data, size_t size, size_t count, FILE *stream)
{
    return fwrite(data, size, count, stream);
}

} // namespace

platform_calls sys = {
    StartServiceCtrlDispatcherA,
    RegisterServiceCtrlHandlerExA,
    SetServiceStatus,
    OpenSCManagerA,
    CreateServiceA,
    ChangeServiceConfig2A,
    OpenServiceA,
    StartServiceA,
    ControlService,
    QueryServiceStatus,
    DeleteService,
    CloseServiceHandle,

    RegOpenKeyExA,
    RegQueryValueExA,
    RegCreateKeyExA,
    RegSetValueExA,
    RegCloseKey,
    RegDeleteKeyA,
    RegSetKeySecurity,

    CreateProcessA,
    CreateFileA,
    GetStdHandle,
    CloseHandle,
    CreateEventA,
    SetEvent,
    WaitForMultipleObjects,
    WaitForSingleObject,
    GetExitCodeProcess,
    TerminateProcess,
    ResumeThread,
    CreateJobObjectA,
    SetInformationJobObject,
    AssignProcessToJobObject,
    TerminateJobObject,
    CreateIoCompletionPort,
    GetQueuedCompletionStatus,
    QueryInformationJobObject,
    AttachConsole,
    SetConsoleCtrlHandler,
    GenerateConsoleCtrlEvent,
    FreeConsole,
    AcquireSRWLockExclusive,
    ReleaseSRWLockExclusive,

    GetModuleFileNameA,
    GetFullPathNameA,
    GetFileAttributesA,
    Sleep,
    GetTickCount64,
    GetLastError,
    SetLastError,
    FormatMessageA,

    real_print_formatted,
    real_write_bytes,
};

int print_to(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = sys.print_formatted(stream, format, arguments);
    va_end(arguments);
    return written;
}
