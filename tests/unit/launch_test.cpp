/*
 * Runs launch_program() against a FakePlatform and checks which system calls it makes, in what
 * order and with what arguments, and what it leaves in the global run. A test seeds the registry
 * values under key, may arrange a refused call with fail(), launches, and then reads the calls the
 * fake recorded. The service name has to be set before the launch. open_count() at the end shows
 * what was left open: the child's process handle and perhaps its job after a success, nothing
 * after a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/cli.h"
#include "fake/fake_platform.h"
#include "host/host.h"

namespace {

// Ends in the name that the tests copy into hosted_service_name; the two have to change together.
const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

void settings(FakePlatform &platform, const std::string &command, const std::string &work_dir,
              const std::string &log_file)
{
    strcpy(hosted_service_name, "svc");
    auto &values = platform.registry[key];
    // Adding '\0' puts a real NUL into the stored bytes, so "prog" takes 5. An empty setting is
    // therefore a value of one byte, not a missing value.
    values["Command"] = command + '\0';
    values["WorkDir"] = work_dir + '\0';
    values["LogFile"] = log_file + '\0';
}

// No new process group: it would turn off the Ctrl+C that a stop sends.
const DWORD base_flags = CREATE_NO_WINDOW;

TEST(Launch, WithLogAndWorkDirPassesExactArguments)
{
    FakePlatform platform;
    settings(platform, "C:\\p.exe a \"b c\"", "C:\\work", "C:\\logs\\p.log");
    ASSERT_EQ(launch_program(), 0);

    // In order: append access, shared for reading, inheritable security attributes (24 is their
    // size in a 64-bit build), OPEN_ALWAYS and a normal file. Without the inherit flag the child
    // could not use the handle.
    EXPECT_EQ(platform.args_of("CreateFileA"), "\"C:\\logs\\p.log\",0x4,0x1,{24,NULL,1},4,0x80,NULL");
    // The application name is NULL, so Windows takes the program from the command line, which goes
    // through with its quotes untouched.
    EXPECT_EQ(platform.args_of("CreateProcessA", 0),
              fmt("NULL,\"C:\\p.exe a \"b c\"\",NULL,NULL,1,0x%lx,NULL,\"C:\\work\"", base_flags | CREATE_SUSPENDED));
    const STARTUPINFOA &startup = platform.created_process.startup;
    EXPECT_EQ(startup.cb, sizeof(STARTUPINFOA));
    EXPECT_EQ(startup.dwFlags, (DWORD)STARTF_USESTDHANDLES);
    EXPECT_EQ(FakePlatform::handle_name(startup.hStdInput), "STDIN");
    EXPECT_EQ(FakePlatform::handle_name(startup.hStdOutput), "file:C:\\logs\\p.log");
    // Both streams share one handle, so there is a single log handle to close after the launch.
    EXPECT_EQ(startup.hStdError, startup.hStdOutput);

    // Job made before the child; the child joins it before it may run; the
    // host's log handle and the thread handle are closed.
    // No port yet: what the program starts while it runs queues nothing.
    EXPECT_EQ(platform.names_among({"CreateFileA", "CreateJobObjectA", "SetInformationJobObject",
                                    "CreateIoCompletionPort", "CreateProcessA", "CloseHandle",
                                    "AssignProcessToJobObject", "ResumeThread"}),
              (std::vector<std::string>{"CreateFileA", "CreateJobObjectA", "SetInformationJobObject", "CreateProcessA",
                                        "CloseHandle", "AssignProcessToJobObject", "ResumeThread", "CloseHandle"}));
    EXPECT_EQ(platform.args_of("SetInformationJobObject", 0), fmt("job,%d,%zu", (int)JobObjectExtendedLimitInformation,
                                                                  sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)));
    // The host can close its handle here because the child got its own by inheritance.
    EXPECT_EQ(platform.args_of("CloseHandle", 0), "file:C:\\logs\\p.log");
    EXPECT_EQ(platform.args_of("AssignProcessToJobObject"), "job,process");
    EXPECT_EQ(platform.args_of("ResumeThread"), "thread");
    EXPECT_EQ(platform.args_of("CloseHandle", 1), "thread");
    // Closing the last handle to the job ends the processes in it, so run.child_job has to stay
    // open for as long as the child should live.
    EXPECT_EQ(platform.job_limits.BasicLimitInformation.LimitFlags,
              (DWORD)(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK));

    // What lives on: the child's process handle and its job.
    EXPECT_EQ(FakePlatform::handle_name(run.child_process.hProcess), "process");
    EXPECT_EQ(FakePlatform::handle_name(run.child_job), "job");
    EXPECT_EQ(run.child_job_port, nullptr);
    EXPECT_EQ(run.child_process.dwProcessId, platform.child_pid);
    EXPECT_EQ(platform.open_count(), 2u);
}

TEST(Launch, WithoutLogOrWorkDirTouchesNoFileAndSetsNoStdHandles)
{
    FakePlatform platform;
    settings(platform, "prog", "", "");
    ASSERT_EQ(launch_program(), 0);
    EXPECT_EQ(platform.count("CreateFileA"), 0);
    EXPECT_EQ(platform.count("GetStdHandle"), 0);
    EXPECT_EQ(platform.created_process.startup.dwFlags, 0u);
    EXPECT_EQ(platform.created_process.startup.hStdOutput, nullptr);
    // An empty WorkDir has to arrive as a null pointer, with which the child starts in the host's
    // current directory.
    EXPECT_EQ(platform.created_process.current_directory, "NULL");
    EXPECT_TRUE(platform.created_process.inherit);
}

TEST(Launch, ChildIsStartedOnTheHostsOwnDesktopByName)
{
    // The host connects to its desktop only when a stop looks for
    // windows: the child is told the name, else it could make its windows
    // elsewhere. No name given to the host: none given to the child.
    for (const char *desktop : {"__wineservice_winstation\\Default", ""}) {
        FakePlatform platform;
        platform.startup_desktop = desktop;
        settings(platform, "prog", "", "");
        ASSERT_EQ(launch_program(), 0);
        const char *given = platform.created_process.startup.lpDesktop;
        // A null lpDesktop is turned into the text "NULL" first, since a std::string cannot be
        // built from a null pointer.
        EXPECT_EQ(given == nullptr ? std::string("NULL") : std::string(given), desktop[0] ? desktop : "NULL");
    }
}

TEST(Launch, LogThatCannotBeOpenedStartsTheChildWithoutRedirection)
{
    FakePlatform platform;
    settings(platform, "prog", "", "Q:\\missing\\p.log");
    // A log that cannot be opened is not fatal, unlike a LogFile value that is too long, which
    // fails the launch.
    platform.fail("CreateFileA", ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(launch_program(), 0);
    EXPECT_EQ(platform.created_process.startup.dwFlags, 0u);
    EXPECT_EQ(platform.created_process.startup.hStdOutput, nullptr);
    // A failed CreateFileA returns INVALID_HANDLE_VALUE, not null, so a null check alone would not
    // keep it from CloseHandle.
    EXPECT_TRUE(platform.bad_closes.empty());
}

TEST(Launch, FailedCreateProcessClosesEverythingAndKeepsItsError)
{
    FakePlatform platform;
    settings(platform, "nothere.exe", "C:\\work", "C:\\p.log");
    platform.fail("CreateProcessA", ERROR_FILE_NOT_FOUND);
    platform.closes_clobber_last_error = true;
    EXPECT_EQ(launch_program(), -1);
    // The log and the job are closed after the failure, so the error has to be saved before those
    // closes and set again after them.
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(run.child_process.hProcess, nullptr);
    EXPECT_EQ(run.child_job, nullptr);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Launch, MissingCommandOrKeyCreatesNothing)
{
    for (bool key_exists : {false, true}) {
        FakePlatform platform;
        strcpy(hosted_service_name, "svc");
        // The length is needed: std::string("\0") would stop at the NUL and hold no bytes. The key
        // then exists, but without a Command.
        if (key_exists)
            platform.registry[key]["WorkDir"] = std::string("\0", 1);
        EXPECT_EQ(launch_program(), -1);
        EXPECT_EQ(platform.last_error, (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(platform.names_among({"CreateFileA", "CreateProcessA", "CreateJobObjectA"}).size(), 0u);
        EXPECT_EQ(platform.count("RegOpenKeyExA"), 1);
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

TEST(Launch, CommandOf8191CharactersFitsAndOneMoreDoesNot)
{
    {
        FakePlatform platform;
        // With its NUL this is 8192 stored bytes; the refused case below stores 8193.
        settings(platform, std::string(8191, 'c'), "", "");
        EXPECT_EQ(launch_program(), 0);
        EXPECT_EQ(platform.created_process.command_line.size(), 8191u);
    }
    {
        FakePlatform platform;
        settings(platform, std::string(8192, 'c'), "", "");
        EXPECT_EQ(launch_program(), -1);
        EXPECT_EQ(platform.count("CreateProcessA"), 0);
    }
}

TEST(Launch, OverlongWorkDirOrLogFileFailsTheLaunchWith13)
{
    // Read as absent, they would run the program elsewhere or lose its
    // output without a word.
    for (bool work_dir : {true, false}) {
        FakePlatform platform;
        // Only one value is too long in each pass. 260 characters and the NUL make 261 bytes, one
        // more than MAX_PATH.
        settings(platform, "prog", work_dir ? std::string(260, 'w') : "", work_dir ? "" : std::string(300, 'l'));
        EXPECT_EQ(launch_program(), -1) << work_dir;
        EXPECT_EQ(platform.last_error, (DWORD)ERROR_INVALID_DATA) << work_dir;
        // Both passes end in the same error code, so only launch_step tells which value was at
        // fault.
        EXPECT_STREQ(run.launch_step, work_dir ? "WorkDir" : "LogFile");
        EXPECT_EQ(platform.names_among({"CreateFileA", "CreateProcessA", "CreateJobObjectA"}).size(), 0u);
        EXPECT_EQ(platform.open_count(), 0u);
    }
}

TEST(Launch, WithoutAJobTheChildStillRuns)
{
    for (const char *refused : {"CreateJobObjectA", "SetInformationJobObject", "AssignProcessToJobObject"}) {
        // Without a job the child runs as it would outside one.
        FakePlatform platform;
        settings(platform, "prog", "", "");
        platform.fail(refused, ERROR_ACCESS_DENIED);
        ASSERT_EQ(launch_program(), 0) << refused;
        EXPECT_EQ(run.child_job, nullptr) << refused;
        // Created suspended only when there was a job to join.
        bool had_job = std::string(refused) == "AssignProcessToJobObject";
        // When only the assignment is refused, the child already exists suspended, so it still
        // needs its one ResumeThread or it would never run.
        EXPECT_EQ(platform.created_process.flags, had_job ? base_flags | CREATE_SUSPENDED : base_flags) << refused;
        EXPECT_EQ(platform.count("ResumeThread"), had_job ? 1 : 0) << refused;
        // For the last two refusals the job had already been created, so a count of 1 also proves
        // that its handle was closed.
        EXPECT_EQ(platform.open_count(), 1u) << refused; // the process handle alone
        EXPECT_TRUE(platform.out.empty() && platform.err.empty());
    }
}

TEST(Launch, ChildThatCannotBeResumedIsAFailedLaunch)
{
    FakePlatform platform;
    settings(platform, "prog", "", "");
    platform.fail("ResumeThread", ERROR_ACCESS_DENIED);
    platform.closes_clobber_last_error = true;
    EXPECT_EQ(launch_program(), -1);
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_ACCESS_DENIED);
    // The child exists by now but is still suspended; closing its handles alone would not end it.
    EXPECT_EQ(platform.args_of("TerminateProcess"), "process,1");
    EXPECT_EQ(run.child_process.hProcess, nullptr);
    EXPECT_EQ(run.child_job, nullptr);
    EXPECT_EQ(platform.open_count(), 0u);
}

} // namespace
