// Helpers for the system tests: they run the real kestrun.exe under Wine
// as a child process and look at Wine's SCM, registry and processes.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
    std::string err;
    DWORD elapsed_ms = 0;
};

// Directory of the test program, which holds kestrun.exe and the fixture.
std::string build_dir();
std::string kestrun_exe();
// Another build's kestrun.exe to run instead of the one beside the test
// program (the bench's "before"); empty for that one.
extern std::string kestrun_exe_instead;
std::string fixture_exe();

// A word quoted so that the C runtime splits it back unchanged.
std::string quote_word(const std::string &word);

// Runs a command line with standard output and error captured.
// `cwd`, when given, is the directory the command runs in.
ProcessResult run_command_line(const std::string &command_line, DWORD timeout_ms = 180000,
                               const std::string &cwd = "");
// A command line started now and finished later, output captured.
struct AsyncProcess {
    PROCESS_INFORMATION info{};
    HANDLE out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;
    std::string out_path, err_path;
    DWORD begin = 0;
    bool started = false;
};
AsyncProcess start_command_line(const std::string &command_line, const std::string &cwd = "");
ProcessResult finish(AsyncProcess &process, DWORD timeout_ms = 180000);
std::string kestrun_line(const std::vector<std::string> &args);

// Runs kestrun.exe with these arguments, in `cwd` when given.
ProcessResult kestrun(const std::vector<std::string> &args, const std::string &cwd = "");

// Starts the service, and starts it once more when Wine failed to create
// its process ("failed to map the shared user data", which the SCM answers
// with 1359, or with 1053 within seconds when the host ended before it could
// connect, or the host reports as 1066/1359): that is Wine's doing, about
// once in 5,000 process starts. Each such retry is counted in wine_retries.
// A host can also run its program to its end before the SCM answers, which
// then answers 1053 within seconds too: with `ran` (whether the program of
// this start ran, looked at once the service has stopped) such a start is
// not made again.
bool start_service_retrying(const std::string &name, const std::function<bool()> &ran = nullptr);
extern int wine_retries;
// Counts and says a second try after a failure of Wine's own, within the bound.
void note_wine_retry(const std::string &what);
// Called at each retry past a small bound in one run; the system tests make
// it a failure of the test that retried.
extern void (*too_many_wine_retries)(const std::string &message);
// True when the status is the stop of a host that Wine failed to start.
bool is_wine_start_failure(const SERVICE_STATUS_PROCESS &status);
// Starts the service and waits, at most `timeout_ms`, until it is in
// `state`; `status` keeps the last status seen. A host or program that Wine
// failed to start (1066/1359) is started once more, counted in wine_retries.
bool start_and_wait(const std::string &name, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status,
                    DWORD pause_ms = 50, const std::function<bool()> &ran = nullptr);

// A service name of this test run: the base and the process id.
std::string unique_name(const std::string &base);
// A fresh directory for one test, below the build directory.
std::string fresh_dir(const std::string &name);
std::string read_file(const std::string &path);
// What the file holds now, read sharing everything, so as to refuse a
// writer nothing (a log that the host writes and rotates).
std::string read_file_sharing_all(const std::string &path);
bool file_exists(const std::string &path);
// Whether a file "<what>.<anything>" is in `dir`: the fixture's markers.
bool marker_exists(const std::string &dir, const std::string &what);

// Polls `done` until it holds, pausing `pause_ms` between polls; false when
// `timeout_ms` pass first.
bool wait_until(const std::function<bool()> &done, DWORD timeout_ms, DWORD pause_ms = 50);

// Service state through the SCM; false when the service cannot be opened.
bool query_service(const std::string &name, SERVICE_STATUS_PROCESS *status);
// Polls until the service reaches `state`; false on time-out. A start that
// Wine failed inside the host (1066/1359) is made once more, counted.
bool wait_for_state(const std::string &name, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status = nullptr);
// Polls until the service has left SERVICE_START_PENDING, with the same retry.
bool wait_past_start(const std::string &name, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status = nullptr);
bool service_exists(const std::string &name);
// Whether a program in `dir` ran without a console (the fixture's
// noconsole.<pid> marker): Wine's console host failed to start under load,
// so no Ctrl+C could reach it. The markers are removed and the retry that
// follows is counted in wine_retries.
bool console_less_program(const std::string &dir);
bool settings_key_exists(const std::string &name);
std::string settings_value(const std::string &name, const char *value_name);

// Creates a demand-start service with this binary path straight through the SCM.
void create_service(const std::string &name, const std::string &binary_path);
// Registers a service straight through the SCM and writes its settings,
// the way install would, without kestrun's own install.
void register_service(const std::string &name, const std::string &command, const std::string &work_dir,
                      const std::string &log_file);
// Stores a value of any type in the service's settings key, as an
// operator would with reg add.
bool set_setting_value(const std::string &name, const char *value_name, DWORD type, const std::string &bytes);
// Installs the fixture with these words and a log in a fresh directory, with
// LogMaxBytes (unless 0) and LogKeep set; the log, its archives and its
// copy from an earlier run are removed. Returns the log's path.
std::string install_limited(const std::string &name, const std::vector<std::string> &words, DWORD max_bytes,
                            DWORD keep);
// "" for -1, else ".<n>": the suffix of a log's numbered archive.
std::string log_suffix(int n);
bool start_service(const std::string &name);
bool send_stop(const std::string &name);

// Stops and deletes the service and its settings key, quietly, waiting
// until the SCM has let go of the name.
void remove_service(const std::string &name);

bool process_alive(DWORD pid);
// How many live processes run this executable (by file name).
int count_processes(const char *exe_name);
// The ids of the live processes of that exe.
std::vector<DWORD> process_ids(const char *exe_name);
void kill_process(DWORD pid, UINT code);
// Numbers that follow `label` + " " in the text, in order; one that ends
// the text, which may not be written whole yet, is left out.
std::vector<DWORD> numbers_after(const std::string &text, const std::string &label);

// The processes of the running test: what it started itself, the hosts of
// its services (known by the name on their command line once the SCM has
// shown them) and everything that any of them started. A process the test
// started is taken with own_process; the others are found by the harness.
void own_process(HANDLE process);
// Whether the process runs, or once ran, as one of the running test's.
bool owned_by_test(DWORD pid);
// At a test's end: waits, at most `timeout_ms`, until none of the test's
// processes from the build directory (the tool, the fixtures and their
// copies) runs any more; ends those that still run and describes each
// ("<pid> <image>: <command line>"). Forgets the test's processes.
std::vector<std::string> end_leftover_processes(DWORD timeout_ms);

// The file in which Wine's event log prints the events: beside the prefix.
std::string eventlog_path();
// The strings of the events that Wine printed at `level` ("err", "warn",
// "trace") for this service, each event as its strings joined by " | ".
std::vector<std::string> events_of(const std::string &name, const std::string &level);
// A string as Wine prints it in an event: each backslash doubled.
std::string as_printed(const std::string &text);

// Removes the service when the test ends, however it ends.
struct ServiceGuard {
    std::string name;
    explicit ServiceGuard(std::string n) : name(std::move(n)) { remove_service(name); }
    ~ServiceGuard() { remove_service(name); }
};
