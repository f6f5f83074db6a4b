// A Node.js server wrapped as a service, as an operator would: Node.js
// for Windows (fetched by tests/fetch_node.sh into the build tree), a
// script of its own (fixture/node_server.js) that serves HTTP on a free
// loopback port, its output in the log, and a stop that reaches its
// SIGINT handler as Ctrl+C.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "system/harness.h"

#include <cstdlib>
#include <cstring>

namespace {

// Well short of the 20 s stop wait, which is what a server that never got
// its Ctrl+C takes; a stop of this one takes well under a second.
const DWORD graceful_stop_bound_ms = 15000;

std::string node_exe()
{
    return build_dir() + "\\node\\node.exe";
}

// Node.js 18 refuses to start on what Wine says it is (Windows 7) unless
// NODE_SKIP_PLATFORM_CHECK is set: the service's environment sets it, as
// an operator would, with reg.
ProcessResult set_node_environment(const std::string &name)
{
    return run_command_line("reg add HKLM\\SOFTWARE\\Holmvik\\kestrun\\" + name +
                            " /v Environment /t REG_MULTI_SZ /d NODE_SKIP_PLATFORM_CHECK=1 /f");
}

// The numbers that follow `label` in the log, once `count` of them are there.
bool wait_for_numbers(const std::string &log, const std::string &label, size_t count, std::vector<DWORD> *numbers)
{
    return wait_until(
        [&] {
            *numbers = numbers_after(read_file(log), label);
            return numbers->size() >= count;
        },
        30000);
}

// An HTTP GET of `path` to 127.0.0.1:`port`; the whole answer, or "" when
// the connection fails.
std::string http_get(DWORD port, const std::string &path)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return "";
    std::string answer;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD timeout_ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout_ms, sizeof timeout_ms);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != INVALID_SOCKET && connect(s, (sockaddr *)&to, sizeof to) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(s, request.data(), (int)request.size(), 0);
        char buffer[4096];
        int got;
        while ((got = recv(s, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, got);
    }
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return answer;
}

// Whether the host said it could not send the Ctrl+C: Wine started the
// program without a console (its console host failed under load).
bool ctrl_c_not_sent(const std::string &name)
{
    for (const std::string &warning : events_of(name, "warn"))
        if (warning.find("AttachConsole") != std::string::npos)
            return true;
    return false;
}

// The host's own measure of each stop that ended the program as asked:
// its informational event of the name and the milliseconds.
std::vector<DWORD> stops_as_asked(const std::string &name)
{
    std::vector<DWORD> took;
    for (const std::string &event : events_of(name, "trace")) {
        std::string rest = event.substr(name.size());
        if (rest.size() > 3 && rest.rfind(" | ", 0) == 0 &&
            rest.find_first_not_of("0123456789", 3) == std::string::npos)
            took.push_back((DWORD)strtoul(rest.c_str() + 3, nullptr, 10));
    }
    return took;
}

// The server's process, by the pid it logged at its start, and its port.
struct Server {
    HANDLE process = nullptr;
    DWORD pid = 0, port = 0;
};

// Starts the service and waits until the `nth` server since install
// listens; says how long that took.
void start_server(const std::string &name, const std::string &log, size_t nth, Server *server)
{
    DWORD begin = GetTickCount();
    ProcessResult started = kestrun({"start", name});
    ASSERT_EQ(started.exit_code, 0u) << started.err;
    EXPECT_EQ(started.out, name + " started\n");
    ASSERT_TRUE(wait_for_state(name, SERVICE_RUNNING, 30000));
    std::vector<DWORD> pids, ports;
    ASSERT_TRUE(wait_for_numbers(log, "port", nth, &ports)) << read_file(log);
    printf("start %zu: listening %lu ms after the start\n", nth, GetTickCount() - begin);
    ASSERT_TRUE(wait_for_numbers(log, "pid", nth, &pids)) << read_file(log);
    server->pid = pids[nth - 1];
    server->port = ports[nth - 1];
    server->process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server->pid);
    ASSERT_NE(server->process, nullptr) << "no process " << server->pid << ": " << read_file(log);
}

// The server ended by its own SIGINT handler, with 0, and the log has
// its last line.
void expect_ended_cleanly(const Server &server, const std::string &log, size_t nth)
{
    EXPECT_EQ(WaitForSingleObject(server.process, 10000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(server.process, &code);
    // (Without a handler Wine ends it with 0 too, Windows with 0xC000013A:
    // its last line is what tells.)
    EXPECT_EQ(code, 0u);
    CloseHandle(server.process);
    std::string text = read_file(log);
    std::vector<DWORD> handled = numbers_after(text, "SIGINT in");
    EXPECT_EQ(handled.size(), nth) << text;
    EXPECT_EQ(handled.empty() ? 0 : handled.back(), server.pid) << text;
    EXPECT_EQ(text.size() >= 16 ? text.substr(text.size() - 16) : text, "closed, exiting\n") << text;
}

TEST(SystemNode, ServerLogsAnswersAndEndsCleanlyOnStopAndUninstall)
{
    // Without Node.js there is nothing to test, and that must not pass: a
    // machine that cannot fetch it may skip only when told to.
    if (!file_exists(node_exe())) {
        const char *skip = getenv("KESTRUN_SKIP_NODE"), *ci = getenv("CI");
        if (skip != nullptr && strcmp(skip, "1") == 0 && (ci == nullptr || strcmp(ci, "true") != 0))
            GTEST_SKIP() << "no " << node_exe() << ", and KESTRUN_SKIP_NODE=1";
        FAIL() << "no " << node_exe() << ": tests/fetch_node.sh fetches it with npm (scripts/setup.sh installs npm); "
               << "KESTRUN_SKIP_NODE=1 skips this test outside CI";
    }
    ServiceGuard service(unique_name("krt_node"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\server.log";
    DeleteFileA(log.c_str());
    ASSERT_TRUE(CopyFileA((build_dir() + "\\node_server.js").c_str(), (dir + "\\server.js").c_str(), FALSE));
    ProcessResult installed = kestrun({"install", service.name, "-w", dir, "-l", log, "--", node_exe(), "server.js"});
    ASSERT_EQ(installed.exit_code, 0u) << installed.err;
    ProcessResult environment = set_node_environment(service.name);
    ASSERT_EQ(environment.exit_code, 0u) << environment.out << environment.err;

    Server server;
    ASSERT_NO_FATAL_FAILURE(start_server(service.name, log, 1, &server));
    std::string text = read_file(log);
    EXPECT_NE(text.find("node v18."), std::string::npos) << text;
    EXPECT_NE(text.find("NODE_SKIP_PLATFORM_CHECK=1\n"), std::string::npos) << text;
    ProcessResult status = kestrun({"status", service.name});
    EXPECT_EQ(status.exit_code, 0u);
    EXPECT_EQ(status.out.rfind(service.name + ": running (exit 0)\n", 0), 0u) << status.out;

    // Loopback networking works under Wine: the server answers, and says so.
    DWORD begin = GetTickCount();
    std::string answer = http_get(server.port, "/from-the-test");
    printf("the request on port %lu took %lu ms\n", server.port, GetTickCount() - begin);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nhello from node v18."), std::string::npos) << answer;
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("request GET /from-the-test\n") != std::string::npos; },
                           10000))
        << read_file(log);

    ProcessResult stopped = kestrun({"stop", service.name});
    printf("stop took %lu ms\n", stopped.elapsed_ms);
    bool retried = stopped.elapsed_ms >= graceful_stop_bound_ms && ctrl_c_not_sent(service.name);
    if (retried) {
        // No Ctrl+C could reach a program that Wine left without a console:
        // once more, counted.
        note_wine_retry("a Node.js server that Wine started without a console");
        CloseHandle(server.process);
        ASSERT_NO_FATAL_FAILURE(start_server(service.name, log, 2, &server));
        stopped = kestrun({"stop", service.name});
        printf("stop took %lu ms\n", stopped.elapsed_ms);
    }
    EXPECT_EQ(stopped.exit_code, 0u);
    EXPECT_EQ(stopped.out, service.name + " stopped\n") << stopped.err;
    EXPECT_LT(stopped.elapsed_ms, graceful_stop_bound_ms) << "the server never got the Ctrl+C: " << read_file(log);
    SERVICE_STATUS_PROCESS after{};
    ASSERT_TRUE(query_service(service.name, &after));
    EXPECT_EQ(after.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_EQ(after.dwWin32ExitCode, 0u);
    EXPECT_EQ(after.dwServiceSpecificExitCode, 0u);
    size_t starts = numbers_after(read_file(log), "pid").size();
    expect_ended_cleanly(server, log, starts);
    // Neither a program that ended by itself (an error) nor a tree ended
    // after the stop wait (a warning).
    EXPECT_TRUE(events_of(service.name, "err").empty()) << read_file(eventlog_path());
    if (!retried) {
        EXPECT_TRUE(events_of(service.name, "warn").empty()) << read_file(eventlog_path());
    }
    std::vector<DWORD> as_asked;
    EXPECT_TRUE(wait_until([&] { return (as_asked = stops_as_asked(service.name)).size() == 1; }, 10000))
        << read_file(eventlog_path());
    if (!as_asked.empty())
        printf("the host stopped the server in %lu ms\n", as_asked.back());

    // Uninstall of a running server stops it the same way, and leaves
    // nothing of it.
    ASSERT_NO_FATAL_FAILURE(start_server(service.name, log, starts + 1, &server));
    SERVICE_STATUS_PROCESS running{};
    ASSERT_TRUE(query_service(service.name, &running));
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    ProcessResult removed = kestrun({"uninstall", service.name});
    printf("uninstall took %lu ms\n", removed.elapsed_ms);
    EXPECT_EQ(removed.exit_code, 0u);
    EXPECT_EQ(removed.out, "removed service " + service.name + "\n") << removed.err;
    EXPECT_LT(removed.elapsed_ms, graceful_stop_bound_ms);
    EXPECT_FALSE(service_exists(service.name));
    EXPECT_FALSE(settings_key_exists(service.name));
    expect_ended_cleanly(server, log, starts + 1);
    EXPECT_TRUE(wait_until([&] { return (as_asked = stops_as_asked(service.name)).size() == 2; }, 10000))
        << read_file(eventlog_path());
    if (as_asked.size() == 2)
        printf("the host stopped the server in %lu ms\n", as_asked.back());
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
    CloseHandle(host);
}

} // namespace
