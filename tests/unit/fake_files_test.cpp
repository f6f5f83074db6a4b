// The fake's files keep Windows' rules, which the log's tests rely on:
// sharing, the two ways a delete of an open file goes, readers that come
// and go at a chosen call, and a thread run step by step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_platform.h"

namespace {

const std::string log_path = "C:\\logs\\p.log";
const DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;

HANDLE open_as_tool(const std::string &name, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS)
{
    return sys.CreateFileA(name.c_str(), access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

void write(HANDLE file, const std::string &text)
{
    DWORD written = 0;
    ASSERT_TRUE(sys.WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL));
}

// One handle is open; a second open comes, in either order, and so do a
// delete and a rename with the first handle alone.
TEST(FakeFiles, AnOpenIsGrantedOnlyWithinTheSharingOfEveryHandleBothWays)
{
    struct Case {
        const char *what;
        DWORD access1, share1;
        DWORD access2, share2;
        DWORD open_error;   // of the second open, and of the first after the second
        DWORD delete_error; // of a delete or rename with the first alone
    };
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    const Case cases[] = {
        {"a writer that shares read and delete refuses a reader that shares read only", rw, R | D, GENERIC_READ, R,
         ERROR_SHARING_VIOLATION, 0},
        {"a reader that shares read and write admits one that shares read only", GENERIC_READ, R | W, GENERIC_READ, R,
         0, ERROR_SHARING_VIOLATION},
        {"a reader that shares read and write admits a writer that shares read and delete", GENERIC_READ, R | W, rw,
         R | D, 0, ERROR_SHARING_VIOLATION},
        {"a tail that shares everything", rw, R | D, GENERIC_READ, R | W | D, 0, 0},
        {"a tail that shares read and write", rw, R | D, GENERIC_READ, R | W, 0, 0},
        {"a second writer", rw, R | D, GENERIC_WRITE, R | W | D, ERROR_SHARING_VIOLATION, 0},
        {"appending is writing", GENERIC_READ, R, FILE_APPEND_DATA, R | W | D, ERROR_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION},
        {"a handle that shares nothing", GENERIC_READ, 0, GENERIC_READ, R | W | D, ERROR_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION},
        {"attributes alone meet no sharing", rw, 0, FILE_READ_ATTRIBUTES, 0, 0, ERROR_SHARING_VIOLATION},
        {"delete access needs delete sharing", GENERIC_READ, R | W, DELETE, R | W | D, ERROR_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION},
        {"a shipper that shares delete admits it", GENERIC_READ, R | W | D, DELETE, R | W | D, 0, 0},
    };
    for (const Case &c : cases) {
        for (bool tool_first : {true, false}) {
            FakePlatform platform;
            platform.disk[log_path] = "x";
            HANDLE first = INVALID_HANDLE_VALUE, second = INVALID_HANDLE_VALUE;
            if (tool_first) {
                first = open_as_tool(log_path, c.access1, c.share1);
                ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
                EXPECT_EQ(platform.open_reader(log_path, c.access2, c.share2, &second), c.open_error) << c.what;
            } else {
                ASSERT_EQ(platform.open_reader(log_path, c.access2, c.share2, &second), 0u) << c.what;
                first = open_as_tool(log_path, c.access1, c.share1);
                EXPECT_EQ(first == INVALID_HANDLE_VALUE ? platform.last_error : 0, c.open_error) << c.what;
            }
            EXPECT_EQ(second == INVALID_HANDLE_VALUE, tool_first && c.open_error != 0) << c.what;
            EXPECT_EQ(platform.open_count(), first == INVALID_HANDLE_VALUE ? 0u : 1u) << c.what; // readers are not the tool's
            if (tool_first) {
                if (second != INVALID_HANDLE_VALUE)
                    platform.close_reader(second);
                EXPECT_EQ(platform.other_move(log_path, log_path + ".1"), c.delete_error) << c.what;
                const std::string &now = c.delete_error == 0 ? log_path + ".1" : log_path;
                EXPECT_EQ(sys.DeleteFileA(now.c_str()) ? 0 : platform.last_error, c.delete_error) << c.what;
                // Deleted while open: the name goes with the last handle.
                EXPECT_EQ(platform.delete_pending.count(now), c.delete_error == 0 ? 1u : 0u) << c.what;
                sys.CloseHandle(first);
                EXPECT_EQ(platform.disk.count(now), c.delete_error == 0 ? 0u : 1u) << c.what;
            } else if (first != INVALID_HANDLE_VALUE) {
                sys.CloseHandle(first);
            }
        }
    }
}

// A delete of an open file that shares delete: before Windows 10 1903 the
// name stays until the last handle closes and nothing can open, make or
// find it meanwhile; with POSIX deletes the name goes at once and a new file
// can take it while the old handles go on in the old one. A rename over an
// open file follows the same line.
TEST(FakeFiles, ADeletedOpenFileKeepsItsNameUntilItsLastCloseOrLosesItAtOnce)
{
    for (auto deletes : {FakePlatform::Deletes::pending, FakePlatform::Deletes::posix}) {
        const bool pending = deletes == FakePlatform::Deletes::pending;
        FakePlatform platform;
        platform.deletes = deletes;
        HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | D);
        write(log, "old ");
        HANDLE reader;
        ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &reader), 0u);
        ASSERT_EQ(platform.other_delete(log_path), 0u) << pending;

        const DWORD gone = pending ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        EXPECT_EQ(sys.GetFileAttributesA(log_path.c_str()), INVALID_FILE_ATTRIBUTES) << pending;
        EXPECT_EQ(platform.last_error, gone) << pending;
        EXPECT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D), gone) << pending;
        EXPECT_EQ(platform.other_move(log_path, log_path + ".1"), gone) << pending;
        EXPECT_EQ(platform.other_delete(log_path), gone) << pending;
        HANDLE fresh = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | D, CREATE_NEW);
        EXPECT_EQ(fresh == INVALID_HANDLE_VALUE ? platform.last_error : 0, pending ? ERROR_ACCESS_DENIED : 0)
            << pending;
        WIN32_FIND_DATAA found;
        HANDLE search = sys.FindFirstFileA("C:\\logs\\*", &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE) << pending; // the name is listed, pending or new
        sys.FindClose(search);

        write(log, "more");
        EXPECT_EQ(platform.data_of(log), "old more") << pending;
        EXPECT_EQ(platform.data_of(reader), "old more") << pending;
        EXPECT_EQ(platform.disk[log_path], pending ? "old more" : "") << pending;
        sys.CloseHandle(log);
        // The reader still holds the file: a pending name stays.
        EXPECT_EQ(platform.delete_pending.count(log_path), pending ? 1u : 0u) << pending;
        EXPECT_EQ(platform.open_count(), pending ? 0u : 1u) << pending;
        platform.close_reader(reader);
        EXPECT_TRUE(platform.delete_pending.empty()) << pending;
        EXPECT_TRUE(platform.unlinked.empty()) << pending;
        EXPECT_EQ(platform.disk.count(log_path), pending ? 0u : 1u) << pending;
        if (fresh != INVALID_HANDLE_VALUE)
            sys.CloseHandle(fresh);
        EXPECT_TRUE(platform.bad_closes.empty()) << pending;

        // A rename over an archive that a reader holds sharing delete.
        platform.disk[log_path] = "live";
        platform.disk[log_path + ".1"] = "archive";
        HANDLE archive_reader;
        ASSERT_EQ(platform.open_reader(log_path + ".1", GENERIC_READ, R | W | D, &archive_reader), 0u);
        EXPECT_EQ(platform.other_move(log_path, log_path + ".1", 0), (DWORD)ERROR_ALREADY_EXISTS) << pending;
        EXPECT_EQ(platform.other_move(log_path, log_path + ".1", MOVEFILE_REPLACE_EXISTING),
                  pending ? ERROR_ACCESS_DENIED : 0)
            << pending;
        EXPECT_EQ(platform.disk[log_path + ".1"], pending ? "archive" : "live") << pending;
        EXPECT_EQ(platform.data_of(archive_reader), "archive") << pending;
        platform.close_reader(archive_reader);
        EXPECT_TRUE(platform.unlinked.empty()) << pending;
    }
}

// A reader that lets go at a chosen call, and one that comes at a chosen
// time: each acts just before that call of the tool takes effect.
TEST(FakeFiles, ReadersComeAndGoAtAChosenCallOrTime)
{
    FakePlatform platform;
    platform.disk[log_path] = "x";
    HANDLE reader;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R, &reader), 0u);
    platform.at_call("MoveFileExA", 2, [&] { platform.close_reader(reader); });
    EXPECT_FALSE(sys.MoveFileExA(log_path.c_str(), "C:\\logs\\p.log.1", 0));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(sys.MoveFileExA(log_path.c_str(), "C:\\logs\\p.log.1", 0));

    HANDLE type = INVALID_HANDLE_VALUE;
    platform.at_time(platform.now_ms + 1000,
                     [&] { EXPECT_EQ(platform.open_reader("C:\\logs\\p.log.1", GENERIC_READ, R, &type), 0u); });
    HANDLE early = open_as_tool("C:\\logs\\p.log.1", GENERIC_WRITE, R | W | D, OPEN_EXISTING);
    ASSERT_NE(early, INVALID_HANDLE_VALUE);
    sys.CloseHandle(early);
    sys.Sleep(1000);
    EXPECT_EQ(type, INVALID_HANDLE_VALUE); // Sleep's own call came before the time
    EXPECT_EQ(open_as_tool("C:\\logs\\p.log.1", GENERIC_WRITE, R | W | D, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_NE(type, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform.open_count(), 0u);
}

// A thread that writes twice, run as far as the test lets it while the
// tool waits on it.
DWORD WINAPI two_writes(LPVOID parameter)
{
    HANDLE file = (HANDLE)parameter;
    DWORD written;
    sys.WriteFile(file, "a", 1, &written, NULL);
    sys.WriteFile(file, "b", 1, &written, NULL);
    return 0;
}

TEST(FakeFiles, AThreadRunsStepByStepWhileTheToolWaitsOnIt)
{
    FakePlatform platform;
    platform.step_threads = true;
    HANDLE file = open_as_tool(log_path, GENERIC_WRITE, R);
    HANDLE thread = sys.CreateThread(NULL, 0, two_writes, file, 0, NULL);
    EXPECT_TRUE(platform.run_thread_until({"WriteFile"}));
    EXPECT_EQ(platform.calls.back().name, "WriteFile"); // about to write, not yet written
    EXPECT_EQ(platform.disk[log_path], "");
    platform.on_thread_wait = [&](DWORD) { platform.run_thread_until({"WriteFile"}); };
    ULONGLONG before = platform.now_ms;
    EXPECT_EQ(sys.WaitForSingleObject(thread, 100), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(platform.disk[log_path], "a");
    EXPECT_EQ(platform.now_ms - before, 100u);
    EXPECT_FALSE(platform.thread_ended());
    EXPECT_EQ(sys.WaitForSingleObject(thread, 100), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(platform.disk[log_path], "ab");
    EXPECT_TRUE(platform.thread_ended(thread));
    EXPECT_FALSE(platform.run_thread_until({"WriteFile"}));
    sys.CloseHandle(thread);
    sys.CloseHandle(file);
    EXPECT_EQ(platform.open_count(), 0u);
}

} // namespace
