/*
 * Drives the install command from its argument words to its exit code and checks what it did to a
 * simulated Windows. Each scenario builds a FakePlatform, scripts failures or a starting state on
 * it, and passes words through the install() helper to install_service. The fake records the calls
 * with their arguments and holds the resulting registry values, service data, output and error
 * text, which the checks then read. The exit codes form a contract: 0 for success, 2 for words
 * that are refused, and 1 for a failed platform call or an unusable path of the tool itself. The
 * platform object must exist before install() runs, and a fresh one per scenario keeps counts and
 * registry contents from leaking into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "fake/fake_platform.h"
#include "settings/settings.h"

namespace {

// Index of the service "svc" in the fake's registry and key_security maps. Tests that use another
// service name build their own key with the same prefix.
const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

// Takes the words by value because the strings must be changed and must own the bytes that argv
// points to until install_service returns.
int install(std::vector<std::string> words)
{
    // The two leading words go in before any pointer is taken: an insertion moves the strings,
    // which would leave earlier data() pointers dangling.
    words.insert(words.begin(), {"kestrun", "install"});
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    // As in a real main, argv ends with a null pointer that argc does not count, so {"svc", "--",
    // "p"} gives argc 5 and argv[5] null.
    argv.push_back(nullptr);
    return install_service((int)words.size(), argv.data());
}

TEST(Install, RegistersTheServiceWithEveryArgumentAndWritesTheSettings)
{
    FakePlatform platform;
    ASSERT_EQ(install({"svc", "-w", "C:\\work", "-l", "C:\\p.log", "-D", "My service", "-a", "manual", "--",
                       "C:\\Program Files\\p.exe", "a b", "c"}),
              0);
    EXPECT_EQ(platform.args_of("GetModuleFileNameA"), "NULL,260");
    EXPECT_EQ(platform.args_of("OpenSCManagerA"), "NULL,NULL,0x2");
    // The start type 3 comes from "-a manual"; without that option it is 2, as the next test
    // shows. The fake puts plain quotes around string arguments, so the outermost pair here is its
    // own and the inner pair around the tool's path belongs to the binary path.
    EXPECT_EQ(platform.args_of("CreateServiceA"),
              "scm,\"svc\",\"My service\",0xf01ff,0x10,3,1,\"\"C:\\tools\\kestrun.exe\" run svc\",NULL,NULL,"
              "Tcpip\\0\\0,NULL,NULL");
    // The dependency list is a sequence of strings closed by an extra null: 5 letters and 2 nulls
    // make 7 bytes. The explicit length is needed because a plain literal would be cut at the
    // first null.
    EXPECT_EQ(platform.created_service.dependencies, std::string("Tcpip\0\0", 7));
    EXPECT_EQ(platform.description, "My service");
    // The failure count starts over after 86400 seconds, one day without a failure.
    EXPECT_EQ(platform.failure_actions.dwResetPeriod, 86400u);
    EXPECT_EQ(platform.failure_actions.lpRebootMsg, nullptr);
    EXPECT_EQ(platform.failure_actions.lpCommand, nullptr);
    // Asserted rather than expected, since the loop below indexes three entries and must not run
    // on a shorter list.
    ASSERT_EQ(platform.failure_action_list.size(), 3u);
    // Milliseconds before the first, second and later restarts: two quick attempts, then one a
    // minute.
    const DWORD delays[] = {5000, 5000, 60000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(platform.failure_action_list[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(platform.failure_action_list[i].Delay, delays[i]);
    }
    // The key is guarded before any value goes into it.
    EXPECT_EQ(platform.names_among({"GetModuleFileNameA", "OpenSCManagerA", "CreateServiceA",
                                    "ChangeServiceConfig2A", "CloseServiceHandle", "RegSetKeySecurity",
                                    "RegSetValueExA"}),
              (std::vector<std::string>{"GetModuleFileNameA", "OpenSCManagerA", "CreateServiceA",
                                        "ChangeServiceConfig2A", "ChangeServiceConfig2A", "ChangeServiceConfig2A",
                                        "ChangeServiceConfig2A", "ChangeServiceConfig2A", "CloseServiceHandle",
                                        "CloseServiceHandle", "RegSetKeySecurity", "RegSetValueExA", "RegSetValueExA",
                                        "RegSetValueExA",
                                        // then the event source, once the settings are stored
                                        "RegSetValueExA", "RegSetValueExA"}));
    // The second argument of args_of is the zero-based index among calls of that name, so 3 is the
    // write after the three settings. The size counts the closing null: the path has 20
    // characters, giving 21.
    EXPECT_EQ(platform.args_of("RegSetValueExA", 3), "key:kestrun,\"EventMessageFile\",0,2,\"C:\\tools\\kestrun.exe\",21");
    // The value is a four-byte number printed as text: the low byte 7 appears as "\a" and the zero
    // bytes after it end the text. 7 is the sum of the error (1), warning (2) and information (4)
    // event types.
    EXPECT_EQ(platform.args_of("RegSetValueExA", 4), "key:kestrun,\"TypesSupported\",0,4,\"\a\",4");
    // Cut to 70 characters, exactly the length of the expected prefix, so that only the root and
    // the key path are compared.
    EXPECT_EQ(platform.args_of("RegCreateKeyExA", 4).substr(0, 70),
              "HKLM,\"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrun\",");
    EXPECT_EQ(platform.key_security[key].entries.size(), 3u); // SYSTEM, Administrators, the service
    // With a description given, its call (level 1) comes first and the failure actions (level 2)
    // follow; without one, the later levels move up an index.
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 0), "service,1");
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 1), "service,2");
    EXPECT_EQ(platform.args_of("CloseServiceHandle", 0), "service");
    EXPECT_EQ(platform.args_of("CloseServiceHandle", 1), "scm");
    // Only words with blanks are quoted. The size covers 24 characters for the quoted program, 6
    // for the blank and "a b" in quotes, 2 for the blank and c, and the null: 33.
    EXPECT_EQ(platform.args_of("RegSetValueExA", 0), "key:svc,\"Command\",0,1,\"\"C:\\Program Files\\p.exe\" \"a b\" c\",33");
    EXPECT_EQ(platform.args_of("RegSetValueExA", 1), "key:svc,\"WorkDir\",0,1,\"C:\\work\",8");
    EXPECT_EQ(platform.args_of("RegSetValueExA", 2), "key:svc,\"LogFile\",0,1,\"C:\\p.log\",9");
    EXPECT_EQ(platform.out, "installed service svc\n  command: \"C:\\Program Files\\p.exe\" \"a b\" c\n"
                            "  workdir: C:\\work\n  log:     C:\\p.log\n");
    EXPECT_EQ(platform.err, "");
    // No service, manager or registry handle may stay open after an install.
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, DefaultsAutoStartNameAsDisplayNameAndEmptySettings)
{
    FakePlatform platform;
    ASSERT_EQ(install({"svc", "--", "p"}), 0);
    EXPECT_EQ(platform.args_of("CreateServiceA"),
              "scm,\"svc\",\"svc\",0xf01ff,0x10,2,1,\"\"C:\\tools\\kestrun.exe\" run svc\",NULL,NULL,"
              "Tcpip\\0\\0,NULL,NULL");
    // The failure actions, their flag, the SID type and the preshutdown
    // timeout, no description.
    EXPECT_EQ(platform.count("ChangeServiceConfig2A"), 4);
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 0), "service,2");
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 1), "service,4");
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 2), "service,5");
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 3), "service,7");
    // A program that ends, whatever its code, counts as a failure.
    EXPECT_EQ(platform.failure_actions_flag, TRUE);
    // The service's own SID in the token of whatever account runs it.
    EXPECT_EQ(platform.sid_type, (long)SERVICE_SID_TYPE_UNRESTRICTED);
    // A reboot waits for the whole stop: 20 s, the tree's 3 s, the log's 2 s, and 5 s more.
    EXPECT_EQ(platform.preshutdown_timeout, 30000);
    // An option left out is still written, as an empty string of one byte. The length argument
    // matters: std::string("\0") would be empty and would not match the stored null.
    EXPECT_EQ(platform.registry[key]["WorkDir"], std::string("\0", 1));
    EXPECT_EQ(platform.registry[key]["LogFile"], std::string("\0", 1));
    EXPECT_EQ(platform.out, "installed service svc\n  command: p\n  workdir: \n  log:     \n");
}

// Presence is decided by the option, not by its text: an empty -D still replaces the service name
// as display name and still causes the description call.
TEST(Install, EmptyDescriptionCountsAsPresent)
{
    FakePlatform platform;
    ASSERT_EQ(install({"svc", "-D", "", "--", "p"}), 0);
    EXPECT_EQ(platform.args_of("CreateServiceA").substr(0, 15), "scm,\"svc\",\"\",0x");
    EXPECT_EQ(platform.args_of("ChangeServiceConfig2A", 0), "service,1");
    EXPECT_EQ(platform.description, "");
}

// The binary path is a command line, so an unquoted "my svc" would be split into two words when
// the service starts. A tab separates words just as a space does.
TEST(Install, NameWithABlankIsQuotedInTheBinaryPath)
{
    for (const char *name : {"my svc", "my\tsvc"}) {
        FakePlatform platform;
        ASSERT_EQ(install({name, "--", "p"}), 0);
        // The search text begins and ends with two quotes: one of each pair is the fake's own
        // around the argument, the other belongs to the quoted path or the quoted name.
        EXPECT_NE(platform.args_of("CreateServiceA").find(std::string("\"\"C:\\tools\\kestrun.exe\" run \"") +
                                                          name + "\"\""),
                  std::string::npos)
            << platform.args_of("CreateServiceA");
    }
}

// One refused call: the words after "install", the exit code and the complete error text. An empty
// module_path keeps the path the fake starts with.
struct RefusalCase {
    std::vector<std::string> words;
    std::string module_path;
    int result;
    std::string message;
};

class InstallRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InstallRefusal, TouchesNeitherTheScmNorTheRegistry)
{
    FakePlatform platform;
    if (!GetParam().module_path.empty())
        platform.module_path = GetParam().module_path;
    EXPECT_EQ(install(GetParam().words), GetParam().result);
    EXPECT_EQ(platform.err, GetParam().message);
    EXPECT_EQ(platform.out, "");
    // Reading the module path, making a path full and looking at file attributes change nothing,
    // so these may happen before a refusal. Any other call means a check ran too late.
    for (const auto &call : platform.calls)
        EXPECT_TRUE(call.name == "GetModuleFileNameA" || call.name == "GetFullPathNameA" ||
                    call.name == "GetFileAttributesA")
            << call.name;
}

// Length cases sit just past a limit or need adding up. The command line is 8000 + 1 + 200 = 8201
// bytes against 8191. The binary path is 259 for the tool, 2 quotes, 5 for " run " and 60 for the
// name, 326 against 323, although path and name each pass their own limit. An option as the last
// word, with no value after it, is reported as unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRefusal,
    ::testing::Values(
        RefusalCase{{"svc"}, "", 2, "install: missing -- <program> [args]\n"},
        RefusalCase{{"svc", "--"}, "", 2, "install: missing -- <program> [args]\n"},
        RefusalCase{{"svc", "-w", "C:\\d"}, "", 2, "install: missing -- <program> [args]\n"},
        RefusalCase{{"svc", "-w"}, "", 2, "unknown option -w\n"},
        RefusalCase{{"svc", "p.exe", "--", "p"}, "", 2, "unknown option p.exe\n"},
        RefusalCase{{"svc", "-x", "1", "--", "p"}, "", 2, "unknown option -x\n"},
        RefusalCase{{std::string(256, 'n'), "--", "p"}, "", 2,
                    "install: service name too long (at most 255 bytes)\n"},
        RefusalCase{{"a\"b", "--", "p"}, "", 2, "install: service name holds a double quote\n"},
        RefusalCase{{"svc", "-w", std::string(260, 'w'), "--", "p"}, "", 2,
                    "install: work directory too long (at most 259 bytes)\n"},
        RefusalCase{{"svc", "-l", std::string(260, 'l'), "--", "p"}, "", 2,
                    "install: log file path too long (at most 259 bytes)\n"},
        RefusalCase{{"svc", "--", std::string(8000, 'p'), std::string(200, 'a')}, "", 2,
                    "install: command line too long (at most 8191 bytes)\n"},
        RefusalCase{{"svc", "--", "C:\\a\"b.exe"}, "", 2, "install: program path holds a double quote\n"},
        // The tool's own path: 300 characters do not fit in 260.
        RefusalCase{{"svc", "--", "p"}, "C:\\" + std::string(300, 'k'), 1,
                    "install: the path of kestrun.exe is too long (at most 259 bytes)\n"},
        // 259 characters of path fit, but the binary path then passes 323.
        RefusalCase{{std::string(60, 'n'), "--", "p"}, "C:\\" + std::string(256, 'k'), 2,
                    "install: service name too long for the binary path (at most 323 bytes)\n"},
        // The SCM would expand %OS% in the binary path.
        RefusalCase{{"pct%OS%x", "--", "p"}, "", 2, "install: service name holds a percent sign\n"},
        RefusalCase{{"svc", "--", "p"}, "C:\\100%\\kestrun.exe", 1,
                    "install: the path of kestrun.exe holds a percent sign\n"},
        // Only empty words after "--": no program.
        RefusalCase{{"svc", "--", "", ""}, "", 2, "install: missing -- <program> [args]\n"}));

// The counterpart of the refusals: a name of 255 bytes, two paths of 3 + 256 = 259, and a command
// of 8189 + 1 + 1 = 8191 must all pass together.
TEST(Install, LimitsThemselvesAreAccepted)
{
    FakePlatform platform;
    std::string name(255, 'n');
    EXPECT_EQ(install({name, "-w", "C:\\" + std::string(256, 'w'), "-l", "C:\\" + std::string(256, 'l'), "--",
                       std::string(8189, 'p'), "a"}),
              0);
    // One byte more than the command limit, because the closing null is stored too.
    EXPECT_EQ(platform.registry["SOFTWARE\\Holmvik\\kestrun\\" + name]["Command"].size(), 8192u);
}

// The options go before "--" and the program after it. The command field holds only the expected
// program path; the test adds the argument and the closing null itself.
struct PathCase {
    std::vector<std::string> options;
    std::string program;
    std::string work_dir, log_file, command; // what is stored
};

// A service does not start in the directory where install was run, so relative paths have to be
// resolved at install time. A bare program name is the exception: it becomes a full path only if
// the file is found here, otherwise it stays as given.
TEST(Install, RelativePathsAreStoredAsTheFullPathsTheyNameWhereInstallRuns)
{
    // Install runs in C:\srv\web, which holds web.exe and tool.cmd.
    std::vector<PathCase> cases = {
        {{"-w", "data", "-l", "web.log"}, "web.exe", "C:\\srv\\web\\data", "C:\\srv\\web\\web.log",
         "C:\\srv\\web\\web.exe"},
        {{}, "web", "", "", "C:\\srv\\web\\web.exe"},                  // found with .exe
        {{}, "tool.cmd", "", "", "C:\\srv\\web\\tool.cmd"},            // found as given
        {{}, "notepad.exe", "", "", "notepad.exe"},                         // searched for at launch
        {{}, "notepad", "", "", "notepad"},
        {{"-w", ".\\x"}, ".\\web.exe", "C:\\srv\\web\\x", "", "C:\\srv\\web\\web.exe"},
        {{}, "bin\\app.exe", "", "", "C:\\srv\\web\\bin\\app.exe"},
        {{"-l", "\\logs\\a.log"}, "\\apps\\a.exe", "", "C:\\logs\\a.log", "C:\\apps\\a.exe"},
        {{}, "D:app.exe", "", "", "D:\\app.exe"},
        // Absolute paths stay byte for byte, odd forms included.
        {{"-w", "D:/w/../w", "-l", "\\\\srv\\share\\a.log"}, "C:/Tools/./a.exe", "D:/w/../w",
         "\\\\srv\\share\\a.log", "C:/Tools/./a.exe"},
    };
    for (const auto &c : cases) {
        FakePlatform platform;
        // File names are relative to the fake's current directory. Only these entries exist, so
        // bin\app.exe shows that a path with a directory part is made full without the file being
        // there.
        platform.files["web.exe"] = FILE_ATTRIBUTE_NORMAL;
        platform.files["tool.cmd"] = FILE_ATTRIBUTE_ARCHIVE;
        platform.files["notepad"] = FILE_ATTRIBUTE_DIRECTORY; // a directory is not the program
        std::vector<std::string> words = {"svc"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back("--");
        words.push_back(c.program);
        words.push_back("arg");
        // The stored values would mean nothing after a failed install, so this stops the test; the
        // message names the case.
        ASSERT_EQ(install(words), 0) << c.program << platform.err;
        EXPECT_EQ(platform.registry[key]["Command"], c.command + " arg" + '\0') << c.program;
        EXPECT_EQ(platform.registry[key]["WorkDir"], c.work_dir + '\0') << c.program;
        EXPECT_EQ(platform.registry[key]["LogFile"], c.log_file + '\0') << c.program;
        EXPECT_EQ(platform.out, "installed service svc\n  command: " + c.command + " arg\n  workdir: " + c.work_dir +
                                    "\n  log:     " + c.log_file + "\n");
    }
}

TEST(Install, RelativePathThatCannotBeMadeFullIsRefused)
{
    {
        FakePlatform platform;
        // The limit applies to the full path, not to the word typed: 253 characters of directory
        // and 8 for "\web.log" make 261, over 259. As this is a refusal of the argument, the code
        // is 2.
        platform.current_dir = "C:\\" + std::string(250, 'd');
        EXPECT_EQ(install({"svc", "-l", "web.log", "--", "p"}), 2);
        EXPECT_EQ(platform.err, "install: log file path too long (at most 259 bytes)\n");
        EXPECT_EQ(platform.count("CreateServiceA"), 0);
    }
    {
        FakePlatform platform;
        // Here the path is not too long but the system call itself fails, so the result is 1 with
        // the system's code, and the service manager is not opened.
        platform.fail("GetFullPathNameA", ERROR_INVALID_NAME);
        EXPECT_EQ(install({"svc", "-w", "data", "--", "p"}), 1);
        EXPECT_EQ(platform.err, "GetFullPathName: (123) " + FakePlatform::message_text(123));
        EXPECT_EQ(platform.count("OpenSCManagerA"), 0);
    }
}

// A deleted service keeps its name until the last handle to it is closed, so this one error is
// worth waiting out. The first 299 creates fail and the 300th succeeds.
TEST(Install, WaitsWhileTheNameIsMarkedForDeletion)
{
    FakePlatform platform;
    platform.fail("CreateServiceA", ERROR_SERVICE_MARKED_FOR_DELETE, 299);
    EXPECT_EQ(install({"svc", "--", "p"}), 0);
    EXPECT_EQ(platform.count("CreateServiceA"), 300);
    EXPECT_EQ(platform.sleeps, 299);
    // 299 pauses of 100 ms each, so the wait for a name lasts about 30 seconds at the longest.
    EXPECT_EQ(platform.slept_ms, 29900ul);
    EXPECT_EQ(platform.registry[key].size(), 3u);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, GivesUpAfter300MarkedForDeletionAnswers)
{
    FakePlatform platform;
    platform.fail("CreateServiceA", ERROR_SERVICE_MARKED_FOR_DELETE, 300);
    EXPECT_EQ(install({"svc", "--", "p"}), 1);
    EXPECT_EQ(platform.count("CreateServiceA"), 300);
    // A pause follows each refused create, the last one included, so pauses and attempts are equal
    // here but differ by one when the last attempt succeeds.
    EXPECT_EQ(platform.sleeps, 300);
    // The report names the create's code, not what the pause left.
    EXPECT_EQ(platform.err, "CreateService: (1072) " + FakePlatform::message_text(1072));
    EXPECT_EQ(platform.out, "");
    // Uses count() because indexing with [] would add the missing key and hide the difference
    // between absent and empty.
    EXPECT_EQ(platform.registry.count(key), 0u);
    EXPECT_EQ(platform.open_count(), 0u);
}

// A name already in use belongs to a service whose settings are live. The registry must stay
// untouched until the create has succeeded, or a failed install would change what the existing
// service runs.
TEST(Install, OtherCreateErrorsGiveUpAtOnceAndLeaveTheOldSettings)
{
    FakePlatform platform;
    platform.registry[key]["Command"] = std::string("old\0", 4);
    platform.fail("CreateServiceA", ERROR_SERVICE_EXISTS);
    EXPECT_EQ(install({"svc", "--", "new"}), 1);
    EXPECT_EQ(platform.count("CreateServiceA"), 1);
    EXPECT_EQ(platform.sleeps, 0);
    EXPECT_EQ(platform.err, "CreateService: (1073) " + FakePlatform::message_text(1073));
    EXPECT_EQ(platform.registry[key]["Command"], std::string("old\0", 4));
    // Not even the step that guards the key may run, since it opens the key through this call.
    EXPECT_EQ(platform.count("RegCreateKeyExA"), 0);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, FailedScmOpenCreatesNothing)
{
    FakePlatform platform;
    platform.fail("OpenSCManagerA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(install({"svc", "--", "p"}), 1);
    EXPECT_EQ(platform.err, "OpenSCManager: (5) " + FakePlatform::message_text(5));
    EXPECT_EQ(platform.count("CreateServiceA"), 0);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, RefusedConfigurationChangesNothingInTheOutcome)
{
    FakePlatform platform;
    // The two refused calls are the description and the failure actions. These extras are best
    // effort: the service is usable without them, so the install still succeeds and prints no
    // error.
    platform.fail("ChangeServiceConfig2A", ERROR_ACCESS_DENIED, 2);
    EXPECT_EQ(install({"svc", "-D", "d", "--", "p"}), 0);
    EXPECT_EQ(platform.out, "installed service svc\n  command: p\n  workdir: \n  log:     \n");
    EXPECT_EQ(platform.err, "");
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, SettingsThatCannotBeStoredTakeTheServiceBack)
{
    // The first value is stored, the second is refused: the service and the
    // part of its key that was written go again, and the failure is reported.
    FakePlatform platform;
    // Calls are let through first and fail afterwards: one write succeeds, the next gets error 5.
    platform.pass("RegSetValueExA", 1);
    platform.fail("RegSetValueExA", ERROR_ACCESS_DENIED);
    // Closing a handle now changes the last error, so the 5 in the message proves that the code
    // was saved before the cleanup.
    platform.closes_clobber_last_error = true;
    EXPECT_EQ(install({"svc", "--", "p"}), 1);
    EXPECT_EQ(platform.out, "");
    EXPECT_EQ(platform.err, "install: settings not stored, service removed: (5) " + FakePlatform::message_text(5));
    // The first refused write ends the storing: neither the third setting nor the event source is
    // attempted.
    EXPECT_EQ(platform.count("RegSetValueExA"), 2);
    // Both service handles are already closed when the settings are written, so the removal opens
    // the service again, asking only for the right to delete (0x10000).
    EXPECT_EQ(platform.args_of("OpenServiceA"), "scm,\"svc\",0x10000");
    EXPECT_EQ(platform.args_of("DeleteService"), "service");
    EXPECT_EQ(platform.registry.count(key), 0u);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Install, ServiceThatCannotBeTakenBackIsSaidToBeLeft)
{
    FakePlatform platform;
    // Two failures are needed because failing to guard the key does not stop the install; the
    // first write, which opens the key again, does.
    platform.fail("RegCreateKeyExA", ERROR_ACCESS_DENIED, 2); // the guard's and the first write's
    platform.fail("DeleteService", ERROR_ACCESS_DENIED);
    EXPECT_EQ(install({"svc", "--", "p"}), 1);
    // The wording must differ from the successful removal, since the user now has a registered
    // service without settings to clean up.
    EXPECT_EQ(platform.err,
              "install: settings not stored, service left registered: (5) " + FakePlatform::message_text(5));
    EXPECT_EQ(platform.count("RegSetValueExA"), 0);
    EXPECT_EQ(platform.open_count(), 0u);
}

// Empty words are dropped only while looking for the program. After it, an empty word is a real
// argument and is stored as "" so that the argument positions hold.
TEST(Install, EmptyWordsBeforeTheProgramAreSkippedAndLaterOnesKept)
{
    FakePlatform platform;
    ASSERT_EQ(install({"svc", "--", "", "", "prog", "", "a"}), 0);
    EXPECT_EQ(platform.registry[key]["Command"], std::string("prog \"\" a") + '\0');
}

// A failed call is told apart from a path that is too long: this one reports the system's code and
// ends before the service manager is opened.
TEST(Install, ModulePathThatCannotBeHadIsAFailedCall)
{
    FakePlatform platform;
    platform.fail("GetModuleFileNameA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(install({"svc", "--", "p"}), 1);
    EXPECT_EQ(platform.err, "GetModuleFileName: (8) " + FakePlatform::message_text(8));
    EXPECT_EQ(platform.count("OpenSCManagerA"), 0);
}

TEST(Install, DoubleByteNamesAreWholeCharactersInCodePage932)
{
    // ソフト: its trail bytes are 0x5C, which a byte scan takes for "\".
    const std::string name = "\x83\x5c\x83\x74\x83\x67";
    FakePlatform platform;
    platform.code_page = 932;
    // The argument ends in a character whose second byte is 0x5C. Taken for a backslash before the
    // closing quote, it would be doubled; the command checked below has it once.
    ASSERT_EQ(install({name + " x", "--", "p", "a \x95\x5c"}), 0) << platform.err;
    const std::string name_key = "SOFTWARE\\Holmvik\\kestrun\\" + name + " x";
    EXPECT_EQ(platform.registry[name_key]["Command"], std::string("p \"a \x95\x5c\"") + '\0');
    EXPECT_NE(platform.args_of("CreateServiceA").find(" run \"" + name + " x\"\""), std::string::npos);
    EXPECT_EQ(platform.count("DeleteService"), 0); // not taken back
    char buffer[64];
    // Reads back through the same name, showing that the reader accepts it and finds the same key
    // as the writer.
    EXPECT_EQ(read_service_setting((name + " x").c_str(), "WorkDir", buffer, sizeof buffer), 0);
}

// An empty name would lead to the parent key that holds the settings of all services. The name
// with a slash must not reach the delete call either.
TEST(Install, SettingsKeyOfAnEmptyNameIsNeverDeleted)
{
    FakePlatform platform;
    platform.registry["SOFTWARE\\Holmvik\\kestrun"]["x"] = "y";
    delete_settings_key("");
    delete_settings_key("a/b");
    EXPECT_EQ(platform.count("RegDeleteKeyA"), 0);
}

} // namespace
