/*
 * Puts functions in the platform-call table sys that work on an in-memory model of services,
 * registry, files, pipes, threads, jobs and time, held in the one FakePlatform that the global
 * fake points to. A typical call goes through record(), which logs it and may run scripted actions
 * or switch a stepped thread out, then asks fails() or take_failure() whether to fail, and last
 * changes the model. Handles come from new_handle() and go through close_handle(), so leaks and
 * double closes show. The clock is now_ms, moved by sleeps, timed waits and pipe delays. A
 * FakePlatform must exist before a call goes through these functions.
 */
#include "fake/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

// The replacement functions have the signatures of the system calls, with no room for a context,
// so they reach the model through this pointer. The constructor sets it and the destructor sets it
// to null, so one fake can live at a time: a second would take it over and leave null behind.
FakePlatform *fake;

// Formats as printf does, into a fixed buffer: a result longer than 16383 characters is cut there.
// The arguments are variadic, so a std::string must be passed as c_str(), and each argument must
// fit its format sign.
std::string fmt(const char *format, ...)
{
    char buffer[16384];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

namespace {

// new_handle() counts up from here in steps of 4. The fixed values for the standard streams, the
// status handle and the event source lie below it, so a counted handle cannot equal one of them.
const std::uintptr_t first_handle = 0x1000;

// A null pointer is shown as bare NULL and a string in quotes, so in recorded arguments a null and
// the text "NULL" stay apart.
std::string str(const char *text)
{
    return text == nullptr ? "NULL" : std::string("\"") + text + "\"";
}

// The last part of a registry path: what names a settings key.
std::string last_component(const char *path)
{
    std::string text = path != nullptr ? path : "";
    // For "A\B\C" this finds the second backslash and yields "C"; a path without one is returned
    // whole, and one that ends in a backslash yields an empty name.
    size_t slash = text.rfind('\\');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Returns a string by value. Callers write h(x).c_str() inside the fmt() call, where the temporary
// lives until the whole expression ends; keeping that pointer in a variable would leave it
// dangling.
std::string h(const void *handle)
{
    return FakePlatform::handle_name(handle);
}

// What an access mask does that sharing governs, as FILE_SHARE_* bits:
// reading, writing (appending too) and deleting. Other rights (attributes,
// synchronizing) conflict with nothing.
DWORD rights_of(DWORD access)
{
    // The result uses the FILE_SHARE_* bits so that an access mask can be compared with a share
    // mode by plain masking. GENERIC_READ | GENERIC_WRITE gives FILE_SHARE_READ |
    // FILE_SHARE_WRITE, and SYNCHRONIZE alone gives 0.
    DWORD rights = 0;
    if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE))
        rights |= FILE_SHARE_READ;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        rights |= FILE_SHARE_WRITE;
    if (access & (GENERIC_ALL | DELETE))
        rights |= FILE_SHARE_DELETE;
    return rights;
}

// The share mode for a delete or move by name: it objects to nothing that other handles do, so a
// conflict can come only from an open handle that does not itself share delete.
const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Readers' handles lie far from the tool's.
const std::uintptr_t first_reader = 0x40000000;

// A stepped thread's fiber: the thread's routine, and then back to the
// test for good.
void WINAPI thread_fiber(LPVOID parameter)
{
    auto *thread = (FakePlatform::SteppedThread *)parameter;
    thread->routine(thread->parameter);
    thread->ended = true;
    // A fiber whose routine returns ends the system thread it runs on, here the test's own. So the
    // fiber switches back instead, and would do so again if it were ever resumed.
    for (;;)
        SwitchToFiber(fake->main_fiber);
}

// The common end of the closing calls. It drops the handle from the open ones together with its
// key path and file state; a handle that is not open, as in a second close, goes to bad_closes
// under the name of the call. The label in handle_labels stays, so later uses of a closed handle
// can still be shown by name.
bool close_handle(const void *handle, const char *call)
{
    auto found = fake->open_handles.find((std::uintptr_t)handle);
    if (found == fake->open_handles.end()) {
        fake->bad_closes.push_back(std::string(call) + "(" + h(handle) + ")");
        fake->last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    fake->open_handles.erase(found);
    fake->key_paths.erase((std::uintptr_t)handle);
    // For a file's handle this may also finish a delete that was waiting for the last close; for
    // other kinds of handle it does nothing.
    fake->let_go((std::uintptr_t)handle);
    // A successful close can still change the last-error value. With this switch on, code that
    // cleans up before it reads its error gets ERROR_INVALID_HANDLE instead of the code it wanted.
    if (fake->closes_clobber_last_error)
        fake->last_error = ERROR_INVALID_HANDLE;
    return true;
}

// --- Service Control Manager

BOOL WINAPI fake_StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *table)
{
    // Reads the second entry too, so the table needs at least two; "end" is recorded when that
    // entry is the null terminator the dispatcher requires.
    fake->record("StartServiceCtrlDispatcherA", fmt("%s,%s", str(table[0].lpServiceName).c_str(),
                                                    table[1].lpServiceName == nullptr && table[1].lpServiceProc == nullptr
                                                        ? "end"
                                                        : "no end"));
    // The real dispatcher runs the service's main and returns when the services have stopped. This
    // one returns at once and calls nothing.
    if (fake->fails("StartServiceCtrlDispatcherA"))
        return FALSE;
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI fake_RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                                LPVOID context)
{
    fake->record("RegisterServiceCtrlHandlerExA",
                 fmt("%s,%s,%s", str(name).c_str(), handler == host_control_handler ? "host_control_handler" : "?",
                     context == nullptr ? "NULL" : "context"));
    if (fake->fails("RegisterServiceCtrlHandlerExA"))
        return nullptr;
    // A status handle needs no closing, so it is not counted.
    return (SERVICE_STATUS_HANDLE)(std::uintptr_t)0x77;
}

BOOL WINAPI fake_SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    fake->record("SetServiceStatus", fmt("%s,state=%lu", handle == (SERVICE_STATUS_HANDLE)(std::uintptr_t)0x77
                                                             ? "status_handle"
                                                             : "?",
                                         status->dwCurrentState));
    // Three parallel lists: the same index gives one report's status, its time, and whether a lock
    // was held while it was sent. They must be pushed together. No failure can be scripted for
    // this call.
    fake->reports.push_back(*status);
    fake->report_times.push_back(fake->now_ms);
    fake->reports_locked.push_back(fake->locks_held > 0);
    return TRUE;
}

SC_HANDLE WINAPI fake_OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access)
{
    fake->record("OpenSCManagerA", fmt("%s,%s,0x%lx", str(machine).c_str(), str(database).c_str(), access));
    if (fake->fails("OpenSCManagerA"))
        return nullptr;
    return (SC_HANDLE)fake->new_handle("scm");
}

SC_HANDLE WINAPI fake_CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display_name, DWORD access,
                                     DWORD service_type, DWORD start_type, DWORD error_control, LPCSTR binary_path,
                                     LPCSTR load_order_group, LPDWORD tag, LPCSTR dependencies, LPCSTR account,
                                     LPCSTR password)
{
    std::string deps;
    if (dependencies != nullptr) {
        const char *p = dependencies;
        // Walks a list of strings that an empty string ends. "A\0B\0\0" is copied as "A\0", then
        // "B\0", then the closing "\0" after the loop. The list must end in two NULs, or the walk
        // would run past it.
        while (*p != '\0') {
            deps += p;
            deps += '\0';
            p += strlen(p) + 1;
        }
        deps += '\0';
    }
    fake->created_service.dependencies = deps;
    std::string shown_deps = dependencies == nullptr ? "NULL" : "";
    // The NULs are spelled out as a backslash and 0, because fmt() takes C strings and would stop
    // at the first real one, hiding the second dependency and the list's end.
    for (char c : deps)
        shown_deps += c == '\0' ? std::string("\\0") : std::string(1, c);
    fake->record("CreateServiceA",
                 fmt("%s,%s,%s,0x%lx,0x%lx,%lu,%lu,%s,%s,%s,%s,%s,%s", h(scm).c_str(), str(name).c_str(),
                     str(display_name).c_str(), access, service_type, start_type, error_control,
                     str(binary_path).c_str(), str(load_order_group).c_str(), tag == nullptr ? "NULL" : "tag",
                     shown_deps.c_str(), str(account).c_str(), str(password).c_str()));
    if (fake->fails("CreateServiceA"))
        return nullptr;
    return (SC_HANDLE)fake->new_handle("service");
}

BOOL WINAPI fake_ChangeServiceConfig2A(SC_HANDLE service, DWORD level, LPVOID info)
{
    // The level tells which structure info points to, and each known one is copied into a field of
    // its own. A level not listed is recorded and accepted. The values are stored before the
    // failure check, so a scripted failure still shows what was asked.
    fake->record("ChangeServiceConfig2A", fmt("%s,%lu", h(service).c_str(), level));
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        fake->description = ((SERVICE_DESCRIPTIONA *)info)->lpDescription;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        fake->failure_actions_flag = ((SERVICE_FAILURE_ACTIONS_FLAG *)info)->fFailureActionsOnNonCrashFailures;
    } else if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
        fake->preshutdown_timeout = (long)((SERVICE_PRESHUTDOWN_INFO *)info)->dwPreshutdownTimeout;
    } else if (level == SERVICE_CONFIG_SERVICE_SID_INFO) {
        fake->sid_type = (long)((SERVICE_SID_INFO *)info)->dwServiceSidType;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        fake->failure_actions = *(SERVICE_FAILURE_ACTIONSA *)info;
        // The array is copied out by its count, since the structure holds just a pointer to it,
        // which is then cleared so that nobody follows it after the caller has returned.
        fake->failure_action_list.assign(fake->failure_actions.lpsaActions,
                                         fake->failure_actions.lpsaActions + fake->failure_actions.cActions);
        fake->failure_actions.lpsaActions = nullptr; // points into the caller's frame
    }
    if (fake->fails("ChangeServiceConfig2A"))
        return FALSE;
    return TRUE;
}

SC_HANDLE WINAPI fake_OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access)
{
    fake->record("OpenServiceA", fmt("%s,%s,0x%lx", h(scm).c_str(), str(name).c_str(), access));
    if (fake->fails("OpenServiceA"))
        return nullptr;
    // The hook's result is returned as it is. A handle it hands out counts as open only if the
    // hook made it with new_handle(); otherwise closing it is noted as a bad close.
    if (fake->on_open_service)
        return fake->on_open_service(scm, name, access);
    return (SC_HANDLE)fake->new_handle("service");
}

BOOL WINAPI fake_StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR *argv)
{
    fake->record("StartServiceA", fmt("%s,%lu,%s", h(service).c_str(), argc, argv == nullptr ? "NULL" : "argv"));
    if (fake->fails("StartServiceA"))
        return FALSE;
    return TRUE;
}

BOOL WINAPI fake_ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    fake->record("ControlService", fmt("%s,%lu", h(service).c_str(), control));
    // Sending a control changes nothing in the model: the caller gets service_status as it stands,
    // and a stop shows in later queries only when the test changes that field or answers through
    // on_query_status.
    if (fake->fails("ControlService"))
        return FALSE;
    *status = fake->service_status;
    return TRUE;
}

BOOL WINAPI fake_QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    fake->record("QueryServiceStatus", h(service));
    if (fake->fails("QueryServiceStatus"))
        return FALSE;
    // A hook may answer in place of service_status, and may refuse. Only an answer that succeeded
    // is kept in last_status, which fake_QueryServiceStatusEx hands out again, so the two calls
    // agree about the state.
    BOOL answered = TRUE;
    if (fake->on_query_status)
        answered = fake->on_query_status(service, status);
    else
        *status = fake->service_status;
    if (answered)
        fake->last_status = *status;
    return answered;
}

BOOL WINAPI fake_QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                      LPDWORD needed)
{
    fake->record("QueryServiceStatusEx", fmt("%s,%d,%lu", h(service).c_str(), (int)level, size));
    if (fake->fails("QueryServiceStatusEx"))
        return FALSE;
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (level != SC_STATUS_PROCESS_INFO || size < sizeof(SERVICE_STATUS_PROCESS)) {
        fake->last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    SERVICE_STATUS_PROCESS status{};
    // SERVICE_STATUS_PROCESS starts with the same seven fields as SERVICE_STATUS, in the same
    // order, so the last plain status can be copied over its beginning. The process id lies behind
    // them and is set on its own.
    memcpy(&status, &fake->last_status, sizeof fake->last_status);
    status.dwProcessId = fake->service_pid;
    memcpy(buffer, &status, sizeof status);
    return TRUE;
}

BOOL WINAPI fake_DeleteService(SC_HANDLE service)
{
    fake->record("DeleteService", h(service));
    if (fake->fails("DeleteService"))
        return FALSE;
    return TRUE;
}

BOOL WINAPI fake_CloseServiceHandle(SC_HANDLE handle)
{
    fake->record("CloseServiceHandle", h(handle));
    return close_handle(handle, "CloseServiceHandle");
}

// --- Registry

LSTATUS WINAPI fake_RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result)
{
    fake->record("RegOpenKeyExA", fmt("%s,%s,%lu,0x%lx", key == HKEY_LOCAL_MACHINE ? "HKLM" : "?",
                                      str(sub_key).c_str(), options, (unsigned long)access));
    DWORD error;
    // Registry calls return their error code and do not report it through the last-error value, so
    // they use take_failure(), which leaves last_error alone, where other calls use fails().
    if (fake->take_failure("RegOpenKeyExA", &error))
        return (LSTATUS)error;
    if (fake->registry.count(sub_key) == 0)
        return ERROR_FILE_NOT_FOUND;
    HANDLE handle = fake->new_handle("key:" + last_component(sub_key));
    // Later calls get just the handle. This map leads them back to the path whose values they read
    // or write, until close_handle() removes the entry; a key already closed then gives
    // ERROR_INVALID_HANDLE.
    fake->key_paths[(std::uintptr_t)handle] = sub_key;
    *result = (HKEY)handle;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI fake_RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                     LPDWORD data_size)
{
    fake->record("RegQueryValueExA", fmt("%s,%s,%s,%lu", h(key).c_str(), str(value_name).c_str(),
                                         reserved == nullptr ? "NULL" : "reserved", data_size ? *data_size : 0));
    DWORD error;
    if (fake->take_failure("RegQueryValueExA", &error))
        return (LSTATUS)error;
    auto path = fake->key_paths.find((std::uintptr_t)key);
    if (path == fake->key_paths.end())
        return ERROR_INVALID_HANDLE;
    auto &values = fake->registry[path->second];
    auto value = values.find(value_name);
    if (value == values.end())
        return ERROR_FILE_NOT_FOUND;
    // A value that has no recorded type, such as one a test put straight into the registry map,
    // reads as REG_SZ.
    if (type != nullptr) {
        auto typed = fake->registry_types[path->second].find(value_name);
        *type = typed == fake->registry_types[path->second].end() ? REG_SZ : typed->second;
    }
    DWORD needed = (DWORD)value->second.size();
    // The size needed is handed back with the error so that the caller can grow its buffer and ask
    // again. A value of 10 bytes read into 4 gives 4 bytes of '#', a size of 10 and
    // ERROR_MORE_DATA.
    if (needed > *data_size) {
        // Like the real registry: the data is undefined, here scribbled on.
        memset(data, '#', *data_size);
        *data_size = needed;
        return ERROR_MORE_DATA;
    }
    memcpy(data, value->second.data(), needed);
    *data_size = needed;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI fake_RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                                    REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition)
{
    fake->record("RegCreateKeyExA",
                 fmt("%s,%s,%lu,%s,%lu,0x%lx,%s,%s", key == HKEY_LOCAL_MACHINE ? "HKLM" : "?", str(sub_key).c_str(),
                     reserved, str(key_class).c_str(), options, (unsigned long)access,
                     security == nullptr ? "NULL" : "security", disposition == nullptr ? "NULL" : "disposition"));
    DWORD error;
    if (fake->take_failure("RegCreateKeyExA", &error))
        return (LSTATUS)error;
    // The index operator makes an empty key when there is none and leaves the values of an
    // existing one alone, which is how create-or-open behaves.
    fake->registry[sub_key];
    HANDLE handle = fake->new_handle("key:" + last_component(sub_key));
    fake->key_paths[(std::uintptr_t)handle] = sub_key;
    *result = (HKEY)handle;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI fake_RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE *data,
                                   DWORD data_size)
{
    // Data of a type other than REG_BINARY is shown as a C string, so it must be terminated by a
    // NUL even though its length is passed as well.
    fake->record("RegSetValueExA",
                 fmt("%s,%s,%lu,%lu,%s,%lu", h(key).c_str(), str(value_name).c_str(), reserved, type,
                     type != REG_BINARY ? str((const char *)data).c_str() : "bytes",
                     data_size));
    DWORD error;
    if (fake->take_failure("RegSetValueExA", &error))
        return (LSTATUS)error;
    auto path = fake->key_paths.find((std::uintptr_t)key);
    if (path == fake->key_paths.end())
        return ERROR_INVALID_HANDLE;
    // Stores exactly the bytes given, a terminating NUL included when the caller counted it;
    // fake_RegQueryValueExA returns the same bytes and count.
    fake->registry[path->second][value_name] = std::string((const char *)data, data_size);
    fake->registry_types[path->second][value_name] = type;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI fake_RegCloseKey(HKEY key)
{
    fake->record("RegCloseKey", h(key));
    DWORD error;
    // The handle is given up even when a failure is scripted, so a test of a failing close does
    // not also see a leaked key. Both ways pass close_handle(), which notes a second close.
    if (fake->take_failure("RegCloseKey", &error)) {
        close_handle(key, "RegCloseKey");
        return (LSTATUS)error;
    }
    return close_handle(key, "RegCloseKey") ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI fake_RegDeleteKeyA(HKEY key, LPCSTR sub_key)
{
    fake->record("RegDeleteKeyA", fmt("%s,%s", key == HKEY_LOCAL_MACHINE ? "HKLM" : "?", str(sub_key).c_str()));
    DWORD error;
    if (fake->take_failure("RegDeleteKeyA", &error))
        return (LSTATUS)error;
    // Just this one path is erased. Keys are stored by their full path, so those below it are
    // entries of their own and stay.
    return fake->registry.erase(sub_key) == 1 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI fake_RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor)
{
    auto path = fake->key_paths.find((std::uintptr_t)key);
    fake->record("RegSetKeySecurity", fmt("%s,0x%lx", path == fake->key_paths.end() ? "?" : path->second.c_str(),
                                          (unsigned long)information));
    DWORD error;
    if (fake->take_failure("RegSetKeySecurity", &error))
        return (LSTATUS)error;
    // A copy of what was handed over, in plain values.
    auto *sd = (SECURITY_DESCRIPTOR *)descriptor;
    FakePlatform::KeySecurity seen;
    seen.control = sd->Control;
    seen.dacl_size = sd->Dacl != nullptr ? sd->Dacl->AclSize : 0;
    if (sd->Dacl != nullptr) {
        // The entries follow the ACL header directly and differ in length, so the walk moves on by
        // each entry's own AceSize and not by the size of a structure.
        auto *ace = (const BYTE *)(sd->Dacl + 1);
        for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
            auto *allowed = (const ACCESS_ALLOWED_ACE *)ace;
            auto *sid = (const SID *)&allowed->SidStart;
            // Builds the usual text of a SID from its revision, the last byte of its six-byte
            // authority and its sub-authorities: 1, 5 and a single 18 give "S-1-5-18", the local
            // system account.
            std::string text = fmt("S-%u-%u", sid->Revision, sid->IdentifierAuthority.Value[5]);
            for (BYTE n = 0; n < sid->SubAuthorityCount; ++n)
                text += fmt("-%lu", (unsigned long)sid->SubAuthority[n]);
            seen.entries.push_back(fmt("type=%u flags=0x%x mask=0x%lx %s", allowed->Header.AceType,
                                       allowed->Header.AceFlags, (unsigned long)allowed->Mask, text.c_str()));
            ace += allowed->Header.AceSize;
        }
    }
    fake->key_security[path == fake->key_paths.end() ? "?" : path->second] = seen;
    return ERROR_SUCCESS;
}

// --- Processes, files, events, jobs, consoles

BOOL WINAPI fake_CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD flags,
                                LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
                                LPPROCESS_INFORMATION info)
{
    fake->record("CreateProcessA",
                 fmt("%s,%s,%s,%s,%d,0x%lx,%s,%s", str(application).c_str(), str(command_line).c_str(),
                     process_security == nullptr ? "NULL" : "sa", thread_security == nullptr ? "NULL" : "sa",
                     inherit_handles, flags, environment == nullptr ? "NULL" : "env", str(current_directory).c_str()));
    // What the caller asked for is kept before the failure check, so it can be read after a failed
    // start too. The startup structure is copied field by field: pointers in it still lead to the
    // caller's memory.
    fake->created_process.command_line = command_line;
    fake->created_process.current_directory = current_directory == nullptr ? "NULL" : current_directory;
    fake->created_process.flags = flags;
    fake->created_process.inherit = inherit_handles;
    fake->created_process.startup = *startup;
    // The hook runs when the arguments are stored but before the outcome is decided, so it also
    // runs for a start that then fails, and it can still script that failure.
    if (fake->on_create_process)
        fake->on_create_process();
    if (fake->fails("CreateProcessA"))
        return FALSE;
    // Both handles count as open, so the caller has to close the thread's as well as the
    // process's.
    info->hProcess = fake->new_handle("process");
    info->hThread = fake->new_handle("thread");
    info->dwProcessId = fake->child_pid;
    info->dwThreadId = fake->child_pid + 1;
    return TRUE;
}

HANDLE WINAPI fake_CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD attributes, HANDLE template_file)
{
    fake->record("CreateFileA",
                 fmt("%s,0x%lx,0x%lx,%s,%lu,0x%lx,%s", str(name).c_str(), access, share,
                     security == nullptr
                         ? "NULL"
                         : fmt("{%lu,%s,%d}", security->nLength,
                               security->lpSecurityDescriptor == nullptr ? "NULL" : "sd", security->bInheritHandle)
                               .c_str(),
                     disposition, attributes, template_file == nullptr ? "NULL" : "template"));
    if (fake->fails("CreateFileA"))
        return INVALID_HANDLE_VALUE;
    // Has to be asked before open_file(), which creates a missing file; afterwards the name would
    // be there in both cases and ERROR_ALREADY_EXISTS would be reported for a new file.
    bool existed = fake->disk.count(name) != 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = fake->open_file(name, access, share, disposition, false, &file);
    // OPEN_ALWAYS and CREATE_ALWAYS tell an existing file by the last-error value.
    fake->last_error = error != 0                                                               ? error
                       : (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) && existed ? ERROR_ALREADY_EXISTS
                                                                                                 : 0;
    return file;
}

void WINAPI fake_GetStartupInfoA(LPSTARTUPINFOA startup)
{
    fake->record("GetStartupInfoA", "");
    memset(startup, 0, sizeof *startup);
    startup->cb = sizeof *startup;
    // The caller gets a pointer into the fake's own string, valid while startup_desktop is left
    // unchanged; an empty string stands for no desktop at all.
    startup->lpDesktop = fake->startup_desktop.empty() ? nullptr : &fake->startup_desktop[0];
}

BOOL WINAPI fake_ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED)
{
    fake->record("ReadFile", fmt("%s,%lu", h(file).c_str(), size));
    *read = 0;
    if (fake->fails("ReadFile"))
        return FALSE;
    // A handle with a file path reads that file at its own position. Any other handle falls
    // through to the pipe below, where one that is not the pipe's read end gets ERROR_BROKEN_PIPE.
    auto path = fake->file_paths.find((std::uintptr_t)file);
    if (path != fake->file_paths.end()) {
        if ((rights_of(fake->file_opens[(std::uintptr_t)file].access) & FILE_SHARE_READ) == 0) {
            fake->last_error = ERROR_ACCESS_DENIED;
            return FALSE;
        }
        const std::string &data = fake->data_of(file);
        ULONGLONG &at = fake->file_positions[(std::uintptr_t)file];
        // At or past the end nothing is left, and the read succeeds with 0 bytes. With 10 bytes of
        // data, position 8 and a size of 4, got is 2.
        size_t got = at >= data.size() ? 0 : std::min<size_t>(size, data.size() - (size_t)at);
        // The lock test covers the bytes that would really be read, not the size asked for, so a
        // lock beyond the end of the data does not stop the read.
        if (got > 0 && fake->range_locked((std::uintptr_t)file, at, got, false)) {
            fake->last_error = ERROR_LOCK_VIOLATION;
            return FALSE;
        }
        if (got > 0)
            memcpy(buffer, data.data() + at, got);
        at += got;
        *read = (DWORD)got;
        return TRUE;
    }
    // A pipe whose writers are still there waits for their next chunk.
    while (file == fake->pipe_read && fake->pipe_chunks.empty() && fake->pipe_open) {
        if (fake->running_thread == nullptr) {
            fprintf(stderr, "fake: a read of an open, empty pipe outside a stepped thread would never end\n");
            abort();
        }
        // Control goes back to the test with the flag up, which is how fake_CancelSynchronousIo
        // knows that there is a wait to end. When the thread is resumed, a cancelled read fails;
        // otherwise the loop looks at the pipe again and may wait once more.
        fake->pipe_waiting = true;
        SwitchToFiber(fake->main_fiber);
        fake->pipe_waiting = false;
        if (fake->read_cancelled) {
            fake->read_cancelled = false;
            fake->last_error = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
    }
    if (file != fake->pipe_read || fake->pipe_chunks.empty()) {
        fake->last_error = ERROR_BROKEN_PIPE; // every writer has gone
        return FALSE;
    }
    std::string chunk = fake->pipe_chunks.front();
    fake->pipe_chunks.pop_front();
    // One delay is taken for each read that gets data, so a read of a remainder put back below
    // takes the next delay in the list.
    if (!fake->pipe_delays.empty()) {
        fake->now_ms += fake->pipe_delays.front(); // the program wrote this chunk that much later
        fake->pipe_delays.pop_front();
    }
    // A read returns at most one chunk. When the buffer is smaller, the rest goes back to the
    // front to be read next: a chunk of 10 bytes read with a size of 4 gives 4 and leaves 6.
    if (chunk.size() > size) {
        fake->pipe_chunks.push_front(chunk.substr(size));
        chunk.resize(size);
    }
    memcpy(buffer, chunk.data(), chunk.size());
    *read = (DWORD)chunk.size();
    // A stepped thread may stop with the bytes out of the pipe, before the
    // call returns to it ("ReadFile returns").
    if (fake->running_thread != nullptr &&
        std::find(fake->pause_at.begin(), fake->pause_at.end(), "ReadFile returns") != fake->pause_at.end())
        SwitchToFiber(fake->main_fiber);
    return TRUE;
}

BOOL WINAPI fake_WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED)
{
    auto path = fake->file_paths.find((std::uintptr_t)file);
    fake->record("WriteFile", fmt("%s,%lu", path == fake->file_paths.end() ? h(file).c_str() : path->second.c_str(),
                                  size));
    *written = 0;
    if (fake->fails("WriteFile"))
        return FALSE;
    path = fake->file_paths.find((std::uintptr_t)file); // a stepped thread may have waited in record()
    // While the thread was stopped in record(), the test or another action may have closed the
    // handle, so both maps are asked again and the write fails like one on a closed handle.
    if (path == fake->file_paths.end() || fake->open_handles.count((std::uintptr_t)file) == 0) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if ((rights_of(fake->file_opens[(std::uintptr_t)file].access) & FILE_SHARE_WRITE) == 0) {
        fake->last_error = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    std::string &bytes = fake->data_of(file);
    ULONGLONG &at = fake->file_positions[(std::uintptr_t)file];
    // An appending handle moves to the current end before each write, so bytes added by others, or
    // a file cut short in the meantime, do not lead it to overwrite data or leave a gap.
    if (fake->file_appends[(std::uintptr_t)file])
        at = bytes.size();
    if (size > 0 && fake->range_locked((std::uintptr_t)file, at, size, true)) {
        fake->last_error = ERROR_LOCK_VIOLATION;
        return FALSE;
    }
    // A full disk still allows overwriting in place; only growth fails, and then nothing at all is
    // written. In a file of 10 bytes, 4 bytes at position 6 fit, while 5 bytes there give
    // ERROR_DISK_FULL.
    if (fake->disk_full && at + size > bytes.size()) {
        fake->last_error = ERROR_DISK_FULL;
        return FALSE;
    }
    // A position beyond the end is allowed, and the gap is filled with zeros before the write.
    if (bytes.size() < at)
        bytes.resize((size_t)at, '\0');
    // Replaces what lies under the new data and lets the string grow for the rest. Writing 5 bytes
    // at position 8 of 10 replaces 2 and leaves 13 in all.
    bytes.replace((size_t)at, std::min<size_t>(size, bytes.size() - (size_t)at), (const char *)data, size);
    at += size;
    *written = size;
    return TRUE;
}

BOOL WINAPI fake_SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method)
{
    fake->record("SetFilePointerEx", fmt("%s,%lld,%lu", h(file).c_str(), (long long)distance.QuadPart, method));
    if (fake->fails("SetFilePointerEx"))
        return FALSE;
    auto path = fake->file_paths.find((std::uintptr_t)file);
    if (path == fake->file_paths.end()) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    ULONGLONG &at = fake->file_positions[(std::uintptr_t)file];
    // The new position is the base plus a signed distance: from FILE_END in a file of 100 bytes,
    // -10 gives 90. The file itself does not change, even when the position goes past its end.
    long long base = method == FILE_BEGIN ? 0 : method == FILE_END ? (long long)fake->data_of(file).size() : (long long)at;
    at = (ULONGLONG)(base + distance.QuadPart);
    if (position != nullptr)
        position->QuadPart = (LONGLONG)at;
    return TRUE;
}

BOOL WINAPI fake_SetEndOfFile(HANDLE file)
{
    auto path = fake->file_paths.find((std::uintptr_t)file);
    fake->record("SetEndOfFile", path == fake->file_paths.end() ? h(file) : path->second);
    if (fake->fails("SetEndOfFile"))
        return FALSE;
    // Looked up anew instead of through path: record() can switch to the test or run an action
    // that closes the handle, which would leave that iterator invalid.
    if (fake->file_paths.count((std::uintptr_t)file) == 0) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The new end is this handle's own position, so the caller has to move it first with
    // fake_SetFilePointerEx.
    DWORD error = fake->resize((std::uintptr_t)file, fake->file_positions[(std::uintptr_t)file]);
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

BOOL WINAPI fake_GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    fake->record("GetFileSizeEx", h(file));
    if (fake->fails("GetFileSizeEx"))
        return FALSE;
    auto path = fake->file_paths.find((std::uintptr_t)file);
    if (path == fake->file_paths.end()) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    size->QuadPart = (LONGLONG)fake->data_of(file).size();
    return TRUE;
}

BOOL WINAPI fake_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags)
{
    fake->record("MoveFileExA", fmt("%s,%s,%lu", from, to, flags));
    if (fake->fails("MoveFileExA"))
        return FALSE;
    // The model's methods return an error code, 0 for success. This layer turns it into the
    // last-error value and a BOOL, and leaves the last error untouched when the move succeeds.
    DWORD error = fake->move_file(from, to, flags);
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

// A new end of file (FileEndOfFileInfo), as SetEndOfFile sets it.
BOOL set_end_of_file_info(HANDLE file, const FILE_END_OF_FILE_INFO *info, DWORD size)
{
    auto path = fake->file_paths.find((std::uintptr_t)file);
    // The call is recorded before its arguments are checked, with -1 in place of a size when the
    // structure is missing or too small to read.
    fake->record("SetFileInformationByHandle",
                 fmt("%s,end,%lld", path == fake->file_paths.end() ? h(file).c_str() : path->second.c_str(),
                     info != nullptr && size >= sizeof *info ? (long long)info->EndOfFile.QuadPart : -1ll));
    if (fake->fails("SetFileInformationByHandle"))
        return FALSE;
    if (info == nullptr || size < sizeof *info || info->EndOfFile.QuadPart < 0) {
        fake->last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (fake->file_paths.count((std::uintptr_t)file) == 0) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    DWORD error = fake->resize((std::uintptr_t)file, (ULONGLONG)info->EndOfFile.QuadPart);
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

// A delete through the handle (FileDispositionInfo), which needs its own
// DELETE access: the file goes as `deletes` says, as by DeleteFileA.
BOOL set_disposition_info(HANDLE file, const FILE_DISPOSITION_INFO *info, DWORD size)
{
    auto path = fake->file_paths.find((std::uintptr_t)file);
    fake->record("SetFileInformationByHandle",
                 fmt("%s,delete,%d", path == fake->file_paths.end() ? h(file).c_str() : path->second.c_str(),
                     info != nullptr && size >= sizeof *info ? (int)info->DeleteFile : -1));
    if (fake->fails("SetFileInformationByHandle"))
        return FALSE;
    if (info == nullptr || size < sizeof *info || !info->DeleteFile) { // taking a delete back is not kept
        fake->last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    DWORD error = fake->delete_by(file); // the tool's own, not another's
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

// A rename through an open handle (FileRenameInfo), to a whole NT path
// ("\??\C:\...", "\??\UNC\..."): a bare file name, which Windows takes
// in the file's directory and Wine in the current one, is refused. Or a new
// end of file (FileEndOfFileInfo), or a delete (FileDispositionInfo).
BOOL WINAPI fake_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                            DWORD size)
{
    if (kind == FileEndOfFileInfo)
        return set_end_of_file_info(file, (const FILE_END_OF_FILE_INFO *)information, size);
    if (kind == FileDispositionInfo)
        return set_disposition_info(file, (const FILE_DISPOSITION_INFO *)information, size);
    std::string name;
    bool replace = false;
    // The checks go step by step, as the fixed part must be known to fit before its fields are
    // read, and the length field must be checked against the buffer before the name is.
    bool valid = kind == FileRenameInfo && information != nullptr && size >= sizeof(FILE_RENAME_INFO);
    if (valid) {
        const auto *info = (const FILE_RENAME_INFO *)information;
        valid = info->RootDirectory == nullptr && info->FileNameLength % 2 == 0 &&
                size >= offsetof(FILE_RENAME_INFO, FileName) + info->FileNameLength;
        if (valid) {
            // FileNameLength counts bytes, and a wchar_t has two of them on Windows, so an odd
            // length is refused above and half the length is the number of characters. The name
            // need not be terminated.
            std::wstring wide(info->FileName, info->FileNameLength / 2);
            for (wchar_t c : wide) // the tests' names are ASCII
                name += (char)c;
            replace = info->ReplaceIfExists != 0;
        }
    }
    if (valid && name.rfind("\\??\\UNC\\", 0) == 0)
        name = "\\\\" + name.substr(8);
    else if (valid && name.rfind("\\??\\", 0) == 0 && name.size() > 6 && name[5] == ':')
        name = name.substr(4);
    else
        valid = false;
    auto path = fake->file_paths.find((std::uintptr_t)file);
    fake->record("SetFileInformationByHandle",
                 fmt("%s,rename,%s,%d", path == fake->file_paths.end() ? h(file).c_str() : path->second.c_str(),
                     name.c_str(), replace));
    if (fake->fails("SetFileInformationByHandle"))
        return FALSE;
    if (!valid) {
        fake->last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    DWORD error = fake->rename_open((std::uintptr_t)file, name, replace);
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

// FileStandardInfo alone: the size, and whether the file's delete is
// pending (its name kept for its open handles, or already gone).
BOOL WINAPI fake_GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                              DWORD size)
{
    auto path = fake->file_paths.find((std::uintptr_t)file);
    fake->record("GetFileInformationByHandleEx", path == fake->file_paths.end() ? h(file) : path->second);
    if (fake->fails("GetFileInformationByHandleEx"))
        return FALSE;
    if (kind != FileStandardInfo || size < sizeof(FILE_STANDARD_INFO)) {
        fake->last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (path == fake->file_paths.end()) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    auto *info = (FILE_STANDARD_INFO *)information;
    memset(info, 0, sizeof *info);
    info->EndOfFile.QuadPart = info->AllocationSize.QuadPart = (LONGLONG)fake->data_of(file).size();
    info->NumberOfLinks = 1;
    // A name that begins with '|' is one given by unlink(): the file has already lost its real
    // name and lives on for its open handles alone.
    const std::string &name = path->second;
    // Wine 8 reads 0 for a file it will delete at its last close.
    info->DeletePending = name[0] == '|' || fake->delete_pending.count(name) != 0;
    return TRUE;
}

BOOL WINAPI fake_DeleteFileA(LPCSTR name)
{
    fake->record("DeleteFileA", name);
    if (fake->fails("DeleteFileA"))
        return FALSE;
    DWORD error = fake->delete_file(name);
    if (error != 0)
        fake->last_error = error;
    return error == 0;
}

// Ends a stepped thread's wait in a read of an open, empty pipe: the read
// fails with ERROR_OPERATION_ABORTED once the thread runs on. Without such
// a wait there is nothing to cancel.
BOOL WINAPI fake_CancelSynchronousIo(HANDLE thread)
{
    fake->record("CancelSynchronousIo", h(thread));
    if (fake->fails("CancelSynchronousIo"))
        return FALSE;
    // The thread's handle is recorded but not compared with anything; a single flag tells whether
    // a read of the pipe is waiting.
    if (!fake->pipe_waiting) {
        fake->last_error = ERROR_NOT_FOUND;
        return FALSE;
    }
    fake->read_cancelled = true;
    fake->pipe_waiting = false; // it waits no longer: it runs on at its next step
    return TRUE;
}

// What the pipe still holds: the chunks not yet read.
BOOL WINAPI fake_PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD left)
{
    (void)buffer;
    (void)size;
    (void)left;
    fake->record("PeekNamedPipe", h(pipe));
    if (fake->fails("PeekNamedPipe"))
        return FALSE;
    size_t held = 0;
    for (const auto &chunk : fake->pipe_chunks)
        held += chunk.size();
    // The writers' end is reported once no bytes are left, so a caller that peeks gets the
    // remaining data counted first and the broken pipe after it.
    if (pipe == fake->pipe_read && held == 0 && !fake->pipe_open) {
        fake->last_error = ERROR_BROKEN_PIPE; // once empty, its writers have gone
        return FALSE;
    }
    if (read != nullptr)
        *read = 0;
    if (available != nullptr)
        *available = (DWORD)held;
    return TRUE;
}

// A name against a pattern of '*' and '?', without regard to case, as
// the system matches them.
bool wildcard_match(const char *pattern, const char *name)
{
    if (*pattern == '\0')
        return *name == '\0';
    // A star either matches nothing more or takes one character and is tried again. For "a*.log"
    // and "a12.log" it takes "1" and "2", and then ".log" matches the rest. It can also match an
    // empty rest at the end of the name.
    if (*pattern == '*')
        return wildcard_match(pattern + 1, name) || (*name != '\0' && wildcard_match(pattern, name + 1));
    return *name != '\0' && (*pattern == '?' || tolower((unsigned char)*pattern) == tolower((unsigned char)*name)) &&
           wildcard_match(pattern + 1, name + 1);
}

void fill_found(const std::string &name, LPWIN32_FIND_DATAA found)
{
    // Only the attributes and the name are filled in; sizes and times read as zero, so a caller
    // must get those by other means.
    memset(found, 0, sizeof *found);
    found->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    snprintf(found->cFileName, sizeof found->cFileName, "%s", name.c_str());
}

HANDLE WINAPI fake_FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found)
{
    fake->record("FindFirstFileA", pattern);
    if (fake->fails("FindFirstFileA"))
        return INVALID_HANDLE_VALUE;
    std::string p = pattern;
    size_t slash = p.rfind('\\');
    // Splits the pattern behind its last backslash: "C:\logs\a*.log" gives the directory
    // "C:\logs\" and the names "a*.log". Wildcards count in the second part alone.
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string names = p.substr(dir.size());
    std::deque<std::string> matches;
    // Walks the disk map from its end, so names come in the reverse of its order, and code that
    // relies on getting them sorted upwards will show it.
    for (auto file = fake->disk.rbegin(); file != fake->disk.rend(); ++file) {
        const std::string &path = file->first;
        // Skips files of other directories and of deeper ones: for "C:\logs\" the file
        // "C:\logs\old\a1.log" has a further backslash and is left out.
        if (path.compare(0, dir.size(), dir) != 0 || path.find('\\', dir.size()) != std::string::npos)
            continue;
        if (wildcard_match(names.c_str(), path.c_str() + dir.size()))
            matches.push_back(path.substr(dir.size()));
    }
    if (matches.empty()) {
        fake->last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE search = fake->new_handle("search");
    fill_found(matches.front(), found);
    matches.pop_front();
    // The remaining matches are a snapshot taken now. Files deleted, renamed or made while the
    // search goes on do not change what fake_FindNextFileA returns, so a caller may be given a
    // name that is already gone.
    fake->searches[(std::uintptr_t)search] = matches;
    return search;
}

BOOL WINAPI fake_FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA found)
{
    fake->record("FindNextFileA", h(search));
    if (fake->fails("FindNextFileA"))
        return FALSE;
    auto left = fake->searches.find((std::uintptr_t)search);
    if (left == fake->searches.end() || fake->open_handles.count((std::uintptr_t)search) == 0) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (left->second.empty()) {
        fake->last_error = ERROR_NO_MORE_FILES;
        return FALSE;
    }
    fill_found(left->second.front(), found);
    left->second.pop_front();
    return TRUE;
}

BOOL WINAPI fake_FindClose(HANDLE search)
{
    fake->record("FindClose", h(search));
    fake->searches.erase((std::uintptr_t)search);
    return close_handle(search, "FindClose");
}

BOOL WINAPI fake_CreatePipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES security, DWORD size)
{
    fake->record("CreatePipe", fmt("%s,%lu", security == nullptr ? "NULL" : security->bInheritHandle ? "inherit" : "sa",
                                   size));
    if (fake->fails("CreatePipe"))
        return FALSE;
    *read = fake->new_handle("pipe-read");
    *write = fake->new_handle("pipe-write");
    // The scripted chunks belong to one pipe, the one made last; creating another moves them to
    // its read end.
    fake->pipe_read = *read;
    return TRUE;
}

BOOL WINAPI fake_SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags)
{
    fake->record("SetHandleInformation", fmt("%s,%lu,%lu", h(handle).c_str(), mask, flags));
    if (fake->fails("SetHandleInformation"))
        return FALSE;
    return TRUE;
}

// The thread runs when it is first waited for, as if everything it had
// to do came before that wait.
HANDLE WINAPI fake_CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                                DWORD flags, LPDWORD)
{
    fake->record("CreateThread", fmt("%lu", flags));
    if (fake->fails("CreateThread"))
        return nullptr;
    HANDLE thread = fake->new_handle("thread");
    // There are two ways to run a thread. A stepped one gets a fiber and runs as far as the test
    // lets it; otherwise the routine is kept and called, as a plain function, in the first wait
    // for the handle.
    if (fake->step_threads) {
        FakePlatform::SteppedThread &stepped = fake->stepped_threads[(std::uintptr_t)thread];
        stepped.routine = routine;
        stepped.parameter = parameter;
    } else {
        fake->pending_threads[(std::uintptr_t)thread] = {routine, parameter};
    }
    return thread;
}

BOOL WINAPI fake_SetEnvironmentVariableA(LPCSTR name, LPCSTR value)
{
    fake->record("SetEnvironmentVariableA", fmt("%s,%s", str(name).c_str(), str(value).c_str()));
    if (fake->fails("SetEnvironmentVariableA"))
        return FALSE;
    // A null value removes the variable, and removing one that is not there is an error, whereas
    // an empty string is stored as a value.
    if (value == nullptr) {
        if (fake->environment.erase(name) == 0) {
            fake->last_error = ERROR_ENVVAR_NOT_FOUND;
            return FALSE;
        }
        return TRUE;
    }
    fake->environment[name] = value;
    return TRUE;
}

// As the system expands: "%NAME%" of a variable that is set (its name in
// any case) becomes its value; an unknown name stays as typed, with both
// its signs, and the scan goes on after it; a "%" with no second one stays.
// The count of bytes the result needs, its NUL included; a result that does
// not fit leaves what fitted, unterminated.
DWORD WINAPI fake_ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size)
{
    fake->record("ExpandEnvironmentStringsA", fmt("%s,%lu", str(source).c_str(), size));
    if (fake->fails("ExpandEnvironmentStringsA"))
        return 0;
    // Compares lengths first and then the characters without regard to case, so "%path%" finds
    // PATH. It is a linear search through the map, as a lookup by key might miss a name in another
    // case.
    auto lookup = [](const std::string &name, std::string *value) {
        for (const auto &variable : fake->environment) {
            if (variable.first.size() == name.size() &&
                std::equal(name.begin(), name.end(), variable.first.begin(), [](char a, char b) {
                    return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
                })) {
                *value = variable.second;
                return true;
            }
        }
        return false;
    };
    std::string text = source, result;
    for (size_t at = 0; at < text.size();) {
        size_t sign = text.find('%', at);
        if (sign == std::string::npos) {
            result += text.substr(at);
            break;
        }
        // Plain text up to the sign is copied before the name behind it is looked up. With A set
        // to 1, "x%A%y%B" becomes "x1y%B": the last sign has no partner, so the rest is copied as
        // it stands.
        result += text.substr(at, sign - at);
        size_t closing = text.find('%', sign + 1);
        if (closing == std::string::npos) {
            result += text.substr(sign);
            break;
        }
        std::string value;
        if (lookup(text.substr(sign + 1, closing - sign - 1), &value))
            result += value;
        else
            result += text.substr(sign, closing - sign + 1);
        // The closing sign is used up along with the name, also when the name is unknown. In
        // "%NO%A%" with NO not set, "%NO%" is copied and the scan goes on at "A%", so A is not
        // taken for a variable here.
        at = closing + 1;
    }
    // Both outcomes return the same count, so the caller tells them apart by comparing it with its
    // size: "abc" needs 4, fits in 4 and is cut in 3.
    DWORD needed = (DWORD)result.size() + 1;
    if (needed <= size)
        memcpy(destination, result.c_str(), needed);
    else if (size > 0)
        memcpy(destination, result.data(), size);
    return needed;
}

// These fixed values are not among the open handles, so a call that closes a standard stream shows
// up in bad_closes.
const HANDLE fake_stdin = (HANDLE)(std::uintptr_t)0x55;
const HANDLE fake_stdout = (HANDLE)(std::uintptr_t)0x59;
const HANDLE fake_stderr = (HANDLE)(std::uintptr_t)0x5d;

HANDLE WINAPI fake_GetStdHandle(DWORD which)
{
    // The ids are small negative numbers kept in an unsigned type; the cast through int records
    // STD_INPUT_HANDLE as -10 and not as 4294967286.
    fake->record("GetStdHandle", fmt("%ld", (long)(int)which));
    if (which == STD_INPUT_HANDLE)
        return fake_stdin;
    // With console_streams off, output and error have no handle, so code that asks for them has to
    // cope with null; input is answered in either case.
    if (!fake->console_streams)
        return nullptr;
    return which == STD_OUTPUT_HANDLE ? fake_stdout : fake_stderr;
}

HANDLE WINAPI fake_OpenProcess(DWORD access, BOOL inherit, DWORD process_id)
{
    fake->record("OpenProcess", fmt("0x%lx,%d,%lu", access, inherit, process_id));
    if (fake->fails("OpenProcess"))
        return nullptr;
    if (process_id == 0) {
        fake->last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // The label matters here: fake_WaitForSingleObject knows this kind of handle by the name
    // "host" and answers its waits from host_ended.
    return fake->new_handle("host");
}

BOOL WINAPI fake_CloseHandle(HANDLE handle)
{
    fake->record("CloseHandle", h(handle));
    return close_handle(handle, "CloseHandle");
}

HANDLE WINAPI fake_CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    fake->record("CreateEventA", fmt("%s,%d,%d,%s", security == nullptr ? "NULL" : "sa", manual_reset,
                                     initial_state, str(name).c_str()));
    if (fake->fails("CreateEventA"))
        return nullptr;
    return fake->new_handle("event");
}

BOOL WINAPI fake_SetEvent(HANDLE event)
{
    // Recorded only: events have no state in the model, and whether a wait sees one signalled is
    // up to the wait hooks and defaults.
    fake->record("SetEvent", h(event));
    return TRUE;
}

DWORD WINAPI fake_WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD ms)
{
    std::string shown;
    for (DWORD i = 0; i < count; ++i)
        shown += (i ? " " : "") + h(handles[i]);
    fake->record("WaitForMultipleObjects", fmt("%lu,[%s],%d,%lu", count, shown.c_str(), wait_all, ms));
    if (fake->fails("WaitForMultipleObjects"))
        return WAIT_FAILED;
    if (fake->on_wait_multiple)
        return fake->on_wait_multiple(count, handles);
    // Without a hook the wait ends as though the second handle in the list were signalled, which
    // makes sense only for a list of two or more.
    return WAIT_OBJECT_0 + 1;
}

DWORD WINAPI fake_WaitForSingleObject(HANDLE handle, DWORD ms)
{
    // The kind of handle decides the answer, tried in this order: stepped threads, the host
    // process, threads not yet run, and last the hook or the default for the rest. A wait that
    // times out moves the clock by its length.
    fake->record("WaitForSingleObject", fmt("%s,%lu", h(handle).c_str(), ms));
    if (fake->fails("WaitForSingleObject"))
        return WAIT_FAILED;
    auto stepped = fake->stepped_threads.find((std::uintptr_t)handle);
    if (stepped != fake->stepped_threads.end()) {
        // The test runs the thread as far as it likes while the tool waits;
        // a wait for ever ends only with the thread.
        if (!stepped->second.ended && fake->on_thread_wait)
            fake->on_thread_wait(ms);
        // The hook has had its turn by now. The thread is run on to its end when there is no hook,
        // or when the wait has no time limit, since such a wait could not return to the caller
        // while the thread lives.
        if (!stepped->second.ended && (!fake->on_thread_wait || ms == INFINITE))
            fake->run_thread_to_end(handle);
        if (stepped->second.ended)
            return WAIT_OBJECT_0;
        fake->now_ms += ms;
        return WAIT_TIMEOUT;
    }
    // Tested as a prefix, so that a second open host handle, labelled "host#2", is recognized as
    // well.
    if (h(handle).rfind("host", 0) == 0) {
        if (fake->host_ended)
            return WAIT_OBJECT_0;
        fake->now_ms += ms;
        return WAIT_TIMEOUT;
    }
    auto pending = fake->pending_threads.find((std::uintptr_t)handle);
    if (pending != fake->pending_threads.end()) {
        // The entry is copied and erased before the routine is called, so a wait inside the
        // routine or a later wait cannot run it twice. The routine runs here, on the waiting
        // caller's stack.
        auto thread = pending->second;
        if (fake->thread_hangs) { // and never ends
            fake->now_ms += ms;
            return WAIT_TIMEOUT;
        }
        fake->pending_threads.erase(pending);
        thread.first(thread.second);
        return WAIT_OBJECT_0;
    }
    // Any other handle counts as signalled unless the hook says otherwise. The hook returns just a
    // result; the passing of time on a time-out is added here, so it need not move the clock
    // itself.
    DWORD result = fake->on_wait_single ? fake->on_wait_single(handle, ms) : WAIT_OBJECT_0;
    if (result == WAIT_TIMEOUT && ms != INFINITE)
        fake->now_ms += ms;
    return result;
}

BOOL WINAPI fake_GetExitCodeProcess(HANDLE process, LPDWORD code)
{
    fake->record("GetExitCodeProcess", h(process));
    if (fake->fails("GetExitCodeProcess"))
        return FALSE;
    *code = fake->child_exit_code;
    return TRUE;
}

BOOL WINAPI fake_TerminateProcess(HANDLE process, UINT code)
{
    fake->record("TerminateProcess", fmt("%s,%u", h(process).c_str(), code));
    if (fake->fails("TerminateProcess"))
        return FALSE;
    return TRUE;
}

DWORD WINAPI fake_ResumeThread(HANDLE thread)
{
    fake->record("ResumeThread", h(thread));
    if (fake->fails("ResumeThread"))
        return (DWORD)-1;
    // The result is the former suspend count: 1 means that the thread was suspended once and runs
    // now.
    return 1;
}

HANDLE WINAPI fake_CreateJobObjectA(LPSECURITY_ATTRIBUTES security, LPCSTR name)
{
    fake->record("CreateJobObjectA", fmt("%s,%s", security == nullptr ? "NULL" : "sa", str(name).c_str()));
    if (fake->fails("CreateJobObjectA"))
        return nullptr;
    return fake->new_handle("job");
}

BOOL WINAPI fake_SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size)
{
    fake->record("SetInformationJobObject", fmt("%s,%d,%lu", h(job).c_str(), (int)info_class, size));
    // Copied when both class and size fit, and before the failure check, so the limits asked for
    // can be read even when the call fails.
    if (info_class == JobObjectExtendedLimitInformation && size == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
        fake->job_limits = *(JOBOBJECT_EXTENDED_LIMIT_INFORMATION *)info;
    if (fake->fails("SetInformationJobObject"))
        return FALSE;
    return TRUE;
}

BOOL WINAPI fake_AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    fake->record("AssignProcessToJobObject", fmt("%s,%s", h(job).c_str(), h(process).c_str()));
    if (fake->fails("AssignProcessToJobObject"))
        return FALSE;
    return TRUE;
}

BOOL WINAPI fake_TerminateJobObject(HANDLE job, UINT code)
{
    fake->record("TerminateJobObject", fmt("%s,%u", h(job).c_str(), code));
    if (fake->fails("TerminateJobObject"))
        return FALSE;
    // With job_lingers on, the processes still count after the job was terminated, and a caller
    // that asks for the number of active ones goes on seeing them.
    if (!fake->job_lingers)
        fake->job_processes = 0;
    return TRUE;
}

HANDLE WINAPI fake_CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads)
{
    fake->record("CreateIoCompletionPort",
                 fmt("%s,%s,%lu,%lu", h(file).c_str(), h(port).c_str(), (unsigned long)key, threads));
    if (fake->fails("CreateIoCompletionPort"))
        return nullptr;
    return fake->new_handle("port");
}

// The job reports that it is empty, unless a failure is scripted; a
// scripted time-out passes the time waited.
BOOL WINAPI fake_GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED *overlapped,
                                           DWORD ms)
{
    fake->record("GetQueuedCompletionStatus", fmt("%s,%lu", h(port).c_str(), ms));
    *overlapped = nullptr;
    if (fake->fails("GetQueuedCompletionStatus")) {
        if (fake->last_error == WAIT_TIMEOUT && ms != INFINITE)
            fake->now_ms += ms;
        return FALSE;
    }
    *key = 0;
    // The job becomes empty at a set time. With now_ms at 1000 and job_empties_at at 1500, a wait
    // of 200 times out at 1200, while one of 600 gets its message with the clock at 1500, not
    // 1600.
    if (fake->job_empties_at != 0 && fake->now_ms < fake->job_empties_at) {
        ULONGLONG left = fake->job_empties_at - fake->now_ms;
        if (ms != INFINITE && ms < left) {
            fake->now_ms += ms;
            fake->last_error = WAIT_TIMEOUT;
            return FALSE;
        }
        fake->now_ms = fake->job_empties_at;
    }
    // Other messages can be queued ahead of the one that matters: port_backlog of them report
    // single processes ending, one for each call, so a caller has to keep reading until the job is
    // reported empty.
    if (fake->port_backlog > 0) {
        --fake->port_backlog;
        *bytes = JOB_OBJECT_MSG_EXIT_PROCESS;
        return TRUE;
    }
    // Cleared along with the message, so that fake_QueryInformationJobObject then agrees that no
    // process is left.
    fake->job_processes = 0;
    *bytes = JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;
    return TRUE;
}

BOOL WINAPI fake_QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size,
                                           LPDWORD returned)
{
    fake->record("QueryInformationJobObject", fmt("%s,%d,%lu,%s", h(job).c_str(), (int)info_class, size,
                                                  returned == nullptr ? "NULL" : "returned"));
    if (fake->fails("QueryInformationJobObject"))
        return FALSE;
    if (info_class == JobObjectBasicProcessIdList && size >= sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST)) {
        // As many ids as fit; a longer list fails with ERROR_MORE_DATA.
        auto *list = (JOBOBJECT_BASIC_PROCESS_ID_LIST *)info;
        // Without a list from the test, the job holds just the child that fake_CreateProcessA
        // started.
        std::vector<DWORD> ids = fake->job_pids.empty() ? std::vector<DWORD>{fake->child_pid} : fake->job_pids;
        // The ids begin behind two DWORD counts. In a 64-bit build a buffer of 40 bytes has room
        // for (40 - 8) / 8 = 4 of them. The size check above keeps the subtraction from going
        // below zero.
        size_t room = (size - offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList)) / sizeof(ULONG_PTR);
        size_t listed = std::min(room, ids.size());
        list->NumberOfAssignedProcesses = (DWORD)ids.size();
        list->NumberOfProcessIdsInList = (DWORD)listed;
        ULONG_PTR *out = list->ProcessIdList;
        for (size_t i = 0; i < listed; ++i)
            out[i] = ids[i];
        // Both counts and the ids that fit are already written when the call fails, so the caller
        // can work out from NumberOfAssignedProcesses how large a buffer to bring next time.
        if (listed < ids.size()) {
            fake->last_error = ERROR_MORE_DATA;
            return FALSE;
        }
        return TRUE;
    }
    if (info_class != JobObjectBasicAccountingInformation || size != sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION)) {
        fake->last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    accounting.ActiveProcesses = fake->job_processes;
    accounting.TotalProcesses = fake->job_processes;
    memcpy(info, &accounting, sizeof accounting);
    return TRUE;
}

BOOL WINAPI fake_GetProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                 LPFILETIME user)
{
    fake->record("GetProcessTimes", h(process));
    if (fake->fails("GetProcessTimes"))
        return FALSE;
    memset(created, 0, sizeof *created);
    memset(kernel, 0, sizeof *kernel);
    memset(user, 0, sizeof *user);
    // The end time is looked up by the handle's label and given in the fake's milliseconds;
    // FILETIME counts units of 100 nanoseconds, so 5 ms becomes utc_at_zero + 50000. A process
    // that is not listed gets 0.
    auto ended = fake->exited_at.find(h(process));
    ULONGLONG time = ended != fake->exited_at.end() ? fake->utc_at_zero + ended->second * 10000 : 0;
    exited->dwLowDateTime = (DWORD)time;
    exited->dwHighDateTime = (DWORD)(time >> 32);
    return TRUE;
}

BOOL WINAPI fake_QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR name, PDWORD size)
{
    fake->record("QueryFullProcessImageNameA", fmt("%s,%lu,%lu", h(process).c_str(), flags, *size));
    if (fake->fails("QueryFullProcessImageNameA"))
        return FALSE;
    // The buffer must hold the NUL as well, so a path of 10 characters needs a size of 11, while
    // the size handed back on success is 10.
    if (fake->image_path.size() >= *size) {
        fake->last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    memcpy(name, fake->image_path.c_str(), fake->image_path.size() + 1);
    *size = (DWORD)fake->image_path.size();
    return TRUE;
}

BOOL WINAPI fake_EnumWindows(WNDENUMPROC callback, LPARAM parameter)
{
    fake->record("EnumWindows", "");
    if (fake->fails("EnumWindows"))
        return FALSE;
    // Goes through a copy, since the callback may lead to a change of the windows list, which
    // would invalidate the loop. A window is left out until the clock reaches its shown_at, and a
    // callback that returns FALSE ends the loop.
    for (const auto &window : std::vector<FakePlatform::Window>(fake->windows))
        if (window.shown_at <= fake->now_ms && !callback((HWND)window.handle, parameter))
            break;
    return TRUE;
}

int WINAPI fake_GetClassNameA(HWND window, LPSTR name, int size)
{
    fake->record("GetClassNameA", fmt("W%lu,%d", (unsigned long)(std::uintptr_t)window, size));
    for (const auto &known : fake->windows)
        if (known.handle == (std::uintptr_t)window && size > 0) {
            // A name that is too long is cut to size - 1 characters and a NUL, and the result
            // counts the characters copied, not the full length.
            snprintf(name, (size_t)size, "%s", known.class_name.c_str());
            return (int)std::min(known.class_name.size(), (size_t)size - 1);
        }
    fake->last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
}

DWORD WINAPI fake_GetWindowThreadProcessId(HWND window, LPDWORD process_id)
{
    fake->record("GetWindowThreadProcessId", fmt("W%lu", (unsigned long)(std::uintptr_t)window));
    for (const auto &known : fake->windows)
        if (known.handle == (std::uintptr_t)window) {
            if (process_id != nullptr)
                *process_id = known.pid;
            // The same rule as in fake_CreateProcessA, where the thread id is the process id plus
            // one, so the two calls fit together for the child.
            return known.pid + 1; // its thread
        }
    fake->last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
}

BOOL WINAPI fake_PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    fake->record("PostMessageA", fmt("W%lu,0x%x,%lu,%ld", (unsigned long)(std::uintptr_t)window, message,
                                     (unsigned long)wparam, (long)lparam));
    if (fake->fails("PostMessageA"))
        return FALSE;
    return TRUE;
}

BOOL WINAPI fake_AttachConsole(DWORD process_id)
{
    fake->record("AttachConsole", fmt("%lu", process_id));
    if (fake->fails("AttachConsole"))
        return FALSE;
    // Unlike a scripted failure, which is used up by one call, this switch makes every attach fail
    // for as long as it is off.
    if (!fake->attach_console_works) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI fake_SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    fake->record("SetConsoleCtrlHandler",
                 fmt("%s,%d", handler == ignore_console_ctrl ? "ignore_console_ctrl" : "?", add));
    return TRUE;
}

BOOL WINAPI fake_GenerateConsoleCtrlEvent(DWORD event, DWORD process_group)
{
    fake->record("GenerateConsoleCtrlEvent", fmt("%lu,%lu", event, process_group));
    return !fake->fails("GenerateConsoleCtrlEvent");
}

BOOL WINAPI fake_FreeConsole(void)
{
    fake->record("FreeConsole", "");
    return TRUE;
}

BOOL WINAPI fake_GetConsoleMode(HANDLE console, LPDWORD mode)
{
    fake->record("GetConsoleMode", h(console));
    // Only the fake's own output and error handles are consoles. For a null or any other handle
    // the query fails, by which callers tell a console from a file or pipe.
    if (console != fake_stdout && console != fake_stderr) {
        fake->last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    *mode = ENABLE_PROCESSED_OUTPUT;
    return TRUE;
}

BOOL WINAPI fake_WriteConsoleW(HANDLE console, const VOID *text, DWORD length, LPDWORD written, LPVOID)
{
    fake->record("WriteConsoleW", fmt("%s,%lu", h(console).c_str(), length));
    (console == fake_stdout ? fake->console_out : fake->console_err).append((const wchar_t *)text, length);
    *written = length;
    return TRUE;
}

// Lead bytes of the double-byte code pages; nothing is one in the others.
BOOL WINAPI fake_IsDBCSLeadByteEx(UINT code_page, BYTE byte)
{
    // CP_ACP is resolved to the fake's own code page first, so the answer does not depend on the
    // machine running the tests. On page 932 the bytes 0xA0 to 0xDF lie between the two ranges and
    // are not lead bytes.
    UINT page = code_page == CP_ACP ? fake->code_page : code_page;
    if (page == 932)
        return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    if (page == 936 || page == 949 || page == 950)
        return byte >= 0x81 && byte <= 0xFE;
    return FALSE;
}

UINT WINAPI fake_GetACP(void)
{
    return fake->code_page;
}

// Converts UTF-8 only (the fake's console tests use 65001).
int WINAPI fake_MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int length, LPWSTR wide, int wide_length)
{
    fake->record("MultiByteToWideChar", fmt("%u,%lu,%d,%d", code_page, flags, length, wide_length));
    if (fake->fails("MultiByteToWideChar"))
        return 0;
    return ::MultiByteToWideChar(CP_UTF8, 0, text, length, wide, wide_length);
}

// The event log: a source is a handle of its own, kept for the process's
// life, so it is not counted among the open handles.
HANDLE WINAPI fake_RegisterEventSourceA(LPCSTR server, LPCSTR source)
{
    fake->record("RegisterEventSourceA", fmt("%s,%s", str(server).c_str(), str(source).c_str()));
    if (fake->fails("RegisterEventSourceA"))
        return nullptr;
    return (HANDLE)(std::uintptr_t)0x5e;
}

BOOL WINAPI fake_ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD string_count,
                              DWORD data_size, LPCSTR *strings, LPVOID data)
{
    fake->record("ReportEventA", fmt("%s,%u,%u,0x%08lx,%s,%u,%lu,%s", source == (HANDLE)(std::uintptr_t)0x5e ? "source" : "?",
                                     type, category, event_id, user == nullptr ? "NULL" : "sid", string_count,
                                     data_size, data == nullptr ? "NULL" : "data"));
    // The strings are copied, as the caller's pointers need not outlive the call. The event is
    // stored before the failure check, so one whose report failed is in the list too.
    FakePlatform::Event event{type, event_id, {}};
    for (WORD i = 0; i < string_count; ++i)
        event.strings.push_back(strings[i]);
    fake->events.push_back(event);
    if (fake->fails("ReportEventA"))
        return FALSE;
    return TRUE;
}

// Hashing and case mapping: the system's own, recorded, with scripted
// failures; the provider and the hash count as open handles.
BOOL WINAPI fake_CryptAcquireContextA(HCRYPTPROV *provider, LPCSTR container, LPCSTR provider_name, DWORD type,
                                      DWORD flags)
{
    fake->record("CryptAcquireContextA", fmt("%s,%s,%lu,0x%lx", str(container).c_str(), str(provider_name).c_str(),
                                             type, flags));
    if (fake->fails("CryptAcquireContextA"))
        return FALSE;
    if (!fake->real().CryptAcquireContextA(provider, container, provider_name, type, flags))
        return FALSE;
    // The handle is the system's own value, entered among the open ones until
    // fake_CryptReleaseContext takes it out. A provider or hash that is not given back therefore
    // shows as a leak like any other handle.
    fake->open_handles[(std::uintptr_t)*provider] = "crypt provider";
    return TRUE;
}

BOOL WINAPI fake_CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash)
{
    fake->record("CryptCreateHash", fmt("0x%x", algorithm));
    if (fake->fails("CryptCreateHash"))
        return FALSE;
    if (!fake->real().CryptCreateHash(provider, algorithm, key, flags, hash))
        return FALSE;
    fake->open_handles[(std::uintptr_t)*hash] = "crypt hash";
    return TRUE;
}

BOOL WINAPI fake_CryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags)
{
    fake->record("CryptHashData", fmt("%lu", length));
    // Holds the data of the latest call, not of the whole hash: data hashed in several pieces
    // leaves just the last piece here.
    fake->hashed.assign((const char *)data, length);
    return fake->real().CryptHashData(hash, data, length, flags);
}

BOOL WINAPI fake_CryptGetHashParam(HCRYPTHASH hash, DWORD parameter, BYTE *data, DWORD *length, DWORD flags)
{
    fake->record("CryptGetHashParam", fmt("%lu,%lu", parameter, *length));
    return fake->real().CryptGetHashParam(hash, parameter, data, length, flags);
}

BOOL WINAPI fake_CryptDestroyHash(HCRYPTHASH hash)
{
    fake->record("CryptDestroyHash", "");
    // Erasing tells whether the hash was still open; a second destroy is noted in bad_closes. The
    // system's function is called in either case.
    if (fake->open_handles.erase((std::uintptr_t)hash) == 0)
        fake->bad_closes.push_back("crypt hash");
    return fake->real().CryptDestroyHash(hash);
}

BOOL WINAPI fake_CryptReleaseContext(HCRYPTPROV provider, DWORD flags)
{
    fake->record("CryptReleaseContext", "");
    if (fake->open_handles.erase((std::uintptr_t)provider) == 0)
        fake->bad_closes.push_back("crypt provider");
    return fake->real().CryptReleaseContext(provider, flags);
}

int WINAPI fake_LCMapStringW(LCID locale, DWORD flags, LPCWSTR source, int source_length, LPWSTR destination,
                             int destination_length)
{
    fake->record("LCMapStringW", fmt("0x%lx,0x%lx,%d,%d", (unsigned long)locale, flags, source_length,
                                     destination_length));
    if (fake->fails("LCMapStringW"))
        return 0;
    return fake->real().LCMapStringW(locale, flags, source, source_length, destination, destination_length);
}

void WINAPI fake_AcquireSRWLockExclusive(PSRWLOCK)
{
    // One counter serves for all locks, whichever address is passed, and nothing blocks.
    // fake_SetServiceStatus reads it to note whether a report was sent under a lock. Neither lock
    // call is recorded, so a stepped thread cannot be stopped at one.
    fake->locks_held++;
}

void WINAPI fake_ReleaseSRWLockExclusive(PSRWLOCK)
{
    fake->locks_held--;
}

// --- Module, time, errors

DWORD WINAPI fake_GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    fake->record("GetModuleFileNameA", fmt("%s,%lu", module == nullptr ? "NULL" : "module", size));
    if (fake->fails("GetModuleFileNameA"))
        return 0;
    // Like the system: a path that does not fit is cut, and the result is
    // then the buffer's size.
    size_t length = fake->module_path.size();
    // Equal lengths count as not fitting, because the NUL needs a place: a path of 10 characters
    // in a buffer of 10 is cut to 9, and 10 is returned.
    if (length >= size) {
        memcpy(buffer, fake->module_path.data(), size - 1);
        buffer[size - 1] = '\0';
        fake->last_error = ERROR_INSUFFICIENT_BUFFER;
        return size;
    }
    memcpy(buffer, fake->module_path.c_str(), length + 1);
    return (DWORD)length;
}

// Joins a relative path to the fake's current directory, as the system
// would for the simple forms the tests use ("a", ".\\a", "a\\b", "\\a").
DWORD WINAPI fake_GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR *file_part)
{
    fake->record("GetFullPathNameA", fmt("%s,%lu,%s", str(path).c_str(), size, file_part == nullptr ? "NULL" : "part"));
    if (fake->fails("GetFullPathNameA"))
        return 0;
    std::string p = path, full;
    // The order of the tests matters, as a drive letter with a separator behind it must get past
    // this first one. With "C:\work" as the current directory, "C:a" gives "C:\a", "\a" gives
    // "C:\a", "D:\a" stays, and "a" and ".\a" give "C:\work\a". Parts like ".." are not resolved.
    if (p.size() >= 2 && p[1] == ':' && (p.size() == 2 || (p[2] != '\\' && p[2] != '/')))
        full = p.substr(0, 2) + "\\" + p.substr(2); // drive-relative, at that drive's root here
    else if (!p.empty() && (p[0] == '\\' || p[0] == '/'))
        full = fake->current_dir.substr(0, 2) + p;
    else if (p.size() >= 2 && p[1] == ':')
        full = p;
    else
        full = fake->current_dir + "\\" + (p.rfind(".\\", 0) == 0 ? p.substr(2) : p);
    // The two results differ in meaning: too small a buffer gives the size needed with the NUL,
    // success the length without it. A path of 10 characters gives 11 for a size of 10, and 10 for
    // a size of 11.
    if (full.size() >= size)
        return (DWORD)full.size() + 1;
    memcpy(buffer, full.c_str(), full.size() + 1);
    return (DWORD)full.size();
}

DWORD WINAPI fake_GetFileAttributesA(LPCSTR path)
{
    fake->record("GetFileAttributesA", str(path));
    if (fake->fails("GetFileAttributesA"))
        return INVALID_FILE_ATTRIBUTES;
    // Asked first, because the file is still on the disk while its delete is pending, and would
    // otherwise be found there as a normal file.
    if (fake->delete_pending.count(path) != 0) {
        fake->last_error = ERROR_ACCESS_DENIED;
        return INVALID_FILE_ATTRIBUTES;
    }
    // An entry in files, which gives attributes outright, goes before one on the disk; a file
    // known to the disk alone counts as a plain archive file.
    auto found = fake->files.find(path);
    if (found == fake->files.end() && fake->disk.count(path) != 0)
        return FILE_ATTRIBUTE_ARCHIVE;
    if (found == fake->files.end()) {
        fake->last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    return found->second;
}

// The system's search as the fake has it: a name with a path is looked
// at where it says, any other in each of search_dirs in turn (or in
// `path`), the extension added to a name without one. What it finds may
// be a directory.
DWORD WINAPI fake_SearchPathA(LPCSTR path, LPCSTR name, LPCSTR extension, DWORD size, LPSTR buffer, LPSTR *file_part)
{
    fake->record("SearchPathA", fmt("%s,%s,%s,%lu", str(path).c_str(), str(name).c_str(), str(extension).c_str(), size));
    std::string wanted = name;
    size_t last = wanted.find_last_of("\\/:");
    // The dot is looked for in the last part of the name only. "C:\a.b\tool" has one in its
    // directory and still gets the extension; "tool.cmd" keeps its own.
    if (extension != nullptr && wanted.find('.', last == std::string::npos ? 0 : last + 1) == std::string::npos)
        wanted += extension;
    // The single empty directory means that the name is taken as it stands, which holds for a name
    // with a path or a drive; any other name replaces it with the list to search.
    std::vector<std::string> dirs = {""};
    if (last == std::string::npos)
        dirs = path != nullptr ? std::vector<std::string>{path} : fake->search_dirs;
    for (const std::string &dir : dirs) {
        std::string full = dir.empty() ? wanted : dir + (dir.back() == '\\' ? "" : "\\") + wanted;
        if (fake->files.count(full) == 0)
            continue;
        if (full.size() >= size)
            return (DWORD)full.size() + 1;
        memcpy(buffer, full.c_str(), full.size() + 1);
        if (file_part != nullptr)
            *file_part = buffer + (full.size() - wanted.size());
        return (DWORD)full.size();
    }
    fake->last_error = ERROR_FILE_NOT_FOUND;
    return 0;
}

// USER32 as the fake has it: its calls are the fake's own.
const std::uintptr_t fake_user32 = 0x7700;

HMODULE WINAPI fake_LoadLibraryA(LPCSTR name)
{
    fake->record("LoadLibraryA", str(name));
    if (fake->fails("LoadLibraryA"))
        return nullptr;
    // The name is compared without regard to case. Any other library is reported as missing, so
    // nothing real is loaded through this call.
    if (_stricmp(name, "user32.dll") != 0) {
        fake->last_error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return (HMODULE)fake_user32;
}

template <typename Function> FARPROC procedure(Function function)
{
    // The step through void (*)(void) is the usual way to cast between unlike function types
    // without a compiler warning.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

FARPROC WINAPI fake_GetProcAddress(HMODULE module, LPCSTR name)
{
    fake->record("GetProcAddress", str(name));
    if (fake->fails("GetProcAddress"))
        return nullptr;
    std::string wanted = name;
    // The USER32 functions can be reached by name only: their places in the table filled by the
    // constructor are null, so the tool has to load the library and ask for them here.
    if ((std::uintptr_t)module == fake_user32) {
        if (wanted == "EnumWindows")
            return procedure(fake_EnumWindows);
        if (wanted == "GetWindowThreadProcessId")
            return procedure(fake_GetWindowThreadProcessId);
        if (wanted == "PostMessageA")
            return procedure(fake_PostMessageA);
        if (wanted == "GetClassNameA")
            return procedure(fake_GetClassNameA);
    }
    fake->last_error = ERROR_PROC_NOT_FOUND;
    return nullptr;
}

void WINAPI fake_Sleep(DWORD ms)
{
    // Recorded before the clock moves, so the call is stamped with the time the pause began. An
    // at_time() action that falls due during the pause runs at the next recorded call, not in the
    // middle of this one.
    fake->record("Sleep", fmt("%lu", ms));
    fake->sleeps++;
    fake->slept_ms += ms;
    fake->now_ms += ms;
    // A pause is a call that may change the last-error value.
    fake->last_error = 0;
}

ULONGLONG WINAPI fake_GetTickCount64(void)
{
    // Neither recorded nor moving the clock: a loop that did nothing but poll this would see the
    // same time for ever, and would set off no scripted action.
    return fake->now_ms;
}

// The wall clock moves with the tick count.
void WINAPI fake_GetSystemTimeAsFileTime(LPFILETIME time)
{
    // FILETIME counts units of 100 nanoseconds, 10000 to a millisecond, and is handed over in two
    // halves of 32 bits.
    ULONGLONG now = fake->utc_at_zero + fake->now_ms * 10000;
    time->dwLowDateTime = (DWORD)now;
    time->dwHighDateTime = (DWORD)(now >> 32);
}

DWORD WINAPI fake_GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone)
{
    if (fake->fails("GetTimeZoneInformation"))
        return TIME_ZONE_ID_INVALID;
    *zone = fake->time_zone;
    return fake->time_zone_id;
}

// Conversions: the real ones, with the fake's zone for the system's.
BOOL WINAPI fake_FileTimeToSystemTime(const FILETIME *file_time, LPSYSTEMTIME system_time)
{
    if (fake->fails("FileTimeToSystemTime"))
        return FALSE;
    return fake->real().FileTimeToSystemTime(file_time, system_time);
}

BOOL WINAPI fake_SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *zone, const SYSTEMTIME *universal,
                                                 LPSYSTEMTIME local)
{
    fake->record("SystemTimeToTzSpecificLocalTime", zone == nullptr ? "NULL" : "zone");
    if (fake->fails("SystemTimeToTzSpecificLocalTime"))
        return FALSE;
    return fake->real().SystemTimeToTzSpecificLocalTime(zone != nullptr ? zone : &fake->time_zone, universal, local);
}

DWORD WINAPI fake_GetLastError(void)
{
    return fake->last_error;
}

void WINAPI fake_SetLastError(DWORD code)
{
    fake->last_error = code;
}

DWORD WINAPI fake_FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                                 DWORD size, va_list *arguments)
{
    fake->record("FormatMessageA", fmt("0x%lx,%s,%lu,%lu,%lu,%s", flags, source == nullptr ? "NULL" : "source",
                                       message_id, language_id, size, arguments == nullptr ? "NULL" : "args"));
    if (fake->no_message_texts) {
        fake->last_error = ERROR_MR_MID_NOT_FOUND;
        return 0;
    }
    std::string text = FakePlatform::message_text(message_id);
    snprintf(buffer, size, "%s", text.c_str());
    return (DWORD)text.size();
}

int fake_flush(FILE *stream)
{
    fake->record("fflush", stream == stderr ? "stderr" : "stdout");
    return 0;
}

int fake_print_formatted(FILE *stream, const char *format, va_list arguments)
{
    char buffer[65536];
    int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    (stream == stdout ? fake->out : fake->err).append(buffer, (size_t)length);
    return length;
}

size_t fake_write_bytes(const void *data, size_t size, size_t count, FILE *stream)
{
    // Raw writes are recorded, whereas fake_print_formatted only adds to the text, so the order of
    // raw writes and flushes can be checked among the calls.
    fake->record("fwrite", fmt("%zu,%zu,%s", size, count, stream == stderr ? "stderr" : "stdout"));
    (stream == stdout ? fake->out : fake->err).append((const char *)data, size * count);
    return count;
}

} // namespace

std::string FakePlatform::message_text(DWORD code)
{
    // Ends in a carriage return and a line feed, as the system's own messages do, so a caller that
    // wants a single line has to trim them.
    return fmt("System text for %lu.\r\n", code);
}

std::string FakePlatform::handle_name(const void *handle)
{
    std::uintptr_t value = (std::uintptr_t)handle;
    // The fixed values are tested before the labels, and a handle that is known nowhere is shown
    // as "?" and its address. The function is static and may be called when no fake exists, hence
    // the null check below.
    if (handle == nullptr)
        return "NULL";
    if (handle == INVALID_HANDLE_VALUE)
        return "INVALID";
    if (handle == fake_stdin)
        return "STDIN";
    if (handle == fake_stdout)
        return "STDOUT";
    if (handle == fake_stderr)
        return "STDERR";
    if (fake != nullptr) {
        auto label = fake->handle_labels.find(value);
        if (label != fake->handle_labels.end())
            return label->second;
    }
    return fmt("?%p", handle);
}

HANDLE FakePlatform::new_handle(const std::string &kind)
{
    // The counter only goes up, so a closed handle's value is not given out again, and a stale
    // handle cannot pass for a newer one.
    std::uintptr_t value = first_handle + 4 * next_handle_++;
    // Named by what it is; "#2", "#3" ... only while another handle of the
    // same name is open, so that one more handle elsewhere renames nothing.
    std::string label = kind;
    // Tries the plain name, then "#2", "#3" and so on, against the labels of the open handles.
    // With one "event" open, the next is "event#2"; once the first is closed, a new one is called
    // "event" again.
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const auto &open : open_handles)
            taken = taken || handle_labels[open.first] == label;
        if (!taken)
            break;
        label = kind + "#" + std::to_string(n);
    }
    handle_labels[value] = label;
    open_handles[value] = kind;
    return (HANDLE)value;
}

FakePlatform::FakePlatform()
{
    // The former table has to be saved before the assignment below overwrites it, as the
    // destructor puts it back. The fake pointer is set before the table, so a call through the new
    // functions finds it in place.
    saved_ = sys;
    fake = this;
    // The functions are matched to the members of platform_calls by position alone, so both orders
    // must be changed together. Neighbours with the same signature, such as fake_SetEvent and
    // fake_CloseHandle, could be swapped without a compile error.
    sys = platform_calls{
        fake_StartServiceCtrlDispatcherA,
        fake_RegisterServiceCtrlHandlerExA,
        fake_SetServiceStatus,
        fake_OpenSCManagerA,
        fake_CreateServiceA,
        fake_ChangeServiceConfig2A,
        fake_OpenServiceA,
        fake_StartServiceA,
        fake_ControlService,
        fake_QueryServiceStatus,
        fake_QueryServiceStatusEx,
        fake_DeleteService,
        fake_CloseServiceHandle,
        fake_RegOpenKeyExA,
        fake_RegQueryValueExA,
        fake_RegCreateKeyExA,
        fake_RegSetValueExA,
        fake_RegCloseKey,
        fake_RegDeleteKeyA,
        fake_RegSetKeySecurity,
        fake_CreateProcessA,
        fake_CreateFileA,
        fake_GetStdHandle,
        fake_OpenProcess,
        fake_GetStartupInfoA,
        fake_ReadFile,
        fake_WriteFile,
        fake_GetFileSizeEx,
        fake_SetFilePointerEx,
        fake_SetEndOfFile,
        fake_MoveFileExA,
        fake_SetFileInformationByHandle,
        fake_GetFileInformationByHandleEx,
        fake_DeleteFileA,
        fake_FindFirstFileA,
        fake_FindNextFileA,
        fake_FindClose,
        fake_CreatePipe,
        fake_PeekNamedPipe,
        fake_CancelSynchronousIo,
        fake_SetHandleInformation,
        fake_CreateThread,
        fake_SetEnvironmentVariableA,
        fake_ExpandEnvironmentStringsA,
        fake_CloseHandle,
        fake_CreateEventA,
        fake_SetEvent,
        fake_WaitForMultipleObjects,
        fake_WaitForSingleObject,
        fake_GetExitCodeProcess,
        fake_TerminateProcess,
        fake_ResumeThread,
        fake_CreateJobObjectA,
        fake_SetInformationJobObject,
        fake_AssignProcessToJobObject,
        fake_TerminateJobObject,
        fake_CreateIoCompletionPort,
        fake_GetQueuedCompletionStatus,
        fake_QueryInformationJobObject,
        fake_QueryFullProcessImageNameA,
        fake_GetProcessTimes,
        fake_AttachConsole,
        fake_SetConsoleCtrlHandler,
        fake_GenerateConsoleCtrlEvent,
        fake_FreeConsole,
        fake_GetConsoleMode,
        fake_WriteConsoleW,
        fake_AcquireSRWLockExclusive,
        fake_ReleaseSRWLockExclusive,
        nullptr, // EnumWindows and the rest of USER32: GetProcAddress
        nullptr,
        nullptr,
        nullptr,
        fake_GetACP,
        fake_IsDBCSLeadByteEx,
        fake_MultiByteToWideChar,
        fake_RegisterEventSourceA,
        fake_ReportEventA,
        fake_CryptAcquireContextA,
        fake_CryptCreateHash,
        fake_CryptHashData,
        fake_CryptGetHashParam,
        fake_CryptDestroyHash,
        fake_CryptReleaseContext,
        fake_LCMapStringW,
        fake_GetModuleFileNameA,
        fake_LoadLibraryA,
        fake_GetProcAddress,
        fake_GetFullPathNameA,
        fake_GetFileAttributesA,
        fake_SearchPathA,
        fake_Sleep,
        fake_GetTickCount64,
        fake_GetSystemTimeAsFileTime,
        fake_GetTimeZoneInformation,
        fake_FileTimeToSystemTime,
        fake_SystemTimeToTzSpecificLocalTime,
        fake_GetLastError,
        fake_SetLastError,
        fake_FormatMessageA,
        fake_print_formatted,
        fake_write_bytes,
        fake_flush,
    };
    reset_host_state();
}

FakePlatform::~FakePlatform()
{
    // A thread left halfway goes with its fiber.
    for (auto &[handle, thread] : stepped_threads)
        if (thread.fiber != nullptr)
            DeleteFiber(thread.fiber);
    // Undone only when this fake did the conversion, and after the other fibers are deleted. If
    // the thread stayed a fiber, ConvertThreadToFiber would fail in the next fake on it, and
    // resume() would abort.
    if (converted_)
        ConvertFiberToThread();
    sys = saved_;
    fake = nullptr;
    reset_host_state();
}

void FakePlatform::record(const std::string &name, const std::string &args)
{
    // The call is logged and counted first, so that a test which looks while a stepped thread is
    // stopped finds it in the list. Actions run after the pause, with the time as it is when the
    // thread goes on.
    calls.push_back({name, args, now_ms});
    int nth = ++call_counts_[name];
    // A stepped thread stops here, its call recorded but not yet made.
    if (running_thread != nullptr && (std::find(pause_at.begin(), pause_at.end(), name) != pause_at.end() ||
                                      std::find(pause_at.begin(), pause_at.end(), "*") != pause_at.end()))
        SwitchToFiber(main_fiber);
    for (;;) {
        // The search starts afresh after each action, as an action may add others or make calls
        // that come back into record() and change the list. An action without a name waits for a
        // time, one with a name for a number of calls.
        auto due = std::find_if(actions_.begin(), actions_.end(), [&](const Action &action) {
            return action.name.empty() ? now_ms >= action.ms : action.name == name && nth >= action.nth;
        });
        if (due == actions_.end())
            break;
        // Taken out of the list before it runs; left in, it would be found again by calls the
        // action makes itself, and run without end.
        std::function<void()> run = std::move(due->run);
        actions_.erase(due);
        run();
    }
}

// Runs the action once, inside the nth call of that name, counted from 1 since the fake was made.
// The call is already recorded but has not yet had its effect. If that many calls were made
// before, the next one of that name sets it off.
void FakePlatform::at_call(const std::string &name, int nth, std::function<void()> action)
{
    actions_.push_back({name, nth, 0, std::move(action)});
}

void FakePlatform::at_time(ULONGLONG ms, std::function<void()> action)
{
    // The empty name marks an action bound to the clock. It does not run at the moment the time is
    // reached, but within the first recorded call at or after it.
    actions_.push_back({"", 0, ms, std::move(action)});
}

// --- files

std::string &FakePlatform::data_of(HANDLE file)
{
    // The handle must be open on a file, or at() throws; callers check that first. Names given by
    // unlink() are found in unlinked, all others on the disk, so reads and writes go on working
    // after a delete.
    const std::string &name = file_paths.at((std::uintptr_t)file);
    auto gone = unlinked.find(name);
    return gone != unlinked.end() ? gone->second : disk[name];
}

bool FakePlatform::is_open(const std::string &name) const
{
    for (const auto &open : file_paths)
        if (open.second == name)
            return true;
    return false;
}

DWORD FakePlatform::sharing_error(const std::string &name, DWORD access, DWORD share) const
{
    // Checks a new open against the handles already open on the name, the tool's and the readers'
    // alike, since both are kept in file_paths.
    DWORD wanted = rights_of(access);
    if (wanted == 0) // an open for attributes alone meets no sharing
        return 0;
    for (const auto &[handle, path] : file_paths) {
        if (path != name)
            continue;
        const FileOpen &open = file_opens.at(handle);
        if (rights_of(open.access) == 0) // nor does a handle held for them
            continue;
        // Sharing has to agree both ways: each open handle must share what the new one wants, and
        // the new one must share what each of them does. A handle that reads and shares reading
        // alone refuses a new writer, and is itself refused by an open that does not share
        // reading.
        if ((wanted & ~open.share) != 0 || (rights_of(open.access) & ~share) != 0)
            return ERROR_SHARING_VIOLATION;
    }
    return 0;
}

DWORD FakePlatform::open_file(const std::string &name, DWORD access, DWORD share, DWORD disposition, bool reader,
                              HANDLE *file)
{
    *file = INVALID_HANDLE_VALUE;
    // A name whose delete is pending can be neither opened nor made anew until the last handle
    // closes, whatever the disposition.
    if (delete_pending.count(name) != 0)
        return ERROR_ACCESS_DENIED;
    bool existed = disk.count(name) != 0;
    if (disposition == CREATE_NEW && existed)
        return ERROR_FILE_EXISTS;
    if ((disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) && !existed)
        return ERROR_FILE_NOT_FOUND;
    // All refusals come before the disk is touched, so an open that fails neither creates a file
    // nor empties one.
    if (DWORD error = sharing_error(name, access, share))
        return error;
    // A held file can still be opened to read or write; what is refused is an open that asks for
    // delete, and so a rename or delete through a handle.
    if (existed && held_files.count(name) != 0 && (rights_of(access) & FILE_SHARE_DELETE) != 0)
        return ERROR_SHARING_VIOLATION;
    std::string &bytes = disk[name]; // kept when there, made empty when not
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !bytes.empty()) {
        // Reported before the bytes are cleared, as the hook is given the content that is about to
        // be lost.
        gone(name, bytes, Gone::emptied, reader);
        bytes.clear();
    }
    HANDLE opened;
    // A reader's handle is labelled but not entered in open_handles, so it is not counted as a
    // leak of the tool, and the tool's closing calls would reject it. close_reader() is its way
    // out.
    if (reader) {
        opened = (HANDLE)(first_reader + 4 * next_reader_++);
        handle_labels[(std::uintptr_t)opened] = "reader:" + name;
    } else {
        opened = new_handle("file:" + name);
    }
    std::uintptr_t value = (std::uintptr_t)opened;
    file_paths[value] = name;
    file_positions[value] = 0;
    // A handle with append access alone writes at the end, whatever its position.
    file_appends[value] = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0;
    file_opens[value] = {access, share, reader};
    *file = opened;
    return 0;
}

// The name goes; the file stays for its open handles, under a name of the
// fake's own ('|' is in no path).
std::string FakePlatform::unlink(const std::string &name)
{
    // The number keeps two deleted files of the same name apart while both are still open. The
    // result looks like "|unlinked 1|C:\a.log", from which let_go() gets the old name back.
    std::string hidden = "|unlinked " + std::to_string(++next_unlinked_) + "|" + name;
    unlinked[hidden] = disk[name];
    disk.erase(name);
    // The handles are pointed at the hidden name, so they keep the old content even when a new
    // file is made under the freed one.
    for (auto &open : file_paths)
        if (open.second == name)
            open.second = hidden;
    return hidden;
}

// A delete of a file that is open, as `deletes` has it done.
void FakePlatform::delete_open(const std::string &name)
{
    // The three ways differ in what becomes of the name: pending blocks it, wine leaves it in use
    // until the last close, and otherwise unlink() frees it at once. goes_as is the name under
    // which let_go() will later look for the file, which in the last case is the hidden one.
    std::string goes_as = name;
    if (deletes == Deletes::pending)
        delete_pending.insert(name); // done as its last handle closes
    else if (deletes == Deletes::wine)
        doomed.insert(name);
    else
        goes_as = unlink(name);
    if (by_other_)
        others_deletes.insert(goes_as);
}

DWORD FakePlatform::delete_file(const std::string &name)
{
    if (delete_pending.count(name) != 0)
        return ERROR_ACCESS_DENIED;
    if (held_files.count(name) != 0)
        return ERROR_SHARING_VIOLATION;
    if (disk.count(name) == 0)
        return ERROR_FILE_NOT_FOUND;
    // Asks for DELETE access with full sharing, so the delete is refused when a handle that reads,
    // writes or deletes was opened without sharing delete.
    if (DWORD error = sharing_error(name, DELETE, share_all))
        return error;
    if (!is_open(name)) {
        // With no handle left, the file goes at once. The hook comes first, since it is given a
        // reference to the bytes that the next line erases.
        gone(name, disk[name], Gone::deleted, by_other_);
        disk.erase(name);
    } else {
        delete_open(name);
    }
    return 0;
}

DWORD FakePlatform::move_file(const std::string &from, const std::string &to, DWORD flags)
{
    if (delete_pending.count(from) != 0 || delete_pending.count(to) != 0)
        return ERROR_ACCESS_DENIED;
    if (disk.count(from) == 0)
        return ERROR_FILE_NOT_FOUND;
    bool replaces = disk.count(to) != 0;
    // A held source cannot be moved; a held target matters only when it exists and would be
    // replaced.
    if (held_files.count(from) != 0 || (held_files.count(to) != 0 && replaces))
        return ERROR_SHARING_VIOLATION;
    if (DWORD error = sharing_error(from, DELETE, share_all))
        return error;
    return rename_to(from, to, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
}

// The rename itself, once the file may go from its name.
DWORD FakePlatform::rename_to(const std::string &from, const std::string &to, bool replace)
{
    // A rename to the same name changes nothing, and has to end here: further on it would count as
    // replacing the file by itself.
    if (to == from)
        return 0;
    bool replaces = disk.count(to) != 0;
    if (replaces && !replace)
        return ERROR_ALREADY_EXISTS;
    if (replaces && held_files.count(to) != 0)
        return ERROR_SHARING_VIOLATION;
    if (replaces && is_open(to)) {
        // The file being replaced has to allow its delete just as for a delete by name, so a
        // handle on the target without shared delete stops the rename.
        if (DWORD error = sharing_error(to, DELETE, share_all))
            return error;
        if (deletes != Deletes::posix)
            return ERROR_ACCESS_DENIED; // an open file is not replaced
        std::string hidden = unlink(to);
        // Remembered so that the last close of the old target reports it as replaced; without this
        // let_go() would take it for a deleted file.
        replaced_.insert(hidden);
        if (by_other_)
            others_deletes.insert(hidden);
    }
    // Covers a target that nobody has open. One that was open has been unlinked above and is no
    // longer on the disk, so it is not reported twice.
    if (replaces && disk.count(to) != 0 && !is_open(to))
        gone(to, disk[to], Gone::replaced, by_other_);
    std::string data = disk[from];
    disk.erase(from);
    disk[to] = data;
    doomed.erase(to); // a doomed file that was replaced had no handle left
    // Wine's rename carries no delete along while the file stays away from
    // the name it was deleted under; renamed back to it, it is doomed again.
    std::string deleted_under;
    // For example, a.log is deleted while open and then renamed to a.1: it leaves doomed, and
    // deleted_as notes a.1 as deleted under a.log. A move on to a.2 carries the note along, and a
    // move back to a.log dooms the file again.
    if (doomed.erase(from) != 0) {
        deleted_under = from;
    } else if (auto away = deleted_as.find(from); away != deleted_as.end()) {
        deleted_under = away->second;
        deleted_as.erase(away);
    }
    if (deleted_under == to)
        doomed.insert(to);
    else if (!deleted_under.empty())
        deleted_as[to] = deleted_under;
    others_deletes.erase(from);
    // Open handles follow the file to its new name.
    for (auto &open : file_paths)
        if (open.second == from)
            open.second = to;
    // Called when the disk, the marks and the open handles all have the new name, so the hook sees
    // the finished state. A rename to the same name does not reach it.
    if (on_moved)
        on_moved(from, to);
    return 0;
}

// The name of the file that `file` is open on, for a rename or a delete
// through it: the handle needs DELETE access. `*deleted` tells a file
// already deleted while open (unlinked, or its delete pending).
DWORD FakePlatform::deleting_through(std::uintptr_t file, std::string *name, bool *deleted) const
{
    auto path = file_paths.find(file);
    if (path == file_paths.end())
        return ERROR_INVALID_HANDLE;
    if ((rights_of(file_opens.at(file).access) & FILE_SHARE_DELETE) == 0)
        return ERROR_ACCESS_DENIED;
    *name = path->second;
    *deleted = (*name)[0] == '|' || delete_pending.count(*name) != 0;
    return 0;
}

DWORD FakePlatform::rename_open(std::uintptr_t file, const std::string &to, bool replace)
{
    std::string from;
    bool deleted = false;
    if (DWORD error = deleting_through(file, &from, &deleted))
        return error;
    if (deleted)
        return ERROR_ACCESS_DENIED; // a file deleted while open
    if (delete_pending.count(to) != 0)
        return ERROR_ACCESS_DENIED;
    // Every other handle shares delete, or the handle's own open was refused.
    return rename_to(from, to, replace);
}

// Forgets a file handle, whether the tool's through close_handle() or a reader's through
// close_reader(), and finishes what waited for the last one. Other kinds of handle are not in
// file_paths and are left alone.
void FakePlatform::let_go(std::uintptr_t file)
{
    auto path = file_paths.find(file);
    if (path == file_paths.end())
        return;
    std::string name = path->second;
    file_paths.erase(path);
    file_positions.erase(file);
    file_appends.erase(file);
    file_opens.erase(file);
    // Another handle still has the file open, so a pending delete goes on waiting.
    if (is_open(name))
        return;
    // The last handle: a pending delete is done, an unlinked file goes.
    bool by_other = others_deletes.erase(name) != 0;
    deleted_as.erase(name);
    if (delete_pending.erase(name) != 0 || doomed.erase(name) != 0) {
        gone(name, disk[name], Gone::deleted, by_other);
        disk.erase(name);
    }
    auto hidden = unlinked.find(name);
    if (hidden != unlinked.end()) {
        // Cuts the hidden name behind its second bar: in "|unlinked 3|C:\a.log" the search from
        // index 1 finds the bar at 11, and the name starts at 12. The hook is thus told the name
        // that the test knows.
        gone(name.substr(name.find('|', 1) + 1), hidden->second,
             replaced_.erase(name) != 0 ? Gone::replaced : Gone::deleted, by_other);
        unlinked.erase(hidden);
    }
}

void FakePlatform::gone(const std::string &name, const std::string &bytes, Gone how, bool by_other)
{
    // The one way out for lost content, whether emptied, deleted or replaced. Callers pass the
    // bytes before they erase them, so the hook must not keep the reference.
    if (on_gone)
        on_gone(name, bytes, how, by_other);
}

void FakePlatform::map_view(HANDLE reader)
{
    // Marks the reader as having the file mapped. The one effect is in resize(), which refuses to
    // make a mapped file shorter.
    views.insert((std::uintptr_t)reader);
}

void FakePlatform::unmap_view(HANDLE reader)
{
    views.erase((std::uintptr_t)reader);
}

bool FakePlatform::is_mapped(const std::string &name) const
{
    // A view is tied to a handle and not to a name, so it follows the file through a rename; one
    // whose handle is no longer open is passed over.
    for (std::uintptr_t view : views) {
        auto path = file_paths.find(view);
        if (path != file_paths.end() && path->second == name)
            return true;
    }
    return false;
}

namespace {

bool overlaps(ULONGLONG offset, ULONGLONG length, const FakePlatform::RangeLock &lock)
{
    // The end of a range is not part of it: 10 bytes at 0 and 5 bytes at 10 only touch, as 10 < 10
    // is false, while 11 bytes at 0 would overlap.
    return offset < lock.offset + lock.length && lock.offset < offset + length;
}

} // namespace

DWORD FakePlatform::lock_range(HANDLE reader, ULONGLONG offset, ULONGLONG length, bool exclusive)
{
    std::uintptr_t owner = (std::uintptr_t)reader;
    auto path = file_paths.find(owner);
    if (path == file_paths.end())
        return ERROR_INVALID_HANDLE;
    // Two overlapping locks on one file go together only when both are shared. The owner is not
    // compared, so a reader's new lock can also be refused because of one it already has.
    for (const RangeLock &lock : range_locks) {
        auto other = file_paths.find(lock.owner);
        if (other != file_paths.end() && other->second == path->second && overlaps(offset, length, lock) &&
            (exclusive || lock.exclusive))
            return ERROR_LOCK_VIOLATION;
    }
    range_locks.push_back({owner, offset, length, exclusive});
    return 0;
}

void FakePlatform::unlock_ranges(HANDLE reader)
{
    range_locks.erase(std::remove_if(range_locks.begin(), range_locks.end(),
                                     [&](const RangeLock &lock) { return lock.owner == (std::uintptr_t)reader; }),
                      range_locks.end());
}

bool FakePlatform::range_locked(std::uintptr_t file, ULONGLONG offset, ULONGLONG length, bool write) const
{
    const std::string &name = file_paths.at(file);
    for (const RangeLock &lock : range_locks) {
        // A lock belongs to a handle, and its file is looked up through that handle each time, so
        // locks survive a rename and count for nothing once the handle is gone.
        auto owner = file_paths.find(lock.owner);
        if (owner == file_paths.end() || owner->second != name || !overlaps(offset, length, lock))
            continue;
        // A shared lock lets nobody write, its owner neither; an exclusive
        // one lets its owner alone read and write.
        if (write ? !lock.exclusive || lock.owner != file : lock.exclusive && lock.owner != file)
            return true;
    }
    return false;
}

DWORD FakePlatform::resize(std::uintptr_t file, ULONGLONG size)
{
    if ((rights_of(file_opens[file].access) & FILE_SHARE_WRITE) == 0)
        return ERROR_ACCESS_DENIED;
    std::string &bytes = data_of((HANDLE)file);
    // Only making the file shorter conflicts with a mapping. Likewise the full disk below stops
    // only growth, so a file can still be cut or set to its present size; added bytes are zeros.
    if (size < bytes.size() && is_mapped(file_paths.at(file)))
        return ERROR_USER_MAPPED_FILE;
    if (size > bytes.size() && disk_full)
        return ERROR_DISK_FULL;
    bytes.resize((size_t)size, '\0');
    return 0;
}

DWORD FakePlatform::open_reader(const std::string &name, DWORD access, DWORD share, HANDLE *reader,
                                DWORD disposition)
{
    // Opens the file as another program would, with the same rules for sharing and disposition as
    // the tool. It is neither recorded nor subject to scripted failures.
    HANDLE opened;
    DWORD error = open_file(name, access, share, disposition, true, &opened);
    if (reader != nullptr)
        *reader = opened;
    return error;
}

void FakePlatform::close_reader(HANDLE reader)
{
    // Accepts readers' handles only; the tool's own, or one already closed, is noted in bad_closes
    // and left alone.
    auto open = file_opens.find((std::uintptr_t)reader);
    if (open == file_opens.end() || !open->second.reader) {
        bad_closes.push_back("close_reader(" + handle_name(reader) + ")");
        return;
    }
    // View and locks are dropped before the handle, so none is left behind for a handle that no
    // longer exists. let_go() comes last, as it may finish a delete and call the hook.
    unmap_view(reader);
    unlock_ranges(reader);
    let_go((std::uintptr_t)reader);
}

DWORD FakePlatform::other_delete(const std::string &name)
{
    // While by_other_ is set, deletes and replacements count as another program's: gone() is told
    // so at once, or others_deletes keeps it until the last handle closes. It must be cleared
    // afterwards, or the tool's next delete would be put down to others. The three methods that
    // follow work alike.
    by_other_ = true;
    DWORD error = delete_file(name);
    by_other_ = false;
    return error;
}

DWORD FakePlatform::other_move(const std::string &from, const std::string &to, DWORD flags)
{
    by_other_ = true;
    DWORD error = move_file(from, to, flags);
    by_other_ = false;
    return error;
}

DWORD FakePlatform::other_rename_by(HANDLE reader, const std::string &to, bool replace)
{
    by_other_ = true;
    DWORD error = rename_open((std::uintptr_t)reader, to, replace);
    by_other_ = false;
    return error;
}

DWORD FakePlatform::other_delete_by(HANDLE reader)
{
    by_other_ = true;
    DWORD error = delete_by(reader);
    by_other_ = false;
    return error;
}

DWORD FakePlatform::delete_by(HANDLE reader)
{
    std::string name;
    bool deleted = false;
    if (DWORD error = deleting_through((std::uintptr_t)reader, &name, &deleted))
        return error;
    // A file already deleted counts as done, so a second delete through a handle succeeds without
    // marking it again.
    if (deleted)
        return 0;
    delete_open(name); // done as its last handle, this one at the latest, closes
    return 0;
}

// --- stepped threads

FakePlatform::SteppedThread *FakePlatform::stepped(HANDLE thread)
{
    if (thread == nullptr) // handles only grow: the last is the newest
        return stepped_threads.empty() ? nullptr : &stepped_threads.rbegin()->second;
    auto found = stepped_threads.find((std::uintptr_t)thread);
    return found == stepped_threads.end() ? nullptr : &found->second;
}

void FakePlatform::resume(SteppedThread *thread)
{
    if (main_fiber == nullptr) {
        // The test's own thread becomes a fiber while the fake lives.
        main_fiber = ConvertThreadToFiber(nullptr);
        if (main_fiber == nullptr) {
            fprintf(stderr, "fake: ConvertThreadToFiber failed (%lu)\n", GetLastError());
            abort();
        }
        // Tells the destructor to turn the fiber back into a plain thread. The conversion is made
        // once, on the first resume, and serves all stepped threads of this fake.
        converted_ = true;
    }
    // Room for the thread's stack as the tool asks for it, and more.
    if (thread->fiber == nullptr)
        thread->fiber = CreateFiberEx(64 * 1024, 4 << 20, FIBER_FLAG_FLOAT_SWITCH, thread_fiber, thread);
    // Set just for the time on the thread's fiber. record() and fake_ReadFile use it to tell
    // whether they may switch out, so calls made by the test itself do not stop. SwitchToFiber
    // returns here when the thread pauses, waits on the pipe or ends.
    running_thread = thread;
    SwitchToFiber(thread->fiber);
    running_thread = nullptr;
}

bool FakePlatform::run_thread_until(const std::vector<std::string> &calls, HANDLE thread)
{
    SteppedThread *stepping = stepped(thread);
    // The thread must exist and still be running, and the call must come from the test: from
    // within a stepped thread it does nothing, since steps cannot be nested.
    if (stepping == nullptr || stepping->ended || running_thread != nullptr)
        return false;
    pause_at = calls;
    resume(stepping);
    pause_at.clear();
    // True means that the thread has stopped on its way, at one of the calls, at any call for "*",
    // at "ReadFile returns", or waiting on an empty pipe; false means that it has ended or could
    // not be run.
    return !stepping->ended;
}

void FakePlatform::run_thread_to_end(HANDLE thread)
{
    // With no names to stop at, the thread passes its calls without a pause. A read of an open,
    // empty pipe still brings control back early, so thread_ended() is the way to tell whether it
    // finished.
    run_thread_until({}, thread);
}

bool FakePlatform::thread_ended(HANDLE thread)
{
    SteppedThread *stepping = stepped(thread);
    // A thread that does not exist counts as ended, so a test that expects it to run should first
    // know that it was created.
    return stepping == nullptr || stepping->ended;
}

void FakePlatform::fail(const std::string &name, DWORD error, int times)
{
    // Adds to the end of the queue for this name, from which each call that can fail takes one
    // entry. Repeated use therefore scripts a sequence of outcomes.
    for (int i = 0; i < times; ++i)
        failures_[name].push_back(error);
}

void FakePlatform::pass(const std::string &name, int times)
{
    // A negative entry stands for a call that goes through, as error codes are not negative. After
    // pass("X", 2) and fail("X", 5), two calls of X succeed and the third fails with 5.
    for (int i = 0; i < times; ++i)
        failures_[name].push_back(-1);
}

bool FakePlatform::fails(const std::string &name)
{
    DWORD error;
    if (!take_failure(name, &error))
        return false;
    // Sets the last error only on a failure, just as a system call does; a caller of the fake that
    // gets false goes on to its normal work.
    last_error = error;
    return true;
}

bool FakePlatform::take_failure(const std::string &name, DWORD *error)
{
    // Counts, from 1, the calls that ask for their outcome. This is not the count kept by
    // record(), which also goes up for calls that cannot fail or whose names are recorded
    // elsewhere.
    int nth = ++failable_counts_[name];
    auto found = failures_.find(name);
    // The queue decides first, and a pass in it overrules both the numbered failures and inject.
    // The numbered ones come next, and inject is asked last, where 0 means that the call succeeds.
    if (found != failures_.end() && !found->second.empty()) {
        long long next = found->second.front();
        found->second.pop_front();
        if (next < 0)
            return false;
        *error = (DWORD)next;
        return true;
    }
    auto calls = failing_calls_.find(name);
    if (calls != failing_calls_.end()) {
        auto call = calls->second.find(nth);
        if (call != calls->second.end()) {
            *error = call->second;
            return true;
        }
    }
    if (inject) {
        *error = inject(name);
        return *error != 0;
    }
    return false;
}

void FakePlatform::fail_call(const std::string &name, int nth, DWORD error)
{
    // Fails the nth call of this name, counted from 1, whatever came before, as long as the queue
    // has no entry for it. Setting the same number again replaces the error.
    failing_calls_[name][nth] = error;
}

std::vector<std::string> FakePlatform::names() const
{
    std::vector<std::string> result;
    for (const auto &call : calls)
        result.push_back(call.name);
    return result;
}

std::vector<std::string> FakePlatform::names_among(const std::vector<std::string> &wanted) const
{
    // The result is in the order in which the calls were made, not that of wanted, and a name
    // given twice in wanted appears twice for each call.
    std::vector<std::string> result;
    for (const auto &call : calls)
        for (const auto &name : wanted)
            if (call.name == name)
                result.push_back(call.name);
    return result;
}

int FakePlatform::count(const std::string &name) const
{
    int n = 0;
    for (const auto &call : calls)
        n += call.name == name;
    return n;
}

std::string FakePlatform::args_of(const std::string &name, int nth) const
{
    // Here nth counts from 0, unlike in at_call() and fail_call(). A call that was not made gives
    // an empty string, as does one recorded without arguments, so count() is needed to tell them
    // apart.
    for (const auto &call : calls)
        if (call.name == name && nth-- == 0)
            return call.args;
    return "";
}
