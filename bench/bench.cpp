// Measures kestrun's service path against its floor (bench/floor.cpp) and
// against Wine's own sc.exe, side by side in one run, and prints one table.
// Each comparison alternates its two sides and reports the median ratio.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "system/harness.h"

namespace {

// Pairs per figure for the service path, the log throughput and the graceful stop; the other
// figures set their own counts. A pair that went wrong is dropped, not repeated, so a median may
// rest on fewer.
const int repetitions = 5;

double now_ms()
{
    // Read once, on the first call: the frequency does not change while the system runs. The
    // result is in milliseconds with a fraction and has no fixed origin, so only differences mean
    // something: at 10,000,000 ticks a second, 25,000 ticks are 2.5 ms.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// Takes its values as a copy, so sorting leaves the caller's pairs in their order. An even count
// averages the middle two, so 1, 2, 4 and 9 give 3; an empty list gives 0, which a caller must
// tell from a measurement.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string floor_exe()
{
    return build_dir() + "\\kestrun_floor.exe";
}

// Only the path of the program is quoted. The arguments go in as they are, so a caller whose
// argument may hold a blank, such as a log path, quotes it first.
std::string child_line(const std::string &arguments)
{
    return "\"" + fixture_exe() + "\" " + arguments;
}

// A kestrun service around the fixture, or the floor wrapper around it.
void install_kestrun(const std::string &name, const std::string &arguments, const std::string &log = "")
{
    // Service names are fixed, so one left by a run that was cut short would still hold the name,
    // along with its old settings.
    remove_service(name);
    register_service(name, child_line(arguments), "", log);
}

void install_floor(const std::string &name, const std::string &arguments)
{
    remove_service(name);
    // The floor wrapper gets its own service name as its first argument, and the rest of the line
    // is the child's command, the same one that the kestrun side runs.
    create_service(name, "\"" + floor_exe() + "\" " + name + " " + child_line(arguments));
}

// Polls the SCM closely (the figures are time to a visible state).
bool poll_for_state(const std::string &name, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS *status)
{
    // True once a query shows the wanted state within the time limit; false on a timeout or when
    // the service cannot be opened. The last successful query stays in `status`, from which
    // callers take the process id. A state shorter than one round of the loop can be missed, so
    // the programs measured here stay up long enough to be seen running.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(scm, name.c_str(), SERVICE_QUERY_STATUS);
    double begin = now_ms();
    bool reached = false;
    while (service != nullptr && now_ms() - begin < timeout_ms) {
        DWORD needed;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (LPBYTE)status, sizeof *status, &needed) &&
            status->dwCurrentState == state) {
            reached = true;
            break;
        }
        Sleep(1);
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return reached;
}

struct Row {
    std::string figure, measured, goal;
    bool holds;
};
// Filled by add_row in the order the figures run. main counts the missed goals from it at the end,
// so a figure that adds no row does not count at all.
std::vector<Row> rows;

void add_row(const std::string &figure, const std::string &measured, const std::string &goal, bool holds)
{
    rows.push_back({figure, measured, goal, holds});
    printf("  %-34s %-28s %-22s %s\n", figure.c_str(), measured.c_str(), goal.c_str(), holds ? "holds" : "MISSED");
    // Figures can take minutes, so each row is pushed out as soon as it is known, even when the
    // output goes to a file or a pipe.
    fflush(stdout);
}

// Pairs of measurements, ours against the other side's, taken side by side.
struct Comparison {
    // The three lists grow together, one entry each per pair, and add is the one place that fills
    // them.
    std::vector<double> ratios, ours, other;

    void add(double ours_value, double other_value)
    {
        // The ratio is formed within each pair, so a slow spell of the machine that hits both
        // sides mostly cancels. It can differ from the ratio of the medians: the pairs 10/10,
        // 12/20 and 30/15 have a median ratio of 1, while their medians, 12 and 15, would give
        // 0.8.
        ratios.push_back(ours_value / other_value);
        ours.push_back(ours_value);
        other.push_back(other_value);
    }

    // The table row: the median ratio, then each side's median. The goal
    // holds when the ratio is at most (or, for a rate, at least) `bound`.
    void report(const std::string &figure, const char *unit, const std::string &goal, bool at_most,
                double bound) const
    {
        double ratio = median(ratios);
        char text[128];
        snprintf(text, sizeof text, "%.3f (%.1f / %.1f %s)", ratio, median(ours), median(other), unit);
        // The median of no pairs is 0, which would meet any "at most" goal; the test for an empty
        // list makes a figure whose runs all failed a miss.
        add_row(figure, text, goal, !ratios.empty() && (at_most ? ratio <= bound : ratio >= bound));
    }
};

// Start to running and running to stopped for a child that ends after 1 s.
struct Timing {
    // Milliseconds, where 0 means that the stage was not reached. to_stopped counts from the
    // moment the service was seen running, not from the start request.
    double to_running = 0, to_stopped = 0;
    SIZE_T peak_working_set = 0;
};

Timing one_run(const std::string &name, bool measure_memory)
{
    Timing timing;
    SERVICE_STATUS_PROCESS status;
    // The clock starts before the start request, so the time that the request itself takes belongs
    // to the figure.
    double begin = now_ms();
    if (!start_service(name))
        return timing;
    if (!poll_for_state(name, SERVICE_RUNNING, 30000, &status))
        return timing;
    double running = now_ms();
    timing.to_running = running - begin;
    if (measure_memory) {
        // Half of the child's one second: the host has settled by then, and the service is still
        // up for the process to be opened by its id. The peak is a high-water mark, so a brief
        // rise during the start is included.
        Sleep(500);
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, status.dwProcessId);
        PROCESS_MEMORY_COUNTERS counters;
        if (process != nullptr && GetProcessMemoryInfo(process, &counters, sizeof counters))
            timing.peak_working_set = counters.PeakWorkingSetSize;
        if (process != nullptr)
            CloseHandle(process);
    }
    if (!poll_for_state(name, SERVICE_STOPPED, 30000, &status))
        return timing;
    timing.to_stopped = now_ms() - running;
    // The next start only once the host process is gone.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    // No handle means that there is no process left to open, and then only the pause below
    // separates this run from the next. The stop time is already taken, so this wait does not
    // enter it.
    if (process != nullptr) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    Sleep(200);
    return timing;
}

// Gets three figures out of the same runs: memory, start and exit. The child sleeps for 1000 ms on
// both sides, and that second is part of the exit figure: with the floor at 1010 ms, the bound of
// 1.2 lets ours take 1212 ms.
void service_path_figures()
{
    std::string ours = "kbench_host", floor = "kbench_floor";
    install_kestrun(ours, "sleep-exit 1000 0");
    install_floor(floor, "sleep-exit 1000 0");
    Comparison memory, start, exit;
    for (int i = 0; i < repetitions; ++i) {
        Timing a = one_run(ours, true);
        Timing b = one_run(floor, true);
        // If either side failed, the whole pair goes, as a ratio needs both values and a 0 would
        // distort it.
        if (a.to_running == 0 || b.to_running == 0 || a.to_stopped == 0 || b.to_stopped == 0) {
            printf("  (run %d incomplete)\n", i);
            continue;
        }
        memory.add((double)a.peak_working_set / 1024.0, (double)b.peak_working_set / 1024.0);
        start.add(a.to_running, b.to_running);
        exit.add(a.to_stopped, b.to_stopped);
    }
    memory.report("1 host peak working set", "KiB", "<= 1.10 x floor", true, 1.10);
    start.report("4 start to running", "ms", "<= 1.2 x floor", true, 1.2);
    exit.report("5 exit detection (1 s child)", "ms", "<= 1.2 x floor", true, 1.2);
    remove_service(ours);
    remove_service(floor);
}

// Reads the number after the last "seconds " in the text; the 8 skips that marker. "seconds 1.25"
// gives 1.25. Without the marker the result is 0, which callers take as a failed run.
double seconds_in(const std::string &text)
{
    size_t at = text.rfind("seconds ");
    return at == std::string::npos ? 0 : atof(text.c_str() + at + 8);
}

// Reads at most the last 256 bytes, since the timing is at the end of a log that can be hundreds
// of MiB long. The file is opened with write sharing, so a writer that still has it open does not
// prevent the read.
std::string tail_of(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    LARGE_INTEGER at;
    // A file of 1000 bytes is read from offset 744, and one of 256 or fewer from its beginning.
    at.QuadPart = size.QuadPart > 256 ? size.QuadPart - 256 : 0;
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    char buffer[257];
    DWORD got = 0;
    ReadFile(file, buffer, 256, &got, nullptr);
    CloseHandle(file);
    // Built from the count of bytes read, because the buffer is not ended with a NUL; a failed
    // read leaves the count at 0 and gives an empty string.
    return std::string(buffer, got);
}

// The program writing 512 MiB through the host's log against the same
// program appending to its own file. `limited`: with LogMaxBytes (64 MiB,
// two files kept), so through the pipe, the host's thread and rotation.
void log_throughput_figure(bool limited)
{
    const int mib = 512;
    std::string dir = fresh_dir("bench");
    std::string hosted_log = dir + "\\hosted.log", direct_log = dir + "\\direct.log";
    std::string name = limited ? "kbench_log_limited" : "kbench_log";
    install_kestrun(name, "write " + std::to_string(mib), hosted_log);
    if (limited) {
        // 64 MiB, or 67,108,864 bytes. The 512 MiB written pass this limit several times over, so
        // rotation is part of what is measured. The registry value is handed over as its raw
        // bytes, with an explicit length because some of them are zero.
        ULONGLONG max_bytes = 64ull << 20;
        DWORD keep = 2;
        set_setting_value(name, "LogMaxBytes", REG_QWORD, std::string((const char *)&max_bytes, 8));
        set_setting_value(name, "LogKeep", REG_DWORD, std::string((const char *)&keep, 4));
    }
    // Covers the live log and the two that LogKeep 2 retains. It runs before each pair, so no run
    // appends to an old log or takes its time from one; a file that is not there is no problem.
    auto remove_logs = [&] {
        for (const char *suffix : {"", ".1", ".2"})
            DeleteFileA((hosted_log + suffix).c_str());
        DeleteFileA(direct_log.c_str());
    };
    Comparison rates;
    for (int i = 0; i < repetitions; ++i) {
        remove_logs();
        // These stay 0 unless their run succeeds, and a pair with a 0 is skipped below, before it
        // could become a divisor.
        double hosted = 0, direct = 0;
        auto run_hosted = [&] {
            SERVICE_STATUS_PROCESS status;
            // The time comes from the text at the end of the log, not from a clock around the
            // service, so the SCM's start and the polling here do not enter it.
            if (start_service(name) && poll_for_state(name, SERVICE_STOPPED, 300000, &status))
                hosted = seconds_in(tail_of(hosted_log));
        };
        auto run_direct = [&] {
            ProcessResult result =
                run_command_line(child_line("write-file " + quote_word(direct_log) + " " + std::to_string(mib)));
            direct = seconds_in(result.err);
        };
        // Each side goes first in turn.
        if (i % 2 == 0) {
            run_hosted();
            run_direct();
        } else {
            run_direct();
            run_hosted();
        }
        if (hosted <= 0 || direct <= 0)
            continue;
        // Rates, not times: 512 MiB in 4 s are 128 MiB/s. More is better, so the reports below
        // pass false for at_most and the ratio must reach its bound.
        rates.add(mib / hosted, mib / direct);
        Sleep(300);
    }
    remove_logs();
    if (limited)
        rates.report("11 log throughput, limited log", "MiB/s", ">= 0.8 x direct", false, 0.8);
    else
        rates.report("2 log throughput (512 MiB)", "MiB/s", ">= 0.95 x direct", false, 0.95);
    remove_service(name);
}

void status_figure()
{
    std::string name = "kbench_status";
    // The program sleeps for 60 s, to be running while the pairs are timed. Those that fall after
    // its end are dropped by the check in the loop.
    install_kestrun(name, "sleep-exit 60000 0");
    start_service(name);
    SERVICE_STATUS_PROCESS status;
    poll_for_state(name, SERVICE_RUNNING, 30000, &status);
    std::string ours = kestrun_line({"status", name});
    char system_dir[MAX_PATH];
    GetSystemDirectoryA(system_dir, sizeof system_dir);
    std::string theirs = "\"" + std::string(system_dir) + "\\sc.exe\" query " + name;
    Comparison times;
    // Times the whole command, from creating its process until its result is back, as someone at a
    // prompt would wait for it.
    auto timed = [](const std::string &line, ProcessResult *result) {
        double begin = now_ms();
        *result = run_command_line(line);
        return now_ms() - begin;
    };
    // Both sides are mostly Wine's process creation, whose noise is as
    // large as their difference: many pairs.
    for (int i = 0; i < 61; ++i) {
        // Each side goes first in turn.
        ProcessResult r1, r2;
        double ta, tb;
        if (i % 2 == 0) {
            ta = timed(ours, &r1);
            tb = timed(theirs, &r2);
        } else {
            tb = timed(theirs, &r2);
            ta = timed(ours, &r1);
        }
        // Our status exits with 0 only for a running service, and sc must print RUNNING. A pair
        // counts only if both saw the same state, so a quick failure cannot pass for a fast
        // answer.
        if (r1.exit_code != 0 || r2.out.find("RUNNING") == std::string::npos)
            continue;
        times.add(ta, tb);
    }
    times.report("3 status against sc query", "ms", "<= 1.0 x sc", true, 1.0);
    remove_service(name);
}

// Takes 1, 8 and 32 services through install, start, end and uninstall, and compares the time per
// service. Installs and uninstalls run all at once, starts in turn. A command that fails or
// anything left behind clears `clean`, and the goal is then missed whatever the ratio.
void growth_figure()
{
    std::vector<double> per_service;
    bool clean = true;
    for (int count : {1, 8, 32}) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back("kbench_grow" + std::to_string(count) + "_" + std::to_string(i));
        double begin = now_ms();
        std::vector<AsyncProcess> running;
        for (const auto &name : names)
            running.push_back(start_command_line(
                kestrun_line({"install", name, "-a", "manual", "--", fixture_exe(), "sleep-exit", "200", "0"})));
        // Waits for every process in `running` and then empties the list, so that the next step
        // can fill it again. A failure is printed and noted, but the round goes on, so that the
        // uninstalls still run.
        auto finish_all = [&](const char *step) {
            for (auto &process : running) {
                ProcessResult result = finish(process);
                if (result.exit_code != 0) {
                    printf("  %s failed (%lu): %s%s", step, result.exit_code, result.out.c_str(), result.err.c_str());
                    clean = false;
                }
            }
            running.clear();
        };
        finish_all("install");
        // Wine's SCM takes one start at a time (others get 1055, "service
        // database locked"), so the starts go one after another.
        for (const auto &name : names) {
            running.push_back(start_command_line(kestrun_line({"start", name})));
            finish_all("start");
            SERVICE_STATUS_PROCESS status;
            // The next start may go out once this service has left its pending state. A failed
            // query ends the wait too, instead of using up the 30 s.
            wait_until([&] { return !query_service(name, &status) || status.dwCurrentState != SERVICE_START_PENDING; },
                       30000, 5);
        }
        std::vector<DWORD> hosts;
        for (const auto &name : names) {
            SERVICE_STATUS_PROCESS status;
            if (!wait_for_state(name, SERVICE_STOPPED, 60000, &status)) {
                printf("  %s never stopped\n", name.c_str());
                clean = false;
            }
            // The process ids are kept now because the services are uninstalled before the check
            // for surviving hosts.
            hosts.push_back(status.dwProcessId);
        }
        for (const auto &name : names)
            running.push_back(start_command_line(kestrun_line({"uninstall", name})));
        finish_all("uninstall");
        // Taken before the search for leftovers, whose waits of up to 5 s per service would
        // otherwise count as growth.
        double took = now_ms() - begin;
        per_service.push_back(took / count);
        for (size_t i = 0; i < names.size(); ++i) {
            bool left = service_exists(names[i]) || settings_key_exists(names[i]);
            // The host may outlive its service's record for a moment, so it gets 5 s to end before
            // it counts as left behind. An id of 0 names no host and is passed over.
            wait_until([&] { return hosts[i] == 0 || !process_alive(hosts[i]); }, 5000, 20);
            left |= hosts[i] != 0 && process_alive(hosts[i]);
            if (left) {
                printf("  left behind: %s\n", names[i].c_str());
                clean = false;
            }
        }
        printf("  (growth: %d services in %.0f ms, %.1f ms each)\n", count, took, took / count);
    }
    // Index 2 is the round of 32 and index 0 the round of one. If one service takes 400 ms and 32
    // take 9600 ms, that is 300 ms each and a ratio of 0.75.
    double ratio = per_service[2] / per_service[0];
    char text[128];
    snprintf(text, sizeof text, "%.3f (%.1f / %.1f ms)%s", ratio, per_service[2], per_service[0],
             clean ? "" : " not clean");
    add_row("6 growth, per service 32 vs 1", text, "<= 1.5, nothing left", clean && ratio <= 1.5);
}

void idle_figure()
{
    std::string name = "kbench_idle";
    // The 13 s cover the 1 s of settling and the 10 s window, with 2 s to spare, so that the
    // program's end does not fall into the measurement.
    install_kestrun(name, "sleep-exit 13000 0");
    SERVICE_STATUS_PROCESS status;
    // Marks a measurement that did not happen. It cannot be 0, because a host that used no
    // processor time at all would rightly give 0 and meet the goal.
    double cpu_ms = -1;
    if (start_service(name) && poll_for_state(name, SERVICE_RUNNING, 30000, &status)) {
        Sleep(1000); // past the start
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, status.dwProcessId);
        auto cpu = [&] {
            FILETIME created, exited, kernel, user;
            GetProcessTimes(process, &created, &exited, &kernel, &user);
            ULARGE_INTEGER k, u;
            k.LowPart = kernel.dwLowDateTime, k.HighPart = kernel.dwHighDateTime;
            u.LowPart = user.dwLowDateTime, u.HighPart = user.dwHighDateTime;
            // Process times count units of 100 ns, so 50,000 of them are 5 ms. Kernel and user
            // time are added, as a host that mostly waits may spend its time in either.
            return (double)(k.QuadPart + u.QuadPart) / 10000.0;
        };
        if (process != nullptr) {
            double before = cpu();
            Sleep(10000);
            cpu_ms = cpu() - before;
            CloseHandle(process);
        }
        poll_for_state(name, SERVICE_STOPPED, 30000, &status);
    }
    char text[64];
    snprintf(text, sizeof text, "%.2f ms over 10 s", cpu_ms);
    add_row("7 idle cost of the host", text, "< 10 ms", cpu_ms >= 0 && cpu_ms < 10);
    remove_service(name);
}

// The DLLs that a PE file imports, read from its import directory.
std::vector<std::string> imports_of(const std::string &path)
{
    std::string data = read_file(path);
    std::vector<std::string> dlls;
    // The DOS header takes 0x40 bytes, and its last field, at 0x3c, holds the offset of the PE
    // headers. A shorter file, or one that could not be read, gives an empty list.
    if (data.size() < 0x40)
        return dlls;
    auto at = [&](size_t offset) { return data.data() + offset; };
    LONG pe = *(const LONG *)at(0x3c);
    // Read as 64-bit headers: the optional header of a 32-bit image is laid out differently, and
    // the import directory would be looked up in the wrong place.
    auto *headers = (const IMAGE_NT_HEADERS64 *)at((size_t)pe);
    const IMAGE_DATA_DIRECTORY &directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto *sections = IMAGE_FIRST_SECTION(headers);
    // The file is read as bytes, not loaded as an image, so addresses must be turned into file
    // offsets by way of their section. With a section at address 0x5000 whose data begins at
    // 0x3200 in the file, address 0x5040 is at offset 0x3240.
    auto to_offset = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i)
            if (rva >= sections[i].VirtualAddress && rva < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
                return rva - sections[i].VirtualAddress + sections[i].PointerToRawData;
        return 0;
    };
    // The table carries no count; a descriptor whose fields are zero ends it.
    for (auto *entry = (const IMAGE_IMPORT_DESCRIPTOR *)at(to_offset(directory.VirtualAddress)); entry->Name != 0;
         ++entry)
        dlls.push_back(at(to_offset(entry->Name)));
    return dlls;
}

// The size-limited log (64 MiB, two kept) against the least pump on the
// same kind of pipe (the floor wrapper's --pump): 256 MiB in 64 KiB blocks.
// `stamped`: the stamped log (LogTimestamps, no limit) instead, of lines
// of 128 bytes, against the least pump of the same lines; the rate is of
// what the program wrote, without the stamps.
void pump_figure(bool stamped)
{
    const int mib = 256;
    // In memory where the machine has it (Wine's Z: is the Unix root), so
    // that the disk's write-back, which comes and goes, is not measured.
    std::string dir = file_exists("Z:\\dev\\shm") ? std::string("Z:\\dev\\shm") : fresh_dir("bench");
    std::string ours_log = dir + (stamped ? "\\kestrun-bench-stamped.log" : "\\kestrun-bench-pumped.log");
    std::string floor_log = dir + (stamped ? "\\kestrun-bench-floor-lines.log" : "\\kestrun-bench-floor-pump.log");
    std::string ours = stamped ? "kbench_stamped" : "kbench_pump";
    std::string floor = stamped ? "kbench_floor_lines" : "kbench_floor_pump";
    std::string program = "write " + std::to_string(mib) + (stamped ? " 128" : "");
    install_kestrun(ours, program, ours_log);
    if (stamped) {
        DWORD on = 1;
        set_setting_value(ours, "LogTimestamps", REG_DWORD, std::string((const char *)&on, 4));
    } else {
        ULONGLONG max_bytes = 64ull << 20;
        DWORD keep = 2;
        set_setting_value(ours, "LogMaxBytes", REG_QWORD, std::string((const char *)&max_bytes, 8));
        set_setting_value(ours, "LogKeep", REG_DWORD, std::string((const char *)&keep, 4));
    }
    remove_service(floor);
    // The pump's log path comes first, then the service name and the child's line, so both sides
    // run the same program with the same arguments.
    create_service(floor, "\"" + floor_exe() + "\" --pump " + floor_log + " " + floor + " " + child_line(program));
    auto remove_logs = [&] {
        for (const char *suffix : {"", ".1", ".2"})
            DeleteFileA((ours_log + suffix).c_str());
        DeleteFileA(floor_log.c_str());
    };
    auto run = [&](const std::string &name, const std::string &log) {
        SERVICE_STATUS_PROCESS status;
        if (start_service(name) && poll_for_state(name, SERVICE_STOPPED, 300000, &status))
            return seconds_in(tail_of(log));
        // Written as 0.0 because both returns of a lambda with a deduced type must agree, and the
        // other one is a double. The loop below skips the pair on it.
        return 0.0;
    };
    Comparison rates;
    // Odd and even rounds swap which side goes first, so that whatever the first run leaves behind
    // for the second does not always favour the same side.
    for (int i = 0; i < 9; ++i) {
        remove_logs();
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = run(ours, ours_log);
            b = run(floor, floor_log);
        } else {
            b = run(floor, floor_log);
            a = run(ours, ours_log);
        }
        if (a <= 0 || b <= 0)
            continue;
        printf("    (pair %d: %.1f / %.1f MiB/s)\n", i, mib / a, mib / b);
        rates.add(mib / a, mib / b);
        Sleep(300);
    }
    remove_logs();
    if (stamped)
        rates.report("13 stamped log against least pump", "MiB/s", ">= 0.9 x pump", false, 0.9);
    else
        rates.report("12 limited log against least pump", "MiB/s", ">= 0.95 x pump", false, 0.95);
    remove_service(ours);
    remove_service(floor);
}

// A flood through 64 KiB rotations (LogKeep at its default) while four
// readers that share read only poll the live log every millisecond, against
// the same flood while the same readers poll another file that a writer
// holds: both sides pay what the readers cost Wine's server, so the ratio
// is what the readers cost the log itself.
void readers_figure()
{
    const int mib = 32;
    std::string dir = file_exists("Z:\\dev\\shm") ? std::string("Z:\\dev\\shm") : fresh_dir("bench");
    std::string log = dir + "\\kestrun-bench-readers.log";
    std::string other = dir + "\\kestrun-bench-readers-other.log";
    std::string name = "kbench_readers";
    install_kestrun(name, "write " + std::to_string(mib) + " 128", log);
    // 32 MiB through logs of 64 KiB make about 512 rotations, each of them while the readers keep
    // opening the file.
    ULONGLONG max_bytes = 64 * 1024;
    set_setting_value(name, "LogMaxBytes", REG_QWORD, std::string((const char *)&max_bytes, 8));
    auto remove_logs = [&] {
        for (const char *suffix : {"", ".0", ".1", ".2", ".3", ".4", ".5", ".~"})
            DeleteFileA((log + suffix).c_str());
    };
    // Held open for the whole figure, so that the other file, like the live log, has a writer
    // while it is polled. Nothing is written to it.
    HANDLE writer = CreateFileA(other.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    // One flood with four readers on the file `polled`. The time always comes from the service's
    // own log, whichever file the readers poll; 0 means that the run failed.
    auto run = [&](const std::string &polled) {
        std::vector<AsyncProcess> readers;
        for (int i = 0; i < 4; ++i)
            readers.push_back(
                start_command_line(child_line("reread " + quote_word(polled) + " r 600000 1")));
        // Lets the readers get going first, so that the flood meets them from its beginning.
        Sleep(300);
        SERVICE_STATUS_PROCESS status;
        double seconds = 0;
        if (start_service(name) && poll_for_state(name, SERVICE_STOPPED, 300000, &status))
            seconds = seconds_in(tail_of(log));
        for (AsyncProcess &reader : readers) {
            // The readers are ended here and waited for before the next remove_logs: they do not
            // share deletion, so one that still had a log open would keep it from being deleted.
            TerminateProcess(reader.info.hProcess, 0);
            finish(reader, 10000);
        }
        return seconds;
    };
    Comparison rates;
    for (int i = 0; i < 7; ++i) {
        double a = 0, b = 0;
        remove_logs();
        if (i % 2 == 0) {
            a = run(log);
            // Both sides write the same log, so it is cleared between them as well; otherwise the
            // second flood would start on the files of the first.
            remove_logs();
            b = run(other);
        } else {
            b = run(other);
            remove_logs();
            a = run(log);
        }
        if (a <= 0 || b <= 0)
            continue;
        printf("    (pair %d: %.1f / %.1f MiB/s)\n", i, mib / a, mib / b);
        rates.add(mib / a, mib / b);
        Sleep(300);
    }
    remove_logs();
    // The handle goes before the file: it was opened without delete sharing, so the deletion would
    // fail while it is open.
    CloseHandle(writer);
    DeleteFileA(other.c_str());
    rates.report("14 readers on the live log", "MiB/s", ">= 0.9 x elsewhere", false, 0.9);
    remove_service(name);
}

void size_figure()
{
    std::string data = read_file(kestrun_exe());
    std::vector<std::string> dlls = imports_of(kestrun_exe());
    // Starts as false when no import was found, since an empty list means that the file could not
    // be read as expected, not that it needs no DLL.
    bool system_only = !dlls.empty();
    std::string list;
    for (const auto &dll : dlls) {
        list += (list.empty() ? "" : " ") + dll;
        // The import table keeps whatever case the linker wrote, and Windows ignores case in DLL
        // names, so KERNEL32.dll must match too.
        std::string lower = dll;
        for (auto &c : lower)
            c = (char)tolower((unsigned char)c);
        system_only &= lower == "kernel32.dll" || lower == "advapi32.dll" || lower == "msvcrt.dll" ||
                       lower == "user32.dll";
    }
    char text[160];
    snprintf(text, sizeof text, "%zu bytes; %s", data.size(), list.c_str());
    add_row("8 size and imports", text, "<= 102400, system DLLs", data.size() <= 102400 && system_only);
}

// `stop` as the SCM sees it: the stop request to SERVICE_STOPPED, once the
// program has had time to set itself up; 0 when it went wrong.
double timed_stop(const std::string &name)
{
    SERVICE_STATUS_PROCESS status;
    if (!start_service(name) || !poll_for_state(name, SERVICE_RUNNING, 30000, &status))
        return 0;
    Sleep(700);
    // The clock starts before the request is sent and stops when the SCM shows the service
    // stopped. The waits after that only keep this host from overlapping the next run and are not
    // counted.
    double begin = now_ms();
    if (!send_stop(name) || !poll_for_state(name, SERVICE_STOPPED, 30000, &status))
        return 0;
    double took = now_ms() - begin;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    if (process != nullptr) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    Sleep(200);
    return took;
}

// Stop of a program that finishes on Ctrl+C (500 ms of cleanup), ours
// against the floor wrapper sending the same event.
void graceful_stop_figure()
{
    std::string ours = "kbench_graceful", floor = "kbench_floor_graceful";
    install_kestrun(ours, "graceful 0");
    install_floor(floor, "graceful 0");
    Comparison stop;
    for (int i = 0; i < repetitions; ++i) {
        double a = timed_stop(ours);
        double b = timed_stop(floor);
        if (a == 0 || b == 0) {
            printf("  (run %d incomplete)\n", i);
            continue;
        }
        stop.add(a, b);
    }
    stop.report("9 graceful stop (Ctrl+C)", "ms", "<= 1.1 x floor, < 1 s", true, 1.1);
    // The goal has a second, absolute part that report does not know: the ratio may hold while
    // both sides take too long. back() is the row that report has just added, so no other row may
    // come between.
    if (!stop.ours.empty() && median(stop.ours) >= 1000)
        rows.back().holds = false;
    remove_service(ours);
    remove_service(floor);
}

// Stop after the program has run 1,000 helper processes against a stop
// right after it began (a handful of helpers), alternating, three pairs.
void helpers_stop_figure()
{
    std::string dir = fresh_dir("bench");
    std::string busy = "kbench_helpers", quiet = "kbench_nohelpers";
    std::string busy_log = dir + "\\helpers.log";
    install_kestrun(quiet, "helpers 1");
    Comparison stop;
    for (int i = 0; i < 3; ++i) {
        DeleteFileA(busy_log.c_str());
        // Installed anew for each pair, after its log has been deleted, so that a helper count
        // from the previous round cannot end the wait below at once.
        install_kestrun(busy, "helpers 1", busy_log);
        double after_none = timed_stop(quiet);
        double after_many = 0;
        SERVICE_STATUS_PROCESS status;
        if (start_service(busy) && poll_for_state(busy, SERVICE_RUNNING, 30000, &status) &&
            wait_until(
                [&] {
                    std::vector<DWORD> counts = numbers_after(read_file(busy_log), "helpers");
                    // The latest count decides. The log may hold none yet, and back() on an empty
                    // list would be undefined, so that is tested first.
                    return !counts.empty() && counts.back() >= 1000;
                },
                300000, 100)) {
            // Timed here and not through timed_stop, which would start the service itself and stop
            // it after 700 ms, long before the helpers had run.
            double begin = now_ms();
            if (send_stop(busy) && poll_for_state(busy, SERVICE_STOPPED, 30000, &status))
                after_many = now_ms() - begin;
        }
        if (after_none == 0 || after_many == 0) {
            printf("  (run %d incomplete)\n", i);
            continue;
        }
        stop.add(after_many, after_none);
    }
    stop.report("10 stop after 1000 helpers vs 0", "ms", "<= 1.05", true, 1.05);
    remove_service(busy);
    remove_service(quiet);
}

} // namespace

// With figure numbers as arguments, only those figures run.
int main(int argc, char **argv)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    printf("kestrun benchmark: %lu cores, median of alternating runs\n", info.dwNumberOfProcessors);
    printf("  %-34s %-28s %-22s %s\n", "figure", "measured (ours / other)", "goal", "");
    fflush(stdout);
    // Without arguments every figure runs. A word that is not a number becomes 0, which matches no
    // figure.
    auto wanted = [&](std::initializer_list<int> figures) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            for (int figure : figures)
                if (atoi(argv[i]) == figure)
                    return true;
        return false;
    };
    if (wanted({8}))
        size_figure();
    if (wanted({3}))
        status_figure();
    // Figures 1, 4 and 5 come from the same runs, so asking for one of them measures and reports
    // all three.
    if (wanted({1, 4, 5}))
        service_path_figures();
    if (wanted({7}))
        idle_figure();
    if (wanted({2}))
        log_throughput_figure(false);
    if (wanted({11}))
        log_throughput_figure(true);
    if (wanted({6}))
        growth_figure();
    if (wanted({9}))
        graceful_stop_figure();
    if (wanted({10}))
        helpers_stop_figure();
    if (wanted({12}))
        pump_figure(false);
    if (wanted({13}))
        pump_figure(true);
    if (wanted({14}))
        readers_figure();
    int missed = 0;
    for (const auto &row : rows)
        missed += !row.holds;
    printf("%d of %zu goals hold\n", (int)rows.size() - missed, rows.size());
    // The exit code lets a script tell whether every reported goal held. Only figures that ran are
    // counted, so a partial run can succeed on its own.
    return missed == 0 ? 0 : 1;
}
