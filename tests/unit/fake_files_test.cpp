// The fake's files keep Windows' rules, which the log's tests rely on:
// sharing, the ways a delete of an open file goes, views, locks, a full
// disk, failed calls, readers that come and go at a chosen call, and a
// thread run step by step.
#include <gtest/gtest.h>

#include <map>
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

// Wine's own way, beside Windows' two: the deleted file keeps its name,
// which anyone, the tool too, still opens; a rename takes the delete along,
// and the file goes at its last close, by the name it has then.
TEST(FakeFiles, UnderWineADeletedOpenFileStaysOpenableAndGoesAtItsLastClose)
{
    FakePlatform platform;
    platform.deletes = FakePlatform::Deletes::wine;
    HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D);
    write(log, "old ");
    ASSERT_EQ(platform.other_delete(log_path), 0u);
    EXPECT_NE(sys.GetFileAttributesA(log_path.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE again = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_ALREADY_EXISTS); // the same file, not a new one
    HANDLE reader;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &reader), 0u);
    write(again, "more");
    EXPECT_EQ(platform.data_of(reader), "more");
    sys.CloseHandle(log);
    sys.CloseHandle(again);
    EXPECT_EQ(platform.disk[log_path], "more"); // the reader still holds it
    platform.close_reader(reader);
    EXPECT_EQ(platform.disk.count(log_path), 0u);

    // Renamed after its delete, it stays by its new name: the rename
    // carries no delete along; the old name is free.
    log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D);
    write(log, "next");
    ASSERT_EQ(platform.other_delete(log_path), 0u);
    ASSERT_EQ(platform.other_move(log_path, log_path + ".1"), 0u);
    EXPECT_EQ(platform.disk.count(log_path), 0u);
    EXPECT_EQ(platform.disk[log_path + ".1"], "next");
    sys.CloseHandle(log);
    EXPECT_EQ(platform.disk, (std::map<std::string, std::string>{{log_path + ".1", "next"}}));
    EXPECT_TRUE(platform.doomed.empty());

    // Renamed away and back after its delete, it goes at its last close.
    platform.disk.clear();
    log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D);
    ASSERT_EQ(platform.other_delete(log_path), 0u);
    ASSERT_EQ(platform.other_move(log_path, log_path + ".~~"), 0u);
    ASSERT_EQ(platform.other_move(log_path + ".~~", log_path), 0u);
    sys.CloseHandle(log);
    EXPECT_TRUE(platform.disk.empty());
    EXPECT_EQ(platform.open_count(), 0u);
}

// Another's view of the file: nothing cuts the file short while it lasts,
// by SetEndOfFile or by FileEndOfFileInfo, through a rename too; writes
// and extensions work. Once the view goes, the cut works.
TEST(FakeFiles, AMappedFileCannotBeCutShortButGrows)
{
    FakePlatform platform;
    platform.disk[log_path] = "0123456789";
    HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D, OPEN_EXISTING);
    HANDLE viewer;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &viewer), 0u);
    platform.map_view(viewer);
    ASSERT_EQ(platform.other_move(log_path, log_path + ".1"), 0u); // the view follows the file
    auto set_end = [&](LONGLONG size) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = size;
        return sys.SetFileInformationByHandle(log, FileEndOfFileInfo, &end, sizeof end) ? 0u : platform.last_error;
    };
    LARGE_INTEGER at;
    at.QuadPart = 4;
    ASSERT_TRUE(sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN));
    EXPECT_FALSE(sys.SetEndOfFile(log));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_USER_MAPPED_FILE);
    EXPECT_EQ(set_end(4), (DWORD)ERROR_USER_MAPPED_FILE);
    write(log, "ab"); // within the file
    EXPECT_EQ(set_end(12), 0u);
    at.QuadPart = 12;
    ASSERT_TRUE(sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN));
    write(log, "cd");
    EXPECT_EQ(platform.disk[log_path + ".1"], std::string("0123ab6789\0\0cd", 14));
    EXPECT_EQ(set_end(14), 0u); // its own size is no cut
    platform.unmap_view(viewer);
    EXPECT_EQ(set_end(4), 0u);
    EXPECT_EQ(platform.disk[log_path + ".1"], "0123");
    platform.close_reader(viewer);
    sys.CloseHandle(log);
}

// Another's byte-range locks: an exclusive one refuses the tool's writes
// and reads of its range, a shared one its writes; both go with their
// handle. Writes outside the ranges, appends past them too, work.
TEST(FakeFiles, ALockedRangeRefusesWritesIntoIt)
{
    FakePlatform platform;
    platform.disk[log_path] = "0123456789";
    HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D, OPEN_EXISTING);
    HANDLE locker, sharer;
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D, &locker), 0u);
    ASSERT_EQ(platform.open_reader(log_path, GENERIC_READ, R | W | D, &sharer), 0u);
    ASSERT_EQ(platform.lock_range(locker, 2, 3, true), 0u);
    EXPECT_EQ(platform.lock_range(sharer, 4, 1, false), (DWORD)ERROR_LOCK_VIOLATION);
    ASSERT_EQ(platform.lock_range(sharer, 8, 100, false), 0u);
    auto write_at = [&](LONGLONG offset, const std::string &text) {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN);
        DWORD written = 0;
        return sys.WriteFile(log, text.data(), (DWORD)text.size(), &written, NULL) ? 0u : platform.last_error;
    };
    EXPECT_EQ(write_at(1, "ab"), (DWORD)ERROR_LOCK_VIOLATION); // its last byte is locked
    EXPECT_EQ(write_at(0, "ab"), 0u);
    EXPECT_EQ(write_at(9, "x"), (DWORD)ERROR_LOCK_VIOLATION);  // shared: nobody writes
    EXPECT_EQ(write_at(200, "x"), 0u);                         // past every range
    char buffer[4];
    DWORD got = 0;
    LARGE_INTEGER at;
    at.QuadPart = 3;
    sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN);
    EXPECT_FALSE(sys.ReadFile(log, buffer, 2, &got, NULL));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_LOCK_VIOLATION);
    platform.close_reader(locker); // its locks go with it
    EXPECT_EQ(write_at(2, "cd"), 0u);
    platform.unlock_ranges(sharer);
    EXPECT_EQ(write_at(9, "y"), 0u);
    EXPECT_EQ(platform.disk[log_path].substr(0, 10), "abcd45678y");
    platform.close_reader(sharer);
    sys.CloseHandle(log);
}

// A full disk refuses what would take more room, with nothing written, and
// takes it again once it has room; overwriting, opens, renames and deletes
// need no room.
TEST(FakeFiles, AFullDiskRefusesEveryGrowthUntilItHasRoomAgain)
{
    FakePlatform platform;
    HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W | D);
    write(log, "0123");
    platform.disk_full = true;
    DWORD written = 7;
    EXPECT_FALSE(sys.WriteFile(log, "45", 2, &written, NULL));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    LARGE_INTEGER at;
    at.QuadPart = 6;
    sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN);
    EXPECT_FALSE(sys.SetEndOfFile(log));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_DISK_FULL);
    at.QuadPart = 1;
    sys.SetFilePointerEx(log, at, NULL, FILE_BEGIN);
    write(log, "ab");
    HANDLE copy = open_as_tool(log_path + ".~", GENERIC_WRITE, R, CREATE_ALWAYS);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(sys.WriteFile(copy, "x", 1, &written, NULL));
    sys.CloseHandle(copy);
    EXPECT_TRUE(sys.MoveFileExA((log_path + ".~").c_str(), (log_path + ".1").c_str(), 0));
    EXPECT_TRUE(sys.DeleteFileA((log_path + ".1").c_str()));
    platform.disk_full = false;
    write(log, "45");
    EXPECT_EQ(platform.disk[log_path], "0ab45");
    sys.CloseHandle(log);
}

// Failures injected into the calls: the nth call of a name, whatever was
// scripted for the calls before it, and whatever calls a test's own source
// of failures picks; the others take their course.
TEST(FakeFiles, AnyCallFailsAsScriptedByItsNumberOrByTheTestsChoice)
{
    FakePlatform platform;
    platform.disk[log_path] = "x";
    platform.fail_call("GetFileAttributesA", 3, ERROR_ACCESS_DENIED);
    std::vector<DWORD> errors;
    for (int i = 0; i < 4; ++i)
        errors.push_back(sys.GetFileAttributesA(log_path.c_str()) == INVALID_FILE_ATTRIBUTES ? platform.last_error
                                                                                             : 0);
    EXPECT_EQ(errors, (std::vector<DWORD>{0, 0, ERROR_ACCESS_DENIED, 0}));

    std::vector<std::string> asked;
    platform.inject = [&](const std::string &name) -> DWORD {
        asked.push_back(name);
        return name == "GetFileSizeEx" ? ERROR_IO_DEVICE : 0;
    };
    HANDLE log = open_as_tool(log_path, GENERIC_READ | GENERIC_WRITE, R | W, OPEN_EXISTING);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    EXPECT_FALSE(sys.GetFileSizeEx(log, &size));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_IO_DEVICE);
    platform.fail("GetFileSizeEx", ERROR_DISK_FULL); // scripted first
    EXPECT_FALSE(sys.GetFileSizeEx(log, &size));
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(asked, (std::vector<std::string>{"CreateFileA", "GetFileSizeEx"}));
    sys.CloseHandle(log);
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

// A pipe whose writers are still there: a stepped thread's read of it
// waits while it is empty, and ends once a chunk comes or the writers go.
DWORD WINAPI read_twice(LPVOID parameter)
{
    std::string *got = (std::string *)parameter;
    char buffer[16];
    DWORD read = 0;
    while (sys.ReadFile(fake->pipe_read, buffer, sizeof buffer, &read, NULL))
        got->append(buffer, read);
    *got += fmt("|%lu", sys.GetLastError());
    return 0;
}

TEST(FakeFiles, AReadOfAnOpenPipeWaitsForItsNextChunk)
{
    FakePlatform platform;
    platform.step_threads = true;
    HANDLE read_end, write_end;
    ASSERT_TRUE(sys.CreatePipe(&read_end, &write_end, NULL, 0));
    platform.pipe_open = true;
    std::string got;
    HANDLE thread = sys.CreateThread(NULL, 0, read_twice, &got, 0, NULL);
    DWORD held = 7;
    EXPECT_TRUE(sys.PeekNamedPipe(read_end, NULL, 0, NULL, &held, NULL));
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(platform.run_thread_until({}));
    EXPECT_TRUE(platform.pipe_waiting);
    platform.pipe_chunks.push_back("first");
    EXPECT_TRUE(platform.run_thread_until({}));
    EXPECT_EQ(got, "first");
    platform.pipe_chunks.push_back("last");
    platform.pipe_open = false; // the writers go; what they wrote is still read
    EXPECT_FALSE(platform.run_thread_until({}));
    EXPECT_EQ(got, "firstlast|109");
    sys.CloseHandle(thread);
    sys.CloseHandle(read_end);
    sys.CloseHandle(write_end);
    EXPECT_EQ(platform.open_count(), 0u);
}

} // namespace
