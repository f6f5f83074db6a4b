// The operator's verbs against Wine's SCM, driving the real kestrun.exe.
#include <gtest/gtest.h>

#include "system/harness.h"

#include <sddl.h>
#include <wincrypt.h>

namespace {

// `found` turns true only when the main configuration query succeeds, so a test should look at it
// before it trusts the zero and empty defaults. `dependencies` has another source, the registry,
// and does not depend on `found`.
struct ServiceConfig {
    bool found = false;
    std::string binary_path, display_name, description, dependencies;
    DWORD start_type = 0, service_type = 0, error_control = 0;
    std::string account;
};

// Gathers one service's record from two places: the SCM for the configuration and the description,
// then the registry for the dependency list. A step that fails leaves its fields at their defaults
// instead of failing the test here.
ServiceConfig read_config(const std::string &name)
{
    ServiceConfig config;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(scm, name.c_str(), SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
        // One buffer serves both queries. The strings that the returned structures point to lie
        // inside it as well, so each is copied into `config` before the buffer is used again.
        std::vector<BYTE> buffer(8192);
        DWORD needed;
        if (QueryServiceConfigA(service, (QUERY_SERVICE_CONFIGA *)buffer.data(), (DWORD)buffer.size(), &needed)) {
            auto *c = (QUERY_SERVICE_CONFIGA *)buffer.data();
            config.found = true;
            config.binary_path = c->lpBinaryPathName ? c->lpBinaryPathName : "";
            config.display_name = c->lpDisplayName ? c->lpDisplayName : "";
            config.start_type = c->dwStartType;
            config.service_type = c->dwServiceType;
            config.error_control = c->dwErrorControl;
            config.account = c->lpServiceStartName ? c->lpServiceStartName : "";
        }
        // This overwrites what `c` pointed to, so every field of the first structure has to be
        // copied by now. A service without a description gives a null pointer, read as "".
        if (QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), (DWORD)buffer.size(), &needed)) {
            auto *d = (SERVICE_DESCRIPTIONA *)buffer.data();
            config.description = d->lpDescription ? d->lpDescription : "";
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    // Wine's QueryServiceConfigA gives no dependencies; its record has them.
    HKEY key;
    std::string record = "System\\CurrentControlSet\\Services\\" + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, record.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char data[256];
        DWORD size = sizeof data, type;
        // `size` comes back as the number of bytes stored, terminators included, and the
        // assignment takes exactly that many. A list holding just Tcpip is therefore 7 bytes: five
        // letters, the NUL that ends the string and the NUL that ends the list.
        if (RegQueryValueExA(key, "DependOnService", nullptr, &type, (LPBYTE)data, &size) == ERROR_SUCCESS)
            config.dependencies.assign(data, size);
        RegCloseKey(key);
    }
    return config;
}

std::string fixture_arg()
{
    return fixture_exe();
}

// Installs with every option given and compares three views of the result: what the verb printed,
// the SCM's record and the settings key. The one text given with -D must arrive both as display
// name and as description.
TEST(SystemInstall, RegistersTheServiceAndItsSettings)
{
    ServiceGuard service(unique_name("krt_inst"));
    std::string dir = fresh_dir(service.name);
    ProcessResult result = kestrun({"install", service.name, "-w", dir, "-l", dir + "\\x.log", "-D",
                                    "Kestrun test service", "-a", "manual", "--", fixture_arg(), "idle"});
    EXPECT_EQ(result.exit_code, 0u);
    std::string command = fixture_exe() + " idle";
    EXPECT_EQ(result.out, "installed service " + service.name + "\n  command: " + command + "\n  workdir: " + dir +
                              "\n  log:     " + dir + "\\x.log\n");
    EXPECT_EQ(result.err, "");
    ServiceConfig config = read_config(service.name);
    ASSERT_TRUE(config.found);
    // Only the path of the executable is quoted here, because this name has no blank; the test of
    // a name with a blank expects quotes around both.
    EXPECT_EQ(config.binary_path, "\"" + kestrun_exe() + "\" run " + service.name);
    EXPECT_EQ(config.start_type, (DWORD)SERVICE_DEMAND_START);
    EXPECT_EQ(config.service_type, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.error_control, (DWORD)SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.display_name, "Kestrun test service");
    EXPECT_EQ(config.description, "Kestrun test service");
    // The length is spelled out because a string built from the bare literal would end at the
    // first NUL and lose the two terminators.
    EXPECT_EQ(config.dependencies, std::string("Tcpip\0\0", 7));
    EXPECT_EQ(settings_value(service.name, "Command"), command);
    EXPECT_EQ(settings_value(service.name, "WorkDir"), dir);
    EXPECT_EQ(settings_value(service.name, "LogFile"), dir + "\\x.log");
}

// The first half leaves out every option: the start type becomes automatic, the display name falls
// back to the service's name, and the other settings read as empty. The second half follows a name
// with a blank from the install through to a run.
TEST(SystemInstall, DefaultsAndANameWithABlank)
{
    ServiceGuard plain(unique_name("krt_dflt"));
    ProcessResult result = kestrun({"install", plain.name, "--", fixture_arg(), "exit", "0"});
    EXPECT_EQ(result.exit_code, 0u);
    ServiceConfig config = read_config(plain.name);
    EXPECT_EQ(config.start_type, (DWORD)SERVICE_AUTO_START);
    EXPECT_EQ(config.display_name, plain.name);
    EXPECT_EQ(config.description, "");
    EXPECT_EQ(settings_value(plain.name, "WorkDir"), "");
    EXPECT_EQ(settings_value(plain.name, "LogFile"), "");

    // A blank in the name reaches `run` whole, so the service finds its settings.
    ServiceGuard blank(unique_name("krt blank"));
    // The exit code 3 is the proof: the host can only report it as the service-specific code if it
    // found the command stored under the whole name.
    result = kestrun({"install", blank.name, "--", fixture_arg(), "exit", "3"});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(read_config(blank.name).binary_path, "\"" + kestrun_exe() + "\" run \"" + blank.name + "\"");
    ASSERT_EQ(kestrun({"start", blank.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(blank.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u); // the child's own code: its settings were found
}

// The key's access list as the registry gives it back: the protected flag,
// then one "<sid>:<mask>:<flags>" for each entry.
std::vector<std::string> settings_key_access(const std::string &name, bool *protected_list)
{
    std::vector<std::string> entries;
    HKEY key;
    std::string path = "SOFTWARE\\Holmvik\\kestrun\\" + name;
    // READ_CONTROL is the right that reading the access list needs. A failure is returned as a
    // single marker entry, so that the caller's comparison of the list fails and shows the cause.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS)
        return {"<no key>"};
    std::vector<BYTE> buffer(4096);
    DWORD size = (DWORD)buffer.size();
    LSTATUS status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return {"<RegGetKeySecurity " + std::to_string(status) + ">"};
    // The caller's flag is written only after the descriptor has been read. On the two earlier
    // returns it keeps the value the caller gave it, so the caller must start it at false.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(buffer.data(), &control, &revision);
    *protected_list = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // A missing or null list would let everyone in, while a list with no entries would let nobody
    // in. The marker keeps the first case from looking like the second. `acl` points into `buffer`
    // and is good only as long as that lives.
    if (!GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) || !present || acl == nullptr)
        return {"<no list>"};
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        if (!GetAce(acl, i, (LPVOID *)&ace))
            break;
        char *sid = nullptr;
        // The text is allocated by the system and has to be released with LocalFree. If the
        // conversion fails, `sid` stays null, the entry shows "?", and freeing null does nothing.
        ConvertSidToStringSidA(&ace->SidStart, &sid);
        char text[160];
        // An entry comes out like "S-1-5-18:type 0:0xf003f:0x2". The type is part of the text
        // because an entry that denies has the same layout as one that allows, and without the
        // type the two would read alike.
        snprintf(text, sizeof text, "%s:type %u:0x%lx:0x%x", sid ? sid : "?", ace->Header.AceType,
                 (unsigned long)ace->Mask, ace->Header.AceFlags);
        entries.push_back(text);
        LocalFree(sid);
    }
    return entries;
}

// The service's own SID, "S-1-5-80-" and SHA-1 of its upper-cased UTF-16
// name as five numbers, worked out here with the system's hash.
std::string service_sid_text(const std::string &name)
{
    std::wstring wide(name.begin(), name.end()); // the test's names are ASCII
    // The hash is taken over the upper-cased name, so names that differ only in case give the same
    // SID.
    CharUpperBuffW(wide.data(), (DWORD)wide.size());
    HCRYPTPROV provider;
    HCRYPTHASH hash;
    // A SHA-1 digest is 20 bytes, which is exactly five DWORDs. Each is later printed as an
    // unsigned decimal number in the machine's own byte order.
    DWORD digest[5];
    DWORD size = sizeof digest;
    // CRYPT_VERIFYCONTEXT asks for no stored key container, so hashing works for an account that
    // has never had one.
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return "<no provider>";
    CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash);
    // The length is in bytes, two for each UTF-16 unit, and leaves out the terminator: a name of
    // 10 characters hashes 20 bytes. Counting the terminator would give a different SID.
    CryptHashData(hash, (const BYTE *)wide.data(), (DWORD)(wide.size() * 2), 0);
    CryptGetHashParam(hash, HP_HASHVAL, (BYTE *)digest, &size, 0);
    CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    std::string text = "S-1-5-80";
    for (DWORD part : digest)
        text += "-" + std::to_string(part);
    return text;
}

// Checks both sides of the guarded key: the exact access list after an install over an existing
// key, and then that start, status and uninstall still work with that list in place.
TEST(SystemInstall, SettingsKeyIsForSystemAdministratorsAndTheServiceOnly)
{
    ServiceGuard service(unique_name("krt_acl"));
    // A key left from before, readable by everyone, is guarded too.
    HKEY leftover;
    // Creating the key before the install makes the verb meet an existing key with the default
    // access. An install that set the list only on keys it creates itself would fail the
    // comparison below.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Holmvik\\kestrun\\" + service.name).c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &leftover, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(leftover);
    std::string log = fresh_dir(service.name) + "\\acl.log";
    // The log is later compared as a whole, so lines left from an earlier run would break the
    // test.
    DeleteFileA(log.c_str());
    ProcessResult result = kestrun({"install", service.name, "-l", log, "--", fixture_arg(), "exit", "4"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;

    // Starts at false because `settings_key_access` leaves it alone when it cannot read the key.
    bool protected_list = false;
    std::vector<std::string> entries = settings_key_access(service.name, &protected_list);
    for (const auto &entry : entries)
        printf("settings key entry %s\n", entry.c_str());
    EXPECT_TRUE(protected_list);
    // The service itself may only read (KEY_READ), so that a lesser account
    // that runs it finds its settings.
    EXPECT_EQ(entries, (std::vector<std::string>{"S-1-5-18:type 0:0xf003f:0x2", "S-1-5-32-544:type 0:0xf003f:0x2",
                                                 service_sid_text(service.name) + ":type 0:0x20019:0x2"}));

    // The host still reads its settings and runs the program.
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 4u);
    // The whole file is compared, so the host may add no lines of its own to the log.
    EXPECT_EQ(read_file(log), "exiting with 4\n");
    result = kestrun({"status", service.name});
    EXPECT_EQ(result.out, service.name + ": stopped (exit 4)\n  command: " + settings_value(service.name, "Command") +
                              "\n");
    EXPECT_EQ(kestrun({"uninstall", service.name}).exit_code, 0u);
    EXPECT_FALSE(settings_key_exists(service.name));
}

// The install runs with `dir` as its current directory, while the service is later launched from
// elsewhere. Every relative path must therefore be stored as an absolute one: the program, the
// work directory and the log.
TEST(SystemInstall, RelativePathsMeanWhatWasTypedWhereInstallRuns)
{
    ServiceGuard service(unique_name("krt_relative"));
    std::string dir = fresh_dir(service.name);
    std::string program = dir + "\\web.exe";
    // A copy of the fixture under a new name gives the install something to find: the word "web"
    // has to gain both the directory and the extension.
    ASSERT_TRUE(CopyFileA(fixture_exe().c_str(), program.c_str(), FALSE));
    CreateDirectoryA((dir + "\\data").c_str(), nullptr);
    std::string log = dir + "\\web.log";
    DeleteFileA(log.c_str());

    // "web" is web.exe in the directory where install runs.
    ProcessResult result = kestrun({"install", service.name, "-w", "data", "-l", "web.log", "--", "web", "args"}, dir);
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    // The expected line quotes the program only where its path needs it, so the test holds
    // whatever directory `fresh_dir` gives.
    std::string command = quote_word(program) + " args";
    EXPECT_EQ(settings_value(service.name, "Command"), command);
    EXPECT_EQ(settings_value(service.name, "WorkDir"), dir + "\\data");
    EXPECT_EQ(settings_value(service.name, "LogFile"), log);
    EXPECT_EQ(result.out, "installed service " + service.name + "\n  command: " + command + "\n  workdir: " + dir +
                              "\\data\n  log:     " + log + "\n");
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u); // it ran, and ended with 0
    // The first line proves that the stored work directory was used at launch, not just recorded.
    // The count is 0 because the fixture does not count its own mode word "args".
    EXPECT_EQ(read_file(log), "cwd=" + dir + "\\data\nargc=0\nstdout line\nstderr line\n");
    result = kestrun({"status", service.name});
    EXPECT_EQ(result.out, service.name + ": stopped (exit 1)\n  command: " + command + "\n");
    EXPECT_EQ(kestrun({"uninstall", service.name}).exit_code, 0u);

    // A bare name that is not here stays as typed, and the system finds it
    // at launch (here in the host's own directory).
    result = kestrun({"install", service.name, "--", "kestrun_fixture.exe", "exit", "5"}, dir);
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(settings_value(service.name, "Command"), "kestrun_fixture.exe exit 5");
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 5u);
}

// Takes one service through its whole life and checks the output and the exit code of each verb on
// the way. The steps depend on each other, so those that later ones build on use ASSERT.
TEST(SystemRoad, InstallStartStatusLogStopUninstall)
{
    ServiceGuard service(unique_name("krt_road"));
    std::string dir = fresh_dir(service.name);
    std::string log = dir + "\\road.log";
    DeleteFileA(log.c_str());
    // Each word tries a different quoting rule: a blank, inner quotes, a tab, an empty word, a
    // trailing backslash without and with a blank in the word, and leading double backslashes. An
    // empty word that was dropped would also change the count.
    std::vector<std::string> words = {"a b", "say \"hi\"", "tab\there", "", "trail\\", "sp ace\\", "\\\\srv\\x"};
    std::vector<std::string> args = {"install", service.name, "-l", log, "--", fixture_arg(), "args-idle"};
    args.insert(args.end(), words.begin(), words.end());
    ProcessResult result = kestrun(args);
    ASSERT_EQ(result.exit_code, 0u) << result.err;

    // The exit code of status tells the state apart: 3 for a stopped service and 0 for a running
    // one. The name and the command are printed in both cases.
    result = kestrun({"status", service.name});
    EXPECT_EQ(result.exit_code, 3u);
    std::string command = settings_value(service.name, "Command");
    EXPECT_EQ(result.out, service.name + ": stopped (exit 0)\n  command: " + command + "\n");

    result = kestrun({"start", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, service.name + " started\n");
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 30000));

    result = kestrun({"status", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, service.name + ": running (exit 0)\n  command: " + command + "\n");

    // The child got exactly the words given after "--".
    std::string expected = "argc=" + std::to_string(words.size()) + "\n";
    for (const auto &word : words) {
        expected += "arg=";
        // The fixture prints the words in hex, so tabs, quotes and line ends cannot be mistaken
        // for the log's own layout: "a b" becomes "arg=612062" and the empty word a bare "arg=".
        // The unsigned type keeps bytes from 0x80 up from being sign-extended into longer numbers.
        for (unsigned char c : word) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", c);
            expected += hex;
        }
        expected += "\n";
    }
    expected += "stdout line\nstderr line\n";
    // Output reaches the log some time after the service is running. The result of the wait is
    // ignored on purpose: if the last line never comes, the comparison below fails and shows what
    // did arrive.
    wait_until([&] { return read_file(log).find("stderr line\n") != std::string::npos; }, 10000);
    std::string text = read_file(log);
    // Without a line end, `find` gives npos, and adding 1 to that wraps to 0, so the comparison
    // would quietly take in the whole text.
    ASSERT_NE(text.find('\n'), std::string::npos);
    // The first line is left out: it names the current directory, which this install did not set
    // with -w.
    EXPECT_EQ(text.substr(text.find('\n') + 1), expected);

    result = kestrun({"stop", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, service.name + " stopped\n");
    printf("stop took %lu ms\n", result.elapsed_ms);

    result = kestrun({"uninstall", service.name});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "removed service " + service.name + "\n");
    EXPECT_FALSE(service_exists(service.name));
    EXPECT_FALSE(settings_key_exists(service.name));
}

// A foreign service (the fixture's) that reports SERVICE_START_PENDING
// for `start_ms`, started and seen starting; `pid` is its process.
void start_slow_service(const std::string &name, const char *start_ms, DWORD *pid)
{
    // The service is created directly, not by the install verb, so the verbs meet a service that
    // kestrun did not set up.
    create_service(name, "\"" + fixture_exe() + "\" slow-service " + name + " " + start_ms);
    ASSERT_TRUE(start_service_retrying(name)) << "error " << GetLastError();
    SERVICE_STATUS_PROCESS status;
    // The process id comes from the same status that showed the pending start, so it belongs to
    // the start the verb is about to interrupt.
    ASSERT_TRUE(wait_for_state(name, SERVICE_START_PENDING, 10000, &status));
    *pid = status.dwProcessId;
}

TEST(SystemRoad, UninstallOfAServiceStillStartingStopsItFirst)
{
    ServiceGuard service(unique_name("krt_slowstart"));
    DWORD pid = 0;
    ASSERT_NO_FATAL_FAILURE(start_slow_service(service.name, "4000", &pid));
    // The start takes 4 s, so this call arrives while the service cannot yet accept a stop. The
    // verb has to sit out the start, stop the service and only then delete it.
    ProcessResult result = kestrun({"uninstall", service.name});
    printf("uninstall of a starting service took %lu ms\n", result.elapsed_ms);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "removed service " + service.name + "\n");
    EXPECT_EQ(result.err, "");
    // It was stopped, not left running without a record: the record is
    // gone and so is its process.
    EXPECT_FALSE(service_exists(service.name));
    // The process may live a little longer than its record, hence the short wait. An id of 0 means
    // that the pending status named no process, and there is then nothing to look for.
    EXPECT_TRUE(wait_until([&] { return pid == 0 || !process_alive(pid); }, 5000));
    EXPECT_LT(result.elapsed_ms, 25000u); // not the removal wait's 30 s
}

TEST(SystemRoad, StopDuringAStartFollowsTheStartThenStopsIt)
{
    // Wine refuses the stop of a starting service with 1052 (Windows with
    // 1061): the stop waits out the start and then asks.
    ServiceGuard service(unique_name("krt_stopstart"));
    DWORD pid = 0;
    ASSERT_NO_FATAL_FAILURE(start_slow_service(service.name, "4000", &pid));
    ProcessResult result = kestrun({"stop", service.name});
    printf("stop of a starting service took %lu ms\n", result.elapsed_ms);
    EXPECT_EQ(result.out, service.name + " stopped\n") << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0u);
    SERVICE_STATUS_PROCESS status{};
    ASSERT_TRUE(query_service(service.name, &status));
    // The state is read once, without waiting: when the verb says "stopped", the SCM must already
    // agree.
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(wait_until([&] { return pid == 0 || !process_alive(pid); }, 5000));
}

// A start that outlasts the start wait but keeps within its wait hint is
// moving: "removed" must not come while the service goes on to run with
// nobody left to stop it.
TEST(SystemRoad, UninstallDuringAStartLongerThanThirtySecondsLeavesNothingRunning)
{
    ServiceGuard service(unique_name("krt_slowerstart"));
    DWORD pid = 0;
    // 40 s is longer than the 30 s start wait, so the verb has to decide what to do while the
    // start is still moving.
    ASSERT_NO_FATAL_FAILURE(start_slow_service(service.name, "40000", &pid));
    ProcessResult result = kestrun({"uninstall", service.name});
    printf("uninstall during a 40 s start took %lu ms\n", result.elapsed_ms);
    // Either outcome is accepted as long as it is honest. "removed" must come with exit code 0, no
    // record and no process; any other output must come with a failing exit code.
    if (result.out == "removed service " + service.name + "\n") {
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_FALSE(service_exists(service.name));
        EXPECT_TRUE(wait_until([&] { return pid == 0 || !process_alive(pid); }, 5000))
            << "the service's process still runs after \"removed\"";
    } else {
        EXPECT_NE(result.exit_code, 0u) << result.out;
    }
}

// A foreign service may report a start with a wait hint of weeks and never
// raise its checkpoint: the verb must still come back, the start taken as
// halted after a minute. Such a service cannot be stopped while it starts:
// it is marked for deletion and removed once its process ends, and the
// verb says "removed" as for any halted stop.
TEST(SystemRoad, UninstallDuringAStartWithAHugeWaitHintComesBackInTime)
{
    ServiceGuard service(unique_name("krt_hugehint"));
    DWORD pid = 0;
    // 2000000000 ms is about 23 days, so this start does not end while the test runs.
    ASSERT_NO_FATAL_FAILURE(start_slow_service(service.name, "2000000000", &pid));
    // The verb's own waits are a minute and 30 s; the fault is a wait of
    // weeks. Five minutes is a bound that only such a wait crosses, however
    // loaded the machine.
    const DWORD bound_ms = 300000;
    // The time allowed for the run is a minute longer than the bound, so a verb that is somewhat
    // late still returns and is reported with its real time and output.
    ProcessResult result = run_command_line(kestrun_line({"uninstall", service.name}), bound_ms + 60000);
    printf("uninstall during a start with a hint of 23 days took %lu ms, exit %lu\n", result.elapsed_ms,
           (unsigned long)result.exit_code);
    // Noted before the kill, which would change the answer. There is no ASSERT between the verb
    // and the kill, so a failed check cannot leave the process in its 23-day start.
    bool alive = pid != 0 && process_alive(pid);
    if (pid != 0)
        kill_process(pid, 1);
    EXPECT_LT(result.elapsed_ms, bound_ms) << "exit " << result.exit_code << ", out: " << result.out;
    EXPECT_EQ(result.out, "removed service " + service.name + "\n") << result.err;
    EXPECT_EQ(result.exit_code, 0u);
    printf("its process was %s when uninstall returned\n", alive ? "still running" : "gone");
}

// An unknown name fails the same way for all four verbs, at opening the service. Status gives 1
// here too, which keeps "no such service" apart from its 3 for a stopped one.
TEST(SystemUnknown, EveryVerbOnAnUnknownNameReportsOpenService)
{
    std::string name = unique_name("krt_nobody");
    for (const char *verb : {"uninstall", "start", "stop", "status"}) {
        ProcessResult result = kestrun({verb, name});
        EXPECT_EQ(result.exit_code, 1u) << verb;
        EXPECT_EQ(result.out, "") << verb;
        // `rfind` from position 0 compared with 0 means "begins with". Only the call and the error
        // number are fixed; the text after them is the system's and can depend on its language.
        EXPECT_EQ(result.err.rfind("OpenService: (1060) ", 0), 0u) << verb << ": " << result.err;
    }
}

TEST(SystemReinstall, ExistingNameIsRefusedAndKeepsItsSettings)
{
    ServiceGuard service(unique_name("krt_twice"));
    ASSERT_EQ(kestrun({"install", service.name, "--", fixture_arg(), "exit", "1"}).exit_code, 0u);
    // Both the work directory and the command differ from the first install, so a refused install
    // that had written either of them would be noticed.
    ProcessResult result = kestrun({"install", service.name, "-w", "C:\\", "--", fixture_arg(), "exit", "2"});
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err.rfind("CreateService: (1073) ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(settings_value(service.name, "Command"), fixture_exe() + " exit 1");
    EXPECT_EQ(settings_value(service.name, "WorkDir"), "");
}

// Deleting a running service only marks it, and its name stays taken until it has stopped and its
// handles are closed. An install in that time has to wait for the name instead of failing.
TEST(SystemReinstall, InstallWaitsWhileTheOldServiceIsMarkedForDeletion)
{
    ServiceGuard service(unique_name("krt_marked"));
    ASSERT_EQ(kestrun({"install", service.name, "--", fixture_arg(), "idle"}).exit_code, 0u);
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 30000));
    {
        // The handles must be closed within this block: an open one would keep the marked record
        // alive, and the install would wait for this very test.
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE old = OpenServiceA(scm, service.name.c_str(), DELETE);
        ASSERT_TRUE(DeleteService(old));
        CloseServiceHandle(old);
        CloseServiceHandle(scm);
    }
    // Started in the background because the install cannot finish until the stop below is sent
    // from here.
    AsyncProcess install =
        start_command_line(kestrun_line({"install", service.name, "--", fixture_arg(), "exit", "4"}));
    // Gives the install time to meet the marked service. It also sets the bound checked below: an
    // install that took no more than 1500 ms cannot have waited for the stop.
    Sleep(1500);
    ASSERT_TRUE(send_stop(service.name)); // the old one goes after the host's stop
    ProcessResult result = finish(install);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out.rfind("installed service " + service.name + "\n", 0), 0u);
    printf("install waited %lu ms\n", result.elapsed_ms);
    EXPECT_GT(result.elapsed_ms, 1500u);
    // The old command was "idle". The new one must still be there after the old host has gone, and
    // the start below shows that the new service really runs it.
    EXPECT_EQ(settings_value(service.name, "Command"), fixture_exe() + " exit 4");
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 4u);
}

} // namespace
