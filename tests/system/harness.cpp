#include "system/harness.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <map>

std::string build_dir()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\'));
}

std::string kestrun_exe_instead;

std::string kestrun_exe()
{
    return kestrun_exe_instead.empty() ? build_dir() + "\\kestrun.exe" : kestrun_exe_instead;
}

std::string fixture_exe()
{
    return build_dir() + "\\kestrun_fixture.exe";
}

std::string quote_word(const std::string &word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos)
        return word;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

int wine_retries;
void (*too_many_wine_retries)(const std::string &message);

// Wine fails about one process start in 5,000; a test program makes a few
// hundred. More retries than this in one run is a host or program that
// fails intermittently, which a retry must not hide.
static const int wine_retry_bound = 3;

// Counts and says a second try after Wine's rare start-up failure (1359).
void note_wine_retry(const std::string &what)
{
    ++wine_retries;
    printf("retrying %s after Wine's start-up failure (1359)\n", what.c_str());
    if (wine_retries > wine_retry_bound && too_many_wine_retries != nullptr)
        too_many_wine_retries(std::to_string(wine_retries) + " retries after Wine's start-up failure in one run, " +
                              "more than " + std::to_string(wine_retry_bound) + ": the last was " + what);
}

// Wine's SCM takes one start at a time and refuses the others with 1055
// while one is pending; and it answers 1056 to a start of a stopped service
// whose last host process has reported but not yet exited. Either way the
// start waits its turn, as an operator would try again, at most 300 (1056:
// 100) pauses of 100 ms, so a host that never exits still fails the start.
static bool start_waits_its_turn(DWORD error, int attempt)
{
    return attempt < 300 &&
           (error == ERROR_SERVICE_DATABASE_LOCKED || (error == ERROR_SERVICE_ALREADY_RUNNING && attempt < 100));
}

static void own_descendants();
static void own_descendants_now_and_then();

AsyncProcess start_command_line(const std::string &command_line, const std::string &cwd)
{
    // A verb may end what runs now (a stop ends the program's tree): the
    // tree is seen before it does.
    own_descendants();
    static int serial;
    AsyncProcess process;
    std::string dir = fresh_dir("capture");
    char suffix[64];
    snprintf(suffix, sizeof suffix, "\\%lu_%d", GetCurrentProcessId(), ++serial);
    process.out_path = dir + suffix + ".out";
    process.err_path = dir + suffix + ".err";
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    process.out = CreateFileA(process.out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    process.err = CreateFileA(process.err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = process.out;
    startup.hStdError = process.err;
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    process.begin = GetTickCount();
    // Wine's rare start-up failure (1359) gets one more try, as in
    // start_service_retrying.
    for (int attempt = 0; attempt < 2 && !process.started; ++attempt) {
        process.started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                         cwd.empty() ? nullptr : cwd.c_str(), &startup, &process.info) != 0;
        if (process.started) {
            own_process(process.info.hProcess);
            break;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR)
            break;
        note_wine_retry("the start of " + command_line);
    }
    return process;
}

ProcessResult finish(AsyncProcess &process, DWORD timeout_ms)
{
    ProcessResult result;
    if (process.started) {
        if (WaitForSingleObject(process.info.hProcess, timeout_ms) != WAIT_OBJECT_0)
            TerminateProcess(process.info.hProcess, 0xDEAD);
        WaitForSingleObject(process.info.hProcess, INFINITE);
        GetExitCodeProcess(process.info.hProcess, &result.exit_code);
        CloseHandle(process.info.hThread);
        CloseHandle(process.info.hProcess);
    }
    result.elapsed_ms = GetTickCount() - process.begin;
    CloseHandle(process.out);
    CloseHandle(process.err);
    result.out = read_file(process.out_path);
    result.err = read_file(process.err_path);
    DeleteFileA(process.out_path.c_str());
    DeleteFileA(process.err_path.c_str());
    return result;
}

ProcessResult run_command_line(const std::string &command_line, DWORD timeout_ms, const std::string &cwd)
{
    AsyncProcess process = start_command_line(command_line, cwd);
    return finish(process, timeout_ms);
}

std::string kestrun_line(const std::vector<std::string> &args)
{
    std::string line = "\"" + kestrun_exe() + "\"";
    for (const auto &arg : args)
        line += " " + quote_word(arg);
    return line;
}

// Wine's start-up failure as StartService answers it: 1359, or 1053 long
// before the SCM's own time-out (the host process ended before it could
// connect, which is that failure too).
static bool wine_refused_start(DWORD error, DWORD elapsed_ms)
{
    return error == ERROR_INTERNAL_ERROR || (error == ERROR_SERVICE_REQUEST_TIMEOUT && elapsed_ms < 5000);
}

ProcessResult kestrun(const std::vector<std::string> &args, const std::string &cwd)
{
    ProcessResult result = run_command_line(kestrun_line(args), 180000, cwd);
    // A refused start is tried again as start_service tries it; Wine's
    // start-up failure of the host (1359) once more.
    bool wine_failure_retried = false;
    for (int attempt = 0; !args.empty() && args[0] == "start" && result.exit_code == 1; ++attempt) {
        DWORD error = 0;
        if (sscanf(result.err.c_str(), "StartService: (%lu)", &error) != 1)
            break;
        if (wine_refused_start(error, result.elapsed_ms) && !wine_failure_retried && attempt < 300) {
            wine_failure_retried = true;
            note_wine_retry(kestrun_line(args));
        } else if (!start_waits_its_turn(error, attempt)) {
            break;
        }
        Sleep(100);
        result = run_command_line(kestrun_line(args), 180000, cwd);
    }
    return result;
}

bool is_wine_start_failure(const SERVICE_STATUS_PROCESS &status)
{
    return status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
           status.dwServiceSpecificExitCode == ERROR_INTERNAL_ERROR;
}

static bool wait_for_status(const std::string &name, const std::function<bool(const SERVICE_STATUS_PROCESS &)> &done,
                            DWORD timeout_ms, SERVICE_STATUS_PROCESS *status, DWORD pause_ms = 50);

bool start_and_wait(const std::string &name, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status,
                    DWORD pause_ms, const std::function<bool()> &ran)
{
    return start_service_retrying(name, ran) &&
           wait_for_status(
               name, [state](const SERVICE_STATUS_PROCESS &s) { return s.dwCurrentState == state; }, timeout_ms,
               status, pause_ms);
}

bool start_service_retrying(const std::string &name, const std::function<bool()> &ran)
{
    DWORD begin = GetTickCount();
    if (start_service(name))
        return true;
    DWORD error = GetLastError();
    if (!wine_refused_start(error, GetTickCount() - begin))
        return false;
    // A 1053 can follow a start whose host ran the program to its end
    // before the SCM looked: once its host has stopped (it reports so only
    // after the log has the program's output), the program's own traces
    // tell. Started again, it would run twice.
    if (error == ERROR_SERVICE_REQUEST_TIMEOUT && ran != nullptr) {
        SERVICE_STATUS_PROCESS status;
        bool stopped = wait_until(
            [&] { return query_service(name, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 30000);
        if (stopped && ran()) {
            printf("the start of %s answered 1053, yet its program ran: not started again\n", name.c_str());
            return true;
        }
    }
    note_wine_retry("the start of " + name + " (" + std::to_string(error) + ")");
    return start_service(name);
}

std::string unique_name(const std::string &base)
{
    return base + "_" + std::to_string(GetCurrentProcessId());
}

std::string fresh_dir(const std::string &name)
{
    std::string root = build_dir() + "\\systest";
    CreateDirectoryA(root.c_str(), nullptr);
    std::string dir = root + "\\" + name;
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

std::string read_file(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

std::string read_file_sharing_all(const std::string &path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[65536];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

bool file_exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool marker_exists(const std::string &dir, const std::string &what)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\" + what + ".*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

static void own_if_host_of(DWORD pid, const std::string &name);

bool query_service(const std::string &name, SERVICE_STATUS_PROCESS *status)
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr)
        return false;
    SC_HANDLE service = OpenServiceA(scm, name.c_str(), SERVICE_QUERY_STATUS);
    bool ok = false;
    if (service != nullptr) {
        DWORD needed;
        ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (LPBYTE)status, sizeof *status, &needed) != 0;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    if (ok && status->dwProcessId != 0)
        own_if_host_of(status->dwProcessId, name);
    own_descendants_now_and_then();
    return ok;
}

bool wait_until(const std::function<bool()> &done, DWORD timeout_ms, DWORD pause_ms)
{
    DWORD begin = GetTickCount();
    for (;;) {
        if (done())
            return true;
        if (GetTickCount() - begin > timeout_ms)
            return false;
        own_descendants_now_and_then();
        Sleep(pause_ms);
    }
}

// Polls until `done` holds for the service's status. A start that Wine
// failed inside the host, whoever made it, is made once more, counted.
static bool wait_for_status(const std::string &name, const std::function<bool(const SERVICE_STATUS_PROCESS &)> &done,
                            DWORD timeout_ms, SERVICE_STATUS_PROCESS *status, DWORD pause_ms)
{
    SERVICE_STATUS_PROCESS local;
    if (status == nullptr)
        status = &local;
    for (int attempt = 0;; ++attempt) {
        bool settled = wait_until(
            [&] { return query_service(name, status) && (done(*status) || is_wine_start_failure(*status)); },
            timeout_ms, pause_ms);
        if (!settled || !is_wine_start_failure(*status) || attempt > 0)
            return settled && done(*status);
        note_wine_retry("the start of " + name + " (1066/1359)");
        if (!start_service_retrying(name))
            return false;
    }
}

bool wait_for_state(const std::string &name, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status)
{
    return wait_for_status(
        name, [state](const SERVICE_STATUS_PROCESS &s) { return s.dwCurrentState == state; }, timeout_ms, status);
}

bool wait_past_start(const std::string &name, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status)
{
    return wait_for_status(
        name, [](const SERVICE_STATUS_PROCESS &s) { return s.dwCurrentState != SERVICE_START_PENDING; }, timeout_ms,
        status);
}

bool console_less_program(const std::string &dir)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\noconsole.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do
        DeleteFileA((dir + "\\" + found.cFileName).c_str());
    while (FindNextFileA(search, &found));
    FindClose(search);
    note_wine_retry("a program that Wine started without a console in " + dir);
    return true;
}

bool service_exists(const std::string &name)
{
    SERVICE_STATUS_PROCESS status;
    return query_service(name, &status);
}

static std::string key_path(const std::string &name)
{
    return "SOFTWARE\\Holmvik\\kestrun\\" + name;
}

bool settings_key_exists(const std::string &name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string settings_value(const std::string &name, const char *value_name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<no key>";
    std::vector<char> data(16384);
    DWORD size = (DWORD)data.size(), type = 0;
    LSTATUS status = RegQueryValueExA(key, value_name, nullptr, &type, (LPBYTE)data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return "<no value>";
    if (type != REG_SZ || size == 0 || data[size - 1] != '\0')
        return "<not a terminated REG_SZ>";
    return std::string(data.data(), size - 1);
}

void create_service(const std::string &name, const std::string &binary_path)
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    SC_HANDLE service = CreateServiceA(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

void register_service(const std::string &name, const std::string &command, const std::string &work_dir,
                      const std::string &log_file)
{
    create_service(name, "\"" + kestrun_exe() + "\" run " + name);
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    auto set = [&](const char *value_name, const std::string &text) {
        RegSetValueExA(key, value_name, 0, REG_SZ, (const BYTE *)text.c_str(), (DWORD)text.size() + 1);
    };
    if (command != "<none>")
        set("Command", command);
    set("WorkDir", work_dir);
    set("LogFile", log_file);
    RegCloseKey(key);
}

bool set_setting_value(const std::string &name, const char *value_name, DWORD type, const std::string &bytes)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(key, value_name, 0, type, (const BYTE *)bytes.data(), (DWORD)bytes.size()) ==
              ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

static bool with_service(const std::string &name, DWORD access, bool (*action)(SC_HANDLE))
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr)
        return false;
    SC_HANDLE service = OpenServiceA(scm, name.c_str(), access);
    bool ok = service != nullptr && action(service);
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return ok;
}

bool start_service(const std::string &name)
{
    static DWORD error;
    for (int attempt = 0;; ++attempt) {
        error = 0; // stays 0 when the service cannot even be opened
        bool started = with_service(name, SERVICE_START, [](SC_HANDLE s) {
            bool ok = StartServiceA(s, 0, nullptr) != 0;
            error = ok ? 0 : GetLastError();
            return ok;
        });
        if (started)
            return true;
        if (!start_waits_its_turn(error, attempt)) {
            if (error != 0)
                SetLastError(error);
            return false;
        }
        Sleep(100);
    }
}

bool send_stop(const std::string &name)
{
    return with_service(name, SERVICE_STOP, [](SC_HANDLE s) {
        SERVICE_STATUS status;
        return ControlService(s, SERVICE_CONTROL_STOP, &status) != 0;
    });
}

void remove_service(const std::string &name)
{
    SERVICE_STATUS_PROCESS status;
    if (query_service(name, &status)) {
        if (status.dwCurrentState != SERVICE_STOPPED) {
            // Tests do not wait out the host's 20 s: the host and its tree go
            // at once, and so does a foreign service of the fixture's, which
            // nothing else would stop. The SCM's process id can be stale
            // after a host was killed, so only a process that is this
            // test's (its command line names the service) is ended.
            if (status.dwProcessId != 0 && owned_by_test(status.dwProcessId))
                kill_process(status.dwProcessId, 9);
            wait_for_state(name, SERVICE_STOPPED, 30000);
        }
        with_service(name, DELETE, [](SC_HANDLE s) { return DeleteService(s) != 0; });
        wait_until([&] { return !service_exists(name); }, 30000);
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_path(name).c_str());
}

namespace {

// The running test's processes, each held open so that its id cannot pass
// to another process before the test ends.
struct OwnedProcess {
    DWORD pid;
    HANDLE handle;
    ULONGLONG created; // the process's creation time
};
std::vector<OwnedProcess> owned;
DWORD last_tree_look;
const DWORD owned_access = SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE;

} // namespace

bool owned_by_test(DWORD pid)
{
    if (pid == GetCurrentProcessId())
        return true;
    for (const OwnedProcess &process : owned)
        if (process.pid == pid)
            return true;
    return false;
}

static ULONGLONG creation_time(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

// Keeps `handle` (closed when the process is the test's already).
static void own(DWORD pid, HANDLE handle)
{
    if (handle == nullptr)
        return;
    if (owned_by_test(pid)) {
        CloseHandle(handle);
        return;
    }
    owned.push_back({pid, handle, creation_time(handle)});
}

// When the test's process `pid` was made; 0 when it is not the test's.
static ULONGLONG owned_creation_time(DWORD pid)
{
    if (pid == GetCurrentProcessId())
        return creation_time(GetCurrentProcess());
    for (const OwnedProcess &process : owned)
        if (process.pid == pid)
            return process.created;
    return 0;
}

void own_process(HANDLE process)
{
    HANDLE copy;
    if (DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        own(GetProcessId(process), copy);
}

// The command line from the process's own parameters block.
static std::string command_line_of(HANDLE process)
{
    typedef LONG(NTAPI * query_information)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static query_information query = (query_information)(void (*)(void))GetProcAddress(
        GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    SIZE_T got = 0;
    if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        !ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &got))
        return "";
    std::wstring wide(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (wide.empty() || !ReadProcessMemory(process, parameters.CommandLine.Buffer, &wide[0],
                                           parameters.CommandLine.Length, &got))
        return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    std::string line(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), &line[0], size, nullptr, nullptr);
    return line;
}

// The process that the SCM shows for the service `name` is the test's when
// its command line names that service as a word of its own: the host's
// "run <name>", or a foreign service's own arguments. (The SCM can show
// the id of a host that has gone, which another process may have by now.)
static void own_if_host_of(DWORD pid, const std::string &name)
{
    if (name.empty() || owned_by_test(pid))
        return;
    HANDLE process = OpenProcess(owned_access, FALSE, pid);
    if (process == nullptr)
        return;
    std::string line = command_line_of(process);
    for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
        size_t end = at + name.size();
        bool starts = at > 0 && (line[at - 1] == ' ' || line[at - 1] == '"');
        bool ends = end == line.size() || line[end] == ' ' || line[end] == '"';
        if (starts && ends) {
            own(pid, process);
            return;
        }
    }
    CloseHandle(process);
}

// Takes every live process that one of the test's processes started as
// the test's too, and so on down the tree. A process keeps the id of its
// parent after the parent has gone, and the id may pass to another
// process (services.exe's parent went long ago): a child is only one made
// after its parent. A process whose parent has gone unseen cannot be told
// from another test program's: the tree is looked at while the test
// waits, so that its middle is seen while it lives.
static void own_descendants()
{
    last_tree_look = GetTickCount();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::pair<DWORD, DWORD>> parents; // process, its parent
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        parents.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    CloseHandle(snapshot);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &process : parents)
            if (process.first != 0 && !owned_by_test(process.first) && owned_by_test(process.second)) {
                HANDLE handle = OpenProcess(owned_access, FALSE, process.first);
                if (handle == nullptr)
                    continue;
                ULONGLONG created = creation_time(handle);
                if (created != 0 && created >= owned_creation_time(process.second)) {
                    own(process.first, handle);
                    grew = true;
                } else {
                    CloseHandle(handle);
                }
            }
    }
}

static void own_descendants_now_and_then()
{
    if (GetTickCount() - last_tree_look >= 200)
        own_descendants();
}

// Whether the process's image lies in the build directory: the tool, the
// fixtures, and the copies that tests make of them.
static bool from_build_dir(HANDLE process, std::string *image)
{
    char path[MAX_PATH];
    DWORD size = sizeof path;
    if (!QueryFullProcessImageNameA(process, 0, path, &size))
        return false;
    *image = path;
    std::string dir = build_dir() + "\\";
    return _strnicmp(path, dir.c_str(), dir.size()) == 0;
}

std::vector<std::string> end_leftover_processes(DWORD timeout_ms)
{
    std::vector<size_t> left;
    wait_until(
        [&] {
            own_descendants();
            left.clear();
            std::string image;
            for (size_t i = 0; i < owned.size(); ++i)
                if (owned[i].pid != GetCurrentProcessId() && WaitForSingleObject(owned[i].handle, 0) == WAIT_TIMEOUT &&
                    from_build_dir(owned[i].handle, &image))
                    left.push_back(i);
            return left.empty();
        },
        timeout_ms, 100);
    std::vector<std::string> described;
    for (size_t i : left) {
        std::string image;
        from_build_dir(owned[i].handle, &image);
        described.push_back(std::to_string(owned[i].pid) + " " + image.substr(image.find_last_of('\\') + 1) + ": " +
                            command_line_of(owned[i].handle));
    }
    for (size_t i : left) {
        TerminateProcess(owned[i].handle, 0xDEAD);
        WaitForSingleObject(owned[i].handle, 10000);
    }
    for (const OwnedProcess &process : owned)
        CloseHandle(process.handle);
    owned.clear();
    return described;
}

bool process_alive(DWORD pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

int count_processes(const char *exe_name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        count += _stricmp(entry.szExeFile, exe_name) == 0 && process_alive(entry.th32ProcessID);
    CloseHandle(snapshot);
    return count;
}

std::vector<DWORD> process_ids(const char *exe_name)
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (_stricmp(entry.szExeFile, exe_name) == 0 && process_alive(entry.th32ProcessID))
            ids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return ids;
}

void kill_process(DWORD pid, UINT code)
{
    own_descendants(); // what the process started, before its parent goes
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return;
    TerminateProcess(process, code);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

std::vector<DWORD> numbers_after(const std::string &text, const std::string &label)
{
    std::vector<DWORD> numbers;
    std::string needle = label + " ";
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        size_t digits = at + needle.size();
        if (digits >= text.size() || text[digits] < '0' || text[digits] > '9')
            continue;
        char *end = nullptr;
        DWORD number = (DWORD)strtoul(text.c_str() + digits, &end, 10);
        // Digits at the very end may be the first of a number still being
        // written (a process id read as 3 of 388): only a finished one counts.
        if (end < text.c_str() + text.size())
            numbers.push_back(number);
    }
    return numbers;
}

// Beside the prefix, which Wine's Z: drive shows as it is.
std::string eventlog_path()
{
    const char *prefix = getenv("WINEPREFIX");
    if (prefix == nullptr)
        return build_dir() + "\\wineprefix.eventlog";
    std::string path = std::string("Z:") + prefix + ".eventlog";
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The strings of the events that Wine printed at `level` for this
// service, each event as its strings joined by " | ". An event's first
// string is the service's name; its lines all carry the thread id of the
// process that reported it, and other services' lines may come between.
std::vector<std::string> events_of(const std::string &name, const std::string &level)
{
    std::vector<std::string> events;
    std::map<std::string, size_t> open_event; // thread id -> its event in `events`
    std::string text = read_file(eventlog_path());
    std::string marker = ":" + level + ":eventlog:ReportEventW L\"";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t found = line.find(marker);
        std::string thread = line.substr(0, line.find(':'));
        if (found == std::string::npos) {
            open_event.erase(thread);
            continue;
        }
        std::string value = line.substr(found + marker.size());
        if (!value.empty() && value.back() == '"')
            value.pop_back();
        if (value == name) {
            events.push_back(value);
            open_event[thread] = events.size() - 1;
        } else if (value.rfind("krt_", 0) == 0) {
            open_event.erase(thread); // another service's event begins
        } else if (open_event.count(thread) != 0) {
            events[open_event[thread]] += " | " + value;
        }
    }
    return events;
}

// Wine writes a backslash of a string as two.
std::string as_printed(const std::string &text)
{
    std::string printed;
    for (char c : text)
        printed += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return printed;
}
