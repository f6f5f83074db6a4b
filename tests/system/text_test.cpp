// Text beyond ASCII, and the words that the SCM or the command line would
// change, end to end; and what the built exe says of itself.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// Two lowercase hex digits for each byte, so "✓" (three bytes in UTF-8) gives "e29c93". This keeps
// the comparison in plain ASCII.
std::string utf8_hex(const std::string &text)
{
    std::string hex;
    char two[3];
    // Must be unsigned: a signed char of 0x80 or more would be widened to ffffffe2 and the like,
    // and the buffer of three would keep only "ff".
    for (unsigned char c : text) {
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// label is plain ASCII and names the case in failures and in its base directory. program, work_dir
// and log are names inside dir, and args follow the program's first argument.
struct TextCase {
    std::string label, name, dir, program, work_dir, log;
    std::vector<std::string> args;
};

TEST(SystemText, NamesPathsAndArgumentsBeyondAsciiArriveWhole)
{
    // Besides their letters, the arguments hold spaces, a quote and trailing backslashes, so the
    // quoting of the command line is tested along with the encoding.
    const std::vector<TextCase> cases = {
        {"CJK", "krt_服务", "程序", "应用.exe", "工作", "日志.log", {"参数", "表 ソフト", "C:\\ソフト\\"}},
        {"Cyrillic", "krt_служба", "программа", "прог.exe", "работа", "журнал.log", {"аргумент", "два слова"}},
        {"symbol", "krt_✓ ok", "dir ✓", "ok✓.exe", "wd ✓", "log ✓.log", {"✓", "q✓\"z", "Ω\\"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ServiceGuard service(unique_name(c.name));
        std::string base = fresh_dir(c.label + "_" + std::to_string(GetCurrentProcessId()));
        std::string dir = base + "\\" + c.dir;
        // CreateDirectoryA makes one level at a time, so dir must come before work_dir. The result
        // is not checked, as the directory may exist already; a real failure shows in the copy
        // below.
        CreateDirectoryA(dir.c_str(), nullptr);
        std::string program = dir + "\\" + c.program;
        ASSERT_TRUE(CopyFileA(fixture_exe().c_str(), program.c_str(), FALSE)) << GetLastError();
        std::string work_dir = dir + "\\" + c.work_dir;
        CreateDirectoryA(work_dir.c_str(), nullptr);
        std::string log = dir + "\\" + c.log;
        DeleteFileA(log.c_str());

        std::vector<std::string> args = {"install", service.name, "-w", work_dir, "-l", log, "--", program,
                                         "wide-idle"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult result = kestrun(args);
        ASSERT_EQ(result.exit_code, 0u) << result.err;
        // 18 is the length of "installed service ", and the 1 is for the newline. Only this first
        // line is compared; anything the tool prints after it is left open.
        EXPECT_EQ(result.out.substr(0, 18 + service.name.size() + 1), "installed service " + service.name + "\n");
        EXPECT_EQ(settings_value(service.name, "WorkDir"), work_dir);
        EXPECT_EQ(settings_value(service.name, "LogFile"), log);

        ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
        ASSERT_TRUE(wait_for_state(service.name, SERVICE_RUNNING, 30000));
        // The program's own view, from the system's UTF-16 text.
        std::string expected = "cwd=" + utf8_hex(work_dir) + "\nprogram=" + utf8_hex(program) +
                               "\narg=" + utf8_hex("wide-idle") + "\n";
        for (const auto &arg : c.args)
            expected += "arg=" + utf8_hex(arg) + "\n";
        // The log may be read half written, so this waits for the full length first. The exact
        // comparison below then also catches extra bytes.
        EXPECT_TRUE(wait_until([&] { return read_file(log).size() >= expected.size(); }, 15000));
        EXPECT_EQ(read_file(log), expected);

        result = kestrun({"status", service.name});
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.out, service.name + ": running (exit 0)\n  command: " +
                                  settings_value(service.name, "Command") + "\n");
        // The line above compares the output with the stored command, and both could be damaged
        // alike. This one looks for the argument as the test typed it, which works because the
        // first argument in each case needs no quoting.
        EXPECT_NE(result.out.find(c.args[0]), std::string::npos);
        result = kestrun({"stop", service.name});
        EXPECT_EQ(result.out, service.name + " stopped\n");
        result = kestrun({"uninstall", service.name});
        EXPECT_EQ(result.out, "removed service " + service.name + "\n");
        EXPECT_FALSE(service_exists(service.name));
        EXPECT_FALSE(settings_key_exists(service.name));
    }
}

TEST(SystemText, PercentSignsAndEmptyProgramWords)
{
    // The SCM would expand %OS% in the binary path and start `run` with
    // another name: refused before anything exists.
    std::string name = unique_name("krt_pct%OS%x");
    ServiceGuard guard(name);
    ProcessResult result = kestrun({"install", name, "--", fixture_exe(), "exit", "3"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "install: service name holds a percent sign\n");
    EXPECT_FALSE(service_exists(name));
    EXPECT_FALSE(settings_key_exists(name));

    // Empty words before the program add nothing; a percent sign in an
    // argument is the program's business and reaches it as typed.
    ServiceGuard service(unique_name("krt_empty_words"));
    // Position decides: the two empty words before the program are dropped, while the one after 3
    // is a real argument and must survive as "" in the stored command.
    result = kestrun({"install", service.name, "--", "", "", fixture_exe(), "exit", "3", "", "100%"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(settings_value(service.name, "Command"), quote_word(fixture_exe()) + " exit 3 \"\" 100%");
    ASSERT_EQ(kestrun({"start", service.name}).exit_code, 0u);
    SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(wait_for_state(service.name, SERVICE_STOPPED, 30000, &status));
    // The program still exits with 3, so the words around it did not shift its arguments.
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
}

std::string version_string(const std::vector<BYTE> &info, const char *name)
{
    char path[128];
    snprintf(path, sizeof path, "\\StringFileInfo\\040904b0\\%s", name);
    char *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), path, (LPVOID *)&value, &length) || value == nullptr)
        return "<none>";
    return value;
}

TEST(SystemText, TheExeCarriesItsManifestAndVersion)
{
    std::string exe = kestrun_exe();
    // Mapped as data only: the resources can be read without running any of the exe's code.
    HMODULE module = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    // Resource type 24 is RT_MANIFEST, and id 1 is the manifest that Windows applies to an exe's
    // process.
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(found, nullptr);
    // The resource has no terminating NUL, so its size is passed along. The copy must be made
    // before FreeLibrary unmaps the bytes.
    std::string manifest((const char *)LockResource(LoadResource(module, found)), SizeofResource(module, found));
    FreeLibrary(module);
    // This setting makes the A functions take and return UTF-8 in the tool's process.
    EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
                            "</activeCodePage>"),
              std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    // The supportedOS ids of Windows 7, 8, 8.1 and 10, in that order.
    for (const char *os : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                           "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
        EXPECT_NE(manifest.find(os), std::string::npos) << os;

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, size, info.data()));
    EXPECT_EQ(version_string(info, "ProductName"), "kestrun");
    EXPECT_EQ(version_string(info, "CompanyName"), "Holmvik");
    EXPECT_EQ(version_string(info, "OriginalFilename"), "kestrun.exe");
    EXPECT_EQ(version_string(info, "FileDescription"), "kestrun: run a program as a Windows service");
    EXPECT_EQ(version_string(info, "FileVersion"), KESTRUN_VERSION);
    EXPECT_EQ(version_string(info, "ProductVersion"), KESTRUN_VERSION);
    // The version is stored twice, as text and as numbers, and the two can drift apart; so the
    // numbers are checked as well.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (LPVOID *)&fixed, &length));
    char numbers[64];
    // Each DWORD packs two parts: 0x00010002 and 0x00030000 print as "1.2.3". The fourth part, the
    // low word of dwFileVersionLS, is not compared.
    snprintf(numbers, sizeof numbers, "%u.%u.%u", (unsigned)HIWORD(fixed->dwFileVersionMS),
             (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(std::string(numbers), KESTRUN_VERSION);

    // Small (64 KiB at most), and built on the system's DLLs alone (the PE
    // imports are read by the benchmark's size figure too).
    EXPECT_LE(read_file(exe).size(), 65536u);
}

} // namespace
