// A fake of the platform table for unit tests. Constructing a FakePlatform
// puts its functions into `sys`; destroying it puts the real ones back.
// Every call is recorded with its arguments, handles are counted, Sleep is
// virtual and the two output streams are captured byte for byte.
//
// Files follow Windows, not Wine:
// - An open (CreateFileA, or a reader's) is granted only if what it asks
//   (read, write, delete) is within the sharing of every handle open on the
//   file and what every such handle has is within its own sharing; else
//   ERROR_SHARING_VIOLATION (32); an open for attributes alone meets no
//   sharing. A rename (MoveFileExA) or a delete needs every handle of the
//   file to share delete, else 32; a rename or a delete through a handle
//   (SetFileInformationByHandle's FileRenameInfo, FileDispositionInfo)
//   needs the handle's own DELETE access.
//   ReadFile, WriteFile and SetEndOfFile need the handle's own access
//   (else ERROR_ACCESS_DENIED).
// - A file deleted while open goes as `deletes` says. Deletes::pending
//   (the default; Windows before 10 1903): its name stays until its last
//   handle closes, and meanwhile every open, create, rename or look at that
//   name fails with ERROR_ACCESS_DENIED (the name is still listed by
//   FindFirstFileA). Deletes::posix (later Windows): the name goes at once,
//   and the open handles read and write on a file that no name reaches. A
//   rename over an open file that shares delete is refused with
//   ERROR_ACCESS_DENIED under the first and unlinks it under the second.
//   Deletes::wine (Wine, and only there): the name stays and keeps
//   opening the same file, for anyone, the tool too, until its last handle
//   closes; the file goes then, unless it was renamed meanwhile and stays
//   away from the name it was deleted under (a rename carries no delete
//   along, and the old name is free again; a rename back brings it); its
//   FileStandardInfo reads DeletePending 0 all along (as probed under Wine
//   8). A rename over an open file is refused as under pending.
// - Another process's view of a file (map_view on its reader handle): while
//   it exists, SetEndOfFile or FileEndOfFileInfo that would make the file
//   shorter fails with ERROR_USER_MAPPED_FILE (1224); writes and extensions
//   work. A byte-range lock of another (lock_range, as LockFileEx): a write
//   into a locked range by any other handle, or by any handle at all into a
//   shared lock's range, fails with ERROR_LOCK_VIOLATION (33), and so does a
//   read by another handle of an exclusively locked range. Views and locks
//   go with their handle (unmap_view, unlock_ranges, close_reader).
// - While `disk_full` is set, a write or an extension that would make a
//   file larger fails with ERROR_DISK_FULL (112) and changes nothing; a
//   write within a file's size works, and so do opens, renames and deletes.
//
// Readers are handles of other processes, which the tool neither owns nor
// leaks: they are not in open_handles.
//     HANDLE reader;
//     EXPECT_EQ(platform.open_reader(log, GENERIC_READ, FILE_SHARE_READ, &reader), 0u);
//     ...
//     platform.close_reader(reader);
// An operator's delete or rename: other_delete(name), other_move(from, to).
// To let a reader come or go between two steps of the tool:
//     platform.at_call("MoveFileExA", 2, [&] { platform.close_reader(reader); });
//     platform.at_time(platform.now_ms + 61000, [&] { ... });
// at_call runs before the tool's nth call (from 1, counted since the fake
// was made) of that function takes effect; at_time at the first call the
// tool makes once the virtual clock has reached that time.
//
// Threads: by default a thread the tool creates runs to its end inside the
// first wait on it. With `step_threads` set it runs on a fiber of its own,
// only when the test lets it:
//     platform.step_threads = true;
//     platform.on_wait_multiple = [&](DWORD, const HANDLE *) {
//         // the pump runs until it is about to write the copy of the log
//         while (platform.run_thread_until({"WriteFile"}) && platform.calls.back().args.rfind(archive, 0) != 0) {}
//         host_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
//         return WAIT_OBJECT_0;
//     };
//     platform.on_thread_wait = [&](DWORD) { platform.run_thread_until({"ReadFile"}); };
// run_thread_until stops the thread as it makes its next call of one of
// those names ("*": of any name; recorded, last in `calls`, but not yet made; or, for
// "ReadFile returns", once a read of the pipe has taken its bytes, just
// before it returns to the thread) and is true, or
// is false once the thread has ended. A wait of the tool on a stepped thread
// calls on_thread_wait (without one, the thread runs to its end) and then
// answers WAIT_OBJECT_0 if the thread has ended, or else WAIT_TIMEOUT with
// its time passed on the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

struct FakeCall {
    std::string name;
    std::string args;
    ULONGLONG at = 0; // the virtual clock when it was made
};

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    // --- what the code under test did
    std::vector<FakeCall> calls;
    std::vector<std::string> names() const;
    // Names of the calls, keeping only those listed.
    std::vector<std::string> names_among(const std::vector<std::string> &wanted) const;
    int count(const std::string &name) const;
    // Arguments of the nth call of that name ("" when there is none).
    std::string args_of(const std::string &name, int nth = 0) const;
    std::string out; // standard output
    std::string err; // standard error
    // When set, both streams are consoles: text written to them with
    // WriteConsoleW lands here.
    bool console_streams = false;
    std::wstring console_out, console_err;
    UINT code_page = 65001; // GetACP, and what CP_ACP means
    int sleeps = 0;
    unsigned long slept_ms = 0;
    // The virtual clock of GetTickCount64: Sleep and every wait that times
    // out pass their time; a hook may move it too.
    ULONGLONG now_ms = 1000000;
    // The wall clock of GetSystemTimeAsFileTime (UTC, 100 ns since 1601)
    // moves with now_ms: it reads utc_at_zero + now_ms * 10000; by default
    // 2026-12-20T00:00:00Z at the start. GetTimeZoneInformation gives
    // `time_zone` and `time_zone_id` (UTC until a test sets another zone).
    ULONGLONG utc_at_zero = 134421974000000000ull;
    TIME_ZONE_INFORMATION time_zone{};
    DWORD time_zone_id = TIME_ZONE_ID_UNKNOWN;
    std::vector<SERVICE_STATUS> reports; // SetServiceStatus, in order
    std::vector<bool> reports_locked;    // whether a lock was held across each
    std::vector<ULONGLONG> report_times; // the virtual clock at each
    int locks_held = 0;

    // --- handles: every handle the fake hands out stays in open_handles
    // until closed; closing one that is not open is noted in bad_closes.
    std::map<std::uintptr_t, std::string> open_handles;
    std::vector<std::string> bad_closes;
    HANDLE new_handle(const std::string &kind);
    size_t open_count() const { return open_handles.size(); }
    // What the handle is: "scm", "service", "key:<last part of its path>",
    // "process", "host" (OpenProcess), "thread", "file:<name>", "pipe-read", "pipe-write",
    // "event", "job", "port", with "#2" ... while one of the same name is
    // still open.
    std::map<std::uintptr_t, std::string> handle_labels;
    static std::string handle_name(const void *handle);

    // --- scripted results
    // The next `times` calls of `name` fail: a NULL/FALSE/INVALID result
    // with `error` as the last-error value, or `error` as a registry status.
    void fail(const std::string &name, DWORD error, int times = 1);
    // The next `times` calls of `name` take their normal course; failures
    // scripted after this apply to the calls after them.
    void pass(const std::string &name, int times);
    // The nth call of `name` (from 1, counted since the fake was made) fails
    // with `error`, whatever comes before it.
    void fail_call(const std::string &name, int nth, DWORD error);
    // Asked at every call that can fail and has nothing scripted: an error
    // to fail it with, or 0 to let it take its course (a test's random
    // source choosing the calls that fail). Every file, pipe, thread, wait,
    // registry and path call can fail; CloseHandle and the clock's cannot.
    std::function<DWORD(const std::string &name)> inject;
    // Replaces the default behaviour of a call entirely; the hook runs after
    // the call is recorded and scripted failures are taken.
    std::function<DWORD(DWORD count, const HANDLE *handles)> on_wait_multiple;
    std::function<DWORD(HANDLE handle, DWORD ms)> on_wait_single;
    std::function<BOOL(SC_HANDLE service, LPSERVICE_STATUS status)> on_query_status;
    std::function<SC_HANDLE(SC_HANDLE scm, LPCSTR name, DWORD access)> on_open_service;
    std::function<void()> on_create_process;

    DWORD last_error = 0;
    std::string module_path = "C:\\tools\\kestrun.exe";
    std::string startup_desktop; // GetStartupInfoA's lpDesktop ("": NULL)
    std::string current_dir = "C:\\srv\\web"; // what relative paths are joined to
    std::map<std::string, DWORD> files;        // GetFileAttributesA: names as given -> attributes
    // Where SearchPathA looks, in order, among `files`.
    std::vector<std::string> search_dirs = {"C:\\windows\\system32", "C:\\tools"};
    DWORD child_exit_code = 0;
    DWORD child_pid = 4242;
    SERVICE_STATUS service_status{}; // what QueryServiceStatus and ControlService fill in
    // QueryServiceStatusEx: the status that QueryServiceStatus gave last,
    // with this process id; OpenProcess gives a "host" handle for any id
    // but 0 (ERROR_INVALID_PARAMETER), which is signalled once host_ended.
    SERVICE_STATUS last_status{};
    DWORD service_pid = 1717;
    bool host_ended = false;
    bool attach_console_works = true;
    // The child's job: how many processes it holds (QueryInformationJobObject),
    // whether TerminateJobObject leaves them running for a while, and how many
    // process-end messages wait on its port before the empty-job message.
    DWORD job_processes = 0;
    bool job_lingers = false;
    int port_backlog = 0;
    // When set, the job empties then on the virtual clock: its port times
    // out before, passing the time waited, and reports it empty after.
    ULONGLONG job_empties_at = 0;
    // The ids that the job's process list holds (JobObjectBasicProcessIdList);
    // empty: the child alone.
    std::vector<DWORD> job_pids;
    // The desktop's top-level windows and the process of each (EnumWindows,
    // GetWindowThreadProcessId, GetClassNameA), each listed from `shown_at`
    // on the virtual clock; PostMessageA's calls are recorded. Their
    // calls start out NULL, as the real ones do until USER32 is loaded:
    // LoadLibraryA("user32.dll") and GetProcAddress hand out the fake's.
    struct Window {
        std::uintptr_t handle;
        DWORD pid;
        std::string class_name = "fixture";
        ULONGLONG shown_at = 0;
    };
    std::vector<Window> windows;
    // QueryFullProcessImageNameA's answer for any process.
    std::string image_path = "C:\\bin\\prog.exe";
    // When each process ended on the virtual clock, by its handle's name
    // ("process", "process#2"): GetProcessTimes' exit time; 0 for others.
    std::map<std::string, ULONGLONG> exited_at;
    bool closes_clobber_last_error = false; // a close sets the last-error value to 6
    bool no_message_texts = false; // FormatMessageA finds no text for any code
    static std::string message_text(DWORD code); // the fake's text for a code

    // A tiny registry below HKEY_LOCAL_MACHINE: key path -> value -> bytes.
    std::map<std::string, std::map<std::string, std::string>> registry;
    std::map<std::uintptr_t, std::string> key_paths; // open key handle -> path
    std::map<std::string, std::map<std::string, DWORD>> registry_types; // REG_SZ unless set

    // A tiny disk: file name -> bytes, for CreateFileA, ReadFile,
    // WriteFile, SetFilePointerEx, SetEndOfFile, GetFileSizeEx,
    // MoveFileExA, DeleteFileA, GetFileAttributesA and FindFirstFileA. An open handle
    // follows its file through a rename. GetFileInformationByHandleEx
    // gives FileStandardInfo: DeletePending for a file deleted while open.
    std::map<std::string, std::string> disk;
    std::map<std::uintptr_t, std::string> file_paths; // open file handle -> name
    std::map<std::uintptr_t, ULONGLONG> file_positions; // open file handle -> ReadFile's position
    std::map<std::uintptr_t, bool> file_appends;  // opened with append access alone
    // Files that a reader holds open without sharing delete: they can be
    // neither renamed nor replaced nor deleted (open_reader says more).
    std::set<std::string> held_files;
    // Every open file handle, the tool's and the readers': what it may do
    // and what it shares (GENERIC_* and FILE_* rights, FILE_SHARE_* bits).
    struct FileOpen {
        DWORD access;
        DWORD share;
        bool reader; // another process's
    };
    std::map<std::uintptr_t, FileOpen> file_opens;
    enum class Deletes { pending, posix, wine };
    Deletes deletes = Deletes::pending;
    // Names deleted while open, kept until their last handle closes (pending).
    std::set<std::string> delete_pending;
    // Files that lost their name while open (posix), by a name of the fake's
    // own that no path matches; they go with their last handle.
    std::map<std::string, std::string> unlinked;
    // Files deleted while open under Deletes::wine, by their names now; they
    // go with their last handle.
    std::set<std::string> doomed;
    // Doomed files renamed away under Wine, by their names now: the name
    // each was deleted under (a rename back to it dooms it again).
    std::map<std::string, std::string> deleted_as;
    // Told of the bytes of every file that goes: deleted, replaced by a
    // rename or emptied by an open (when it goes, by the name it had when it
    // lost its name); `by_other` when another process's call did it.
    enum class Gone { deleted, replaced, emptied };
    std::function<void(const std::string &name, const std::string &bytes, Gone how, bool by_other)> on_gone;
    void gone(const std::string &name, const std::string &bytes, Gone how, bool by_other);
    // Told of every rename, the tool's and others'.
    std::function<void(const std::string &from, const std::string &to)> on_moved;
    // Files that others deleted while open, by the names they go by.
    std::set<std::string> others_deletes;
    // Views and byte-range locks of other processes (see the top).
    std::set<std::uintptr_t> views; // reader handles with a view mapped
    struct RangeLock {
        std::uintptr_t owner;
        ULONGLONG offset, length;
        bool exclusive;
    };
    std::vector<RangeLock> range_locks;
    void map_view(HANDLE reader);
    void unmap_view(HANDLE reader);
    bool is_mapped(const std::string &name) const;
    // 0, or ERROR_LOCK_VIOLATION when the range meets a lock it conflicts with.
    DWORD lock_range(HANDLE reader, ULONGLONG offset, ULONGLONG length, bool exclusive = true);
    void unlock_ranges(HANDLE reader);
    // Whether a lock of another handle than `file` refuses it the range
    // (`write`: to write it, else to read it).
    bool range_locked(std::uintptr_t file, ULONGLONG offset, ULONGLONG length, bool write) const;
    bool disk_full = false;
    // A new size for the file of an open handle, by SetEndOfFile or
    // FileEndOfFileInfo: 0 or the system's error.
    DWORD resize(std::uintptr_t file, ULONGLONG size);
    // Another process opens `name` (OPEN_EXISTING unless told otherwise) by
    // the same rules as the tool; returns 0 or the system's error.
    DWORD open_reader(const std::string &name, DWORD access, DWORD share, HANDLE *reader = nullptr,
                      DWORD disposition = OPEN_EXISTING);
    void close_reader(HANDLE reader);
    // Another process deletes or renames a file; returns 0 or the error.
    DWORD other_delete(const std::string &name);
    DWORD other_move(const std::string &from, const std::string &to, DWORD flags = 0);
    // The same in two steps, as the system's own calls make them: another
    // process opens the file with DELETE access (open_reader), and later
    // renames it through that handle (to a name in its directory) or
    // deletes it (it goes as its last handle closes, or at once, as
    // `deletes` says); whatever the file's name is by then. `to` is a path,
    // as for other_move.
    DWORD other_rename_by(HANDLE reader, const std::string &to, bool replace = false);
    DWORD other_delete_by(HANDLE reader);
    // The bytes of an open file handle's file, named or not.
    std::string &data_of(HANDLE file);
    // The rules themselves, for the tool's calls and the readers': each
    // returns 0 or the system's error.
    DWORD open_file(const std::string &name, DWORD access, DWORD share, DWORD disposition, bool reader,
                    HANDLE *file);
    DWORD sharing_error(const std::string &name, DWORD access, DWORD share) const;
    DWORD delete_file(const std::string &name);
    DWORD move_file(const std::string &from, const std::string &to, DWORD flags);
    DWORD deleting_through(std::uintptr_t file, std::string *name, bool *deleted) const;
    DWORD rename_open(std::uintptr_t file, const std::string &to, bool replace);
    DWORD rename_to(const std::string &from, const std::string &to, bool replace);
    bool is_open(const std::string &name) const;
    std::string unlink(const std::string &name); // the name the file goes by now
    void delete_open(const std::string &name);
    DWORD delete_by(HANDLE file);
    void let_go(std::uintptr_t file); // a file handle closes
    // Actions at a chosen moment (see the top of this file).
    void at_call(const std::string &name, int nth, std::function<void()> action);
    void at_time(ULONGLONG ms, std::function<void()> action);
    // FindFirstFileA/FindNextFileA: the disk's names in the pattern's
    // directory that match it, newest name first (a file system need not
    // sort), taken when the search begins; search handle -> names left.
    std::map<std::uintptr_t, std::deque<std::string>> searches;
    // The child's output as the pipe gives it, chunk by chunk; once empty,
    // the pipe reports that its writers have gone.
    std::deque<std::string> pipe_chunks;
    // How long before each chunk arrives, in virtual ms (0 once empty).
    std::deque<ULONGLONG> pipe_delays;
    HANDLE pipe_read = nullptr;
    // While set, an empty pipe still has its writers (the program runs and
    // writes nothing now): PeekNamedPipe finds 0 bytes, and a stepped
    // thread's ReadFile waits, `pipe_waiting` set, until a chunk comes or
    // this is cleared (the program's tree has ended). Only a stepped thread
    // may read such a pipe.
    bool pipe_open = false;
    bool pipe_waiting = false;
    bool read_cancelled = false; // CancelSynchronousIo ended that wait

    // Threads not yet run: CreateThread's routine runs at the first wait.
    std::map<std::uintptr_t, std::pair<LPTHREAD_START_ROUTINE, LPVOID>> pending_threads;
    bool thread_hangs = false; // a wait for a thread times out instead
    // Threads run step by step (see the top of this file). `thread` NULL:
    // the one created last.
    bool step_threads = false;
    bool run_thread_until(const std::vector<std::string> &calls, HANDLE thread = nullptr);
    void run_thread_to_end(HANDLE thread = nullptr);
    bool thread_ended(HANDLE thread = nullptr);
    std::function<void(DWORD ms)> on_thread_wait;
    std::map<std::string, std::string> environment; // SetEnvironmentVariableA
    // What RegSetKeySecurity was handed, by key path.
    struct KeySecurity {
        unsigned control = 0;
        unsigned dacl_size = 0;
        std::vector<std::string> entries; // "type=0 flags=0x2 mask=0xf003f S-1-5-18"
    };
    std::map<std::string, KeySecurity> key_security;

    // Copies of what the tool handed to the system, for exact checks.
    struct {
        std::string command_line;
        std::string current_directory; // "NULL" when none
        DWORD flags = 0;
        BOOL inherit = FALSE;
        STARTUPINFOA startup{};
    } created_process;
    struct {
        std::string dependencies; // the whole double-NUL list
    } created_service;
    std::string description;          // SERVICE_CONFIG_DESCRIPTION
    SERVICE_FAILURE_ACTIONSA failure_actions{};
    BOOL failure_actions_flag = -1; // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG; -1 until set
    long sid_type = -1;             // SERVICE_CONFIG_SERVICE_SID_INFO; -1 until set
    // SERVICE_CONFIG_PRESHUTDOWN_INFO; -1 until set. (The SCM keeps it in the
    // service's own key as well: a test that needs it there puts it there.)
    long preshutdown_timeout = -1;
    std::vector<SC_ACTION> failure_action_list;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};

    void record(const std::string &name, const std::string &args);
    // Takes the next scripted result of `name`: true when it is a failure.
    bool take_failure(const std::string &name, DWORD *error);
    // The same for calls that report through the last-error value, which
    // it sets on a failure.
    bool fails(const std::string &name);

    // What ReportEventA was handed, in order.
    struct Event {
        WORD type;
        DWORD id;
        std::vector<std::string> strings;
    };
    std::vector<Event> events;

    // The real functions, for the calls the fake passes through.
    const platform_calls &real() const { return saved_; }
    std::string hashed; // the bytes last handed to CryptHashData

    // A thread run on a fiber of its own.
    struct SteppedThread {
        void *fiber = nullptr;
        LPTHREAD_START_ROUTINE routine = nullptr;
        LPVOID parameter = nullptr;
        bool ended = false;
    };
    std::map<std::uintptr_t, SteppedThread> stepped_threads;
    SteppedThread *running_thread = nullptr; // the one running now, if any
    std::vector<std::string> pause_at;       // the calls it stops at
    void *main_fiber = nullptr;

private:
    platform_calls saved_;
    std::map<std::string, std::deque<long long>> failures_; // -1: let the call pass
    std::map<std::string, std::map<int, DWORD>> failing_calls_; // name -> nth -> error
    std::map<std::string, int> failable_counts_;                // calls of each name that could fail
    unsigned next_handle_ = 0;
    unsigned next_reader_ = 0;
    unsigned next_unlinked_ = 0;
    bool by_other_ = false; // the rules run for another process's call
    std::set<std::string> replaced_; // unlinked files that a rename replaced
    bool converted_ = false; // the test's thread was made a fiber
    std::map<std::string, int> call_counts_;
    struct Action {
        std::string name; // empty: at a time
        int nth;
        ULONGLONG ms;
        std::function<void()> run;
    };
    std::vector<Action> actions_;
    SteppedThread *stepped(HANDLE thread);
    void resume(SteppedThread *thread);
};

extern FakePlatform *fake;

// printf into a std::string.
std::string fmt(const char *format, ...);
