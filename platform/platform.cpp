#include "platform/platform.h"

#include "platform/text.h"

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
    QueryServiceStatusEx,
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
    OpenProcess,
    GetStartupInfoA,
    ReadFile,
    WriteFile,
    GetFileSizeEx,
    SetFilePointerEx,
    SetEndOfFile,
    MoveFileExA,
    SetFileInformationByHandle,
    GetFileInformationByHandleEx,
    DeleteFileA,
    FindFirstFileA,
    FindNextFileA,
    FindClose,
    CreatePipe,
    PeekNamedPipe,
    CancelSynchronousIo,
    SetHandleInformation,
    CreateThread,
    SetEnvironmentVariableA,
    ExpandEnvironmentStringsA,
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
    QueryFullProcessImageNameA,
    GetProcessTimes,
    AttachConsole,
    SetConsoleCtrlHandler,
    GenerateConsoleCtrlEvent,
    FreeConsole,
    GetConsoleMode,
    WriteConsoleW,
    AcquireSRWLockExclusive,
    ReleaseSRWLockExclusive,

    NULL, // EnumWindows and the other calls of USER32: load_window_calls
    NULL,
    NULL,
    NULL,

    GetACP,
    IsDBCSLeadByteEx,
    MultiByteToWideChar,

    RegisterEventSourceA,
    ReportEventA,

    CryptAcquireContextA,
    CryptCreateHash,
    CryptHashData,
    CryptGetHashParam,
    CryptDestroyHash,
    CryptReleaseContext,
    LCMapStringW,

    GetModuleFileNameA,
    LoadLibraryA,
    GetProcAddress,
    GetFullPathNameA,
    GetFileAttributesA,
    SearchPathA,
    Sleep,
    GetTickCount64,
    GetSystemTimeAsFileTime,
    GetTimeZoneInformation,
    FileTimeToSystemTime,
    SystemTimeToTzSpecificLocalTime,
    GetLastError,
    SetLastError,
    FormatMessageA,

    vfprintf,
    fwrite,
    fflush,
};

// Each entry takes its procedure through the plain function type, which a
// cast between function types may use without a warning.
typedef void (*plain_procedure)(void);

DWORD WINAPI load_window_calls(LPVOID unused)
{
    (void)unused;
    HMODULE user32 = sys.LoadLibraryA("user32.dll");
    if (user32 == NULL)
        return 1;
    const char *name = "EnumWindows\0GetWindowThreadProcessId\0PostMessageA\0GetClassNameA";
    plain_procedure found[4];
    for (int i = 0; i < 4; ++i, name += strlen(name) + 1) {
        FARPROC procedure = sys.GetProcAddress(user32, name);
        if (procedure == NULL)
            return 1;
        found[i] = reinterpret_cast<plain_procedure>(procedure);
    }
    sys.GetWindowThreadProcessId = reinterpret_cast<decltype(sys.GetWindowThreadProcessId)>(found[1]);
    sys.PostMessageA = reinterpret_cast<decltype(sys.PostMessageA)>(found[2]);
    sys.GetClassNameA = reinterpret_cast<decltype(sys.GetClassNameA)>(found[3]);
    // Last: it says that all are there.
    sys.EnumWindows = reinterpret_cast<decltype(sys.EnumWindows)>(found[0]);
    return 0;
}

void close_handle(HANDLE *handle)
{
    if (*handle != NULL) {
        sys.CloseHandle(*handle);
        *handle = NULL;
    }
}

bool ansi_lead_byte(unsigned char byte)
{
    // An ASCII byte is answered without asking the system; in code page 932, 0x83 passes both
    // tests.
    return byte >= 0x80 && sys.IsDBCSLeadByteEx(sys.GetACP(), byte) != 0;
}

const char *find_ansi_character(const char *text, const char *set)
{
    return find_character(text, set, ansi_lead_byte);
}

// Counts bytes in print_to and UTF-16 units in write_to_console, so a console write takes about 48
// KB of stack for both buffers.
enum { console_text_size = 16384 };

static bool beyond_ascii(const char *text, int length)
{
    // Without the cast, a signed char holding 0xE9 would be -23 and never reach 0x80.
    for (int i = 0; i < length; ++i)
        if ((unsigned char)text[i] >= 0x80)
            return true;
    return false;
}

// Writes the text to the console behind `stream` as characters; false when
// the stream is no console or the text cannot be converted.
static bool write_to_console(FILE *stream, const char *text, int length)
{
    HANDLE console = sys.GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode;
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is told apart; the
    // mode itself is not used.
    if (console == NULL || console == INVALID_HANDLE_VALUE || !sys.GetConsoleMode(console, &mode))
        return false;
    WCHAR wide[console_text_size];
    int wide_length = sys.MultiByteToWideChar(CP_ACP, 0, text, length, wide, console_text_size);
    if (wide_length <= 0)
        return false;
    // WriteConsoleW bypasses the stream's buffer, so text printed earlier could otherwise appear
    // after this one.
    sys.flush(stream); // what the C runtime holds goes first
    DWORD written;
    return sys.WriteConsoleW(console, wide, (DWORD)wide_length, &written, NULL) != 0;
}

int print_to(output_stream to, const char *format, ...)
{
    FILE *stream = to == to_stderr ? stderr : stdout;
    char text[console_text_size];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0 && length < (int)sizeof text && beyond_ascii(text, length) && write_to_console(stream, text, length))
        return length;
    va_start(arguments, format);
    int written = sys.print_formatted(stream, format, arguments);
    va_end(arguments);
    return written;
}
