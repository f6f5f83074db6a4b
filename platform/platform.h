// The one boundary between kestrun and the system. Every call into Windows
// and every write to standard output or standard error goes through the
// table `sys`. It starts out holding the real functions; a test replaces
// entries to script results and record what the tool asked for.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>
#include <stdarg.h>
#include <stdio.h>

struct platform_calls {
    // Service Control Manager
    BOOL(WINAPI *StartServiceCtrlDispatcherA)(const SERVICE_TABLE_ENTRYA *table);
    SERVICE_STATUS_HANDLE(WINAPI *RegisterServiceCtrlHandlerExA)(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                                 LPVOID context);
    BOOL(WINAPI *SetServiceStatus)(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);
    SC_HANDLE(WINAPI *OpenSCManagerA)(LPCSTR machine, LPCSTR database, DWORD access);
    SC_HANDLE(WINAPI *CreateServiceA)(SC_HANDLE scm, LPCSTR name, LPCSTR display_name, DWORD access,
                                      DWORD service_type, DWORD start_type, DWORD error_control,
                                      LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                                      LPCSTR dependencies, LPCSTR account, LPCSTR password);
    BOOL(WINAPI *ChangeServiceConfig2A)(SC_HANDLE service, DWORD level, LPVOID info);
    SC_HANDLE(WINAPI *OpenServiceA)(SC_HANDLE scm, LPCSTR name, DWORD access);
    BOOL(WINAPI *StartServiceA)(SC_HANDLE service, DWORD argc, LPCSTR *argv);
    BOOL(WINAPI *ControlService)(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
    BOOL(WINAPI *QueryServiceStatus)(SC_HANDLE service, LPSERVICE_STATUS status);
    BOOL(WINAPI *QueryServiceStatusEx)(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                       LPDWORD needed);
    BOOL(WINAPI *DeleteService)(SC_HANDLE service);
    BOOL(WINAPI *CloseServiceHandle)(SC_HANDLE handle);

    // Registry
    LSTATUS(WINAPI *RegOpenKeyExA)(HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result);
    LSTATUS(WINAPI *RegQueryValueExA)(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD data_size);
    LSTATUS(WINAPI *RegCreateKeyExA)(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                                     LPDWORD disposition);
    LSTATUS(WINAPI *RegSetValueExA)(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE *data,
                                    DWORD data_size);
    LSTATUS(WINAPI *RegCloseKey)(HKEY key);
    LSTATUS(WINAPI *RegDeleteKeyA)(HKEY key, LPCSTR sub_key);
    LSTATUS(WINAPI *RegSetKeySecurity)(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);

    // Processes, files, events, jobs, consoles
    BOOL(WINAPI *CreateProcessA)(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                 LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD flags,
                                 LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
                                 LPPROCESS_INFORMATION info);
    HANDLE(WINAPI *CreateFileA)(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD attributes, HANDLE template_file);
    HANDLE(WINAPI *GetStdHandle)(DWORD which);
    HANDLE(WINAPI *OpenProcess)(DWORD access, BOOL inherit, DWORD process_id);
    void(WINAPI *GetStartupInfoA)(LPSTARTUPINFOA startup);
    BOOL(WINAPI *ReadFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
    BOOL(WINAPI *WriteFile)(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
    BOOL(WINAPI *GetFileSizeEx)(HANDLE file, PLARGE_INTEGER size);
    BOOL(WINAPI *SetFilePointerEx)(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method);
    BOOL(WINAPI *SetEndOfFile)(HANDLE file);
    BOOL(WINAPI *MoveFileExA)(LPCSTR from, LPCSTR to, DWORD flags);
    BOOL(WINAPI *SetFileInformationByHandle)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                             DWORD size);
    BOOL(WINAPI *GetFileInformationByHandleEx)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                               DWORD size);
    BOOL(WINAPI *DeleteFileA)(LPCSTR name);
    HANDLE(WINAPI *FindFirstFileA)(LPCSTR pattern, LPWIN32_FIND_DATAA found);
    BOOL(WINAPI *FindNextFileA)(HANDLE search, LPWIN32_FIND_DATAA found);
    BOOL(WINAPI *FindClose)(HANDLE search);
    BOOL(WINAPI *CreatePipe)(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES security, DWORD size);
    BOOL(WINAPI *PeekNamedPipe)(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available,
                                LPDWORD left);
    BOOL(WINAPI *CancelSynchronousIo)(HANDLE thread);
    BOOL(WINAPI *SetHandleInformation)(HANDLE handle, DWORD mask, DWORD flags);
    HANDLE(WINAPI *CreateThread)(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                 LPVOID parameter, DWORD flags, LPDWORD thread_id);
    BOOL(WINAPI *SetEnvironmentVariableA)(LPCSTR name, LPCSTR value);
    DWORD(WINAPI *ExpandEnvironmentStringsA)(LPCSTR source, LPSTR destination, DWORD size);
    BOOL(WINAPI *CloseHandle)(HANDLE handle);
    HANDLE(WINAPI *CreateEventA)(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                                 LPCSTR name);
    BOOL(WINAPI *SetEvent)(HANDLE event);
    DWORD(WINAPI *WaitForMultipleObjects)(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds);
    DWORD(WINAPI *WaitForSingleObject)(HANDLE handle, DWORD milliseconds);
    BOOL(WINAPI *GetExitCodeProcess)(HANDLE process, LPDWORD code);
    BOOL(WINAPI *TerminateProcess)(HANDLE process, UINT code);
    DWORD(WINAPI *ResumeThread)(HANDLE thread);
    HANDLE(WINAPI *CreateJobObjectA)(LPSECURITY_ATTRIBUTES security, LPCSTR name);
    BOOL(WINAPI *SetInformationJobObject)(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size);
    BOOL(WINAPI *AssignProcessToJobObject)(HANDLE job, HANDLE process);
    BOOL(WINAPI *TerminateJobObject)(HANDLE job, UINT code);
    HANDLE(WINAPI *CreateIoCompletionPort)(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads);
    BOOL(WINAPI *GetQueuedCompletionStatus)(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED *overlapped,
                                            DWORD milliseconds);
    BOOL(WINAPI *QueryInformationJobObject)(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size,
                                            LPDWORD returned);
    BOOL(WINAPI *QueryFullProcessImageNameA)(HANDLE process, DWORD flags, LPSTR name, PDWORD size);
    BOOL(WINAPI *GetProcessTimes)(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                  LPFILETIME user);
    BOOL(WINAPI *AttachConsole)(DWORD process_id);
    BOOL(WINAPI *SetConsoleCtrlHandler)(PHANDLER_ROUTINE handler, BOOL add);
    BOOL(WINAPI *GenerateConsoleCtrlEvent)(DWORD event, DWORD process_group);
    BOOL(WINAPI *FreeConsole)(void);
    BOOL(WINAPI *GetConsoleMode)(HANDLE console, LPDWORD mode);
    BOOL(WINAPI *WriteConsoleW)(HANDLE console, const VOID *text, DWORD length, LPDWORD written, LPVOID reserved);
    void(WINAPI *AcquireSRWLockExclusive)(PSRWLOCK lock);
    void(WINAPI *ReleaseSRWLockExclusive)(PSRWLOCK lock);

    // Windows: a stop asks a windowed program's windows to close. USER32
    // is loaded only then, by load_window_calls: a process that imports it
    // starts slower and takes its share of the desktop's heap. NULL until
    // it is loaded.
    BOOL(WINAPI *EnumWindows)(WNDENUMPROC callback, LPARAM parameter);
    DWORD(WINAPI *GetWindowThreadProcessId)(HWND window, LPDWORD process_id);
    BOOL(WINAPI *PostMessageA)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    int(WINAPI *GetClassNameA)(HWND window, LPSTR name, int size);

    // Code pages
    UINT(WINAPI *GetACP)(void);
    BOOL(WINAPI *IsDBCSLeadByteEx)(UINT code_page, BYTE byte);
    int(WINAPI *MultiByteToWideChar)(UINT code_page, DWORD flags, LPCCH text, int length, LPWSTR wide,
                                     int wide_length);

    // Event log
    HANDLE(WINAPI *RegisterEventSourceA)(LPCSTR server, LPCSTR source);
    BOOL(WINAPI *ReportEventA)(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD string_count,
                               DWORD data_size, LPCSTR *strings, LPVOID data);

    // Hashing and case mapping (a service's own SID)
    BOOL(WINAPI *CryptAcquireContextA)(HCRYPTPROV *provider, LPCSTR container, LPCSTR provider_name, DWORD type,
                                       DWORD flags);
    BOOL(WINAPI *CryptCreateHash)(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash);
    BOOL(WINAPI *CryptHashData)(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags);
    BOOL(WINAPI *CryptGetHashParam)(HCRYPTHASH hash, DWORD parameter, BYTE *data, DWORD *length, DWORD flags);
    BOOL(WINAPI *CryptDestroyHash)(HCRYPTHASH hash);
    BOOL(WINAPI *CryptReleaseContext)(HCRYPTPROV provider, DWORD flags);
    int(WINAPI *LCMapStringW)(LCID locale, DWORD flags, LPCWSTR source, int source_length, LPWSTR destination,
                              int destination_length);

    // Modules, paths, time, errors
    DWORD(WINAPI *GetModuleFileNameA)(HMODULE module, LPSTR buffer, DWORD size);
    HMODULE(WINAPI *LoadLibraryA)(LPCSTR name);
    FARPROC(WINAPI *GetProcAddress)(HMODULE module, LPCSTR name);
    DWORD(WINAPI *GetFullPathNameA)(LPCSTR path, DWORD size, LPSTR buffer, LPSTR *file_part);
    DWORD(WINAPI *GetFileAttributesA)(LPCSTR path);
    DWORD(WINAPI *SearchPathA)(LPCSTR path, LPCSTR name, LPCSTR extension, DWORD size, LPSTR buffer,
                               LPSTR *file_part);
    void(WINAPI *Sleep)(DWORD milliseconds);
    ULONGLONG(WINAPI *GetTickCount64)(void);
    void(WINAPI *GetSystemTimeAsFileTime)(LPFILETIME time);
    DWORD(WINAPI *GetTimeZoneInformation)(LPTIME_ZONE_INFORMATION zone);
    BOOL(WINAPI *FileTimeToSystemTime)(const FILETIME *file_time, LPSYSTEMTIME system_time);
    BOOL(WINAPI *SystemTimeToTzSpecificLocalTime)(const TIME_ZONE_INFORMATION *zone, const SYSTEMTIME *universal,
                                                  LPSYSTEMTIME local);
    DWORD(WINAPI *GetLastError)(void);
    void(WINAPI *SetLastError)(DWORD code);
    DWORD(WINAPI *FormatMessageA)(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                                  DWORD size, va_list *arguments);

    // The C runtime's output streams
    int (*print_formatted)(FILE *stream, const char *format, va_list arguments);
    size_t (*write_bytes)(const void *data, size_t size, size_t count, FILE *stream);
    int (*flush)(FILE *stream);
};

extern platform_calls sys;

// Loads USER32 and fills the window entries of `sys` from it; 1 when it
// or one of them cannot be had (the entries then stay as they were), else
// 0. It stays loaded for the process's life. A thread's routine as it is,
// for a load on a thread of its own; `unused` is not read.
DWORD WINAPI load_window_calls(LPVOID unused);

// Closes `*handle` unless it is NULL, and makes it NULL: a handle kept
// in a variable, closed once.
void close_handle(HANDLE *handle);

// Whether `byte` begins a two-byte character in the system's ANSI code
// page, in which every 8-bit call of the tool reads its text.
bool ansi_lead_byte(unsigned char byte);

// The first character of `text` that is one of the single bytes in `set`,
// or NULL; a trail byte of a two-byte character is never taken for one.
const char *find_ansi_character(const char *text, const char *set);

// Formatted output through the table, to standard output or standard
// error (named here, not as the C runtime's streams, which each call site
// would look up). Text with bytes past ASCII that goes to a console is
// written to it as the characters those bytes stand for in the ANSI code
// page; everything else goes out byte for byte.
enum output_stream { to_stdout, to_stderr };
int print_to(output_stream to, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
