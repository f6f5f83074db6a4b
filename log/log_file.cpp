// The live log and its guard. The guard is the log's first open, also of a
// fresh log at a rotation: it reads and writes, and shares reading and
// writing but not deletion, so that from the file's first moment nobody
// deletes or renames it, and a reader that shares read only is refused
// (its sharing does not cover the guard's writing), never let in between
// two of the host's opens. The pump's handle reads and writes and shares
// everything: a tail may read the log, and the host rename it while open,
// once it has let go of the guard, which it does only for that rename.
#include "log/log_file.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace {

const DWORD guard_retry_ms = 100;
const DWORD copy_buffer_bytes = 64 * 1024;

// What the pump's handle writes.
enum live_state {
    live_closed,
    live_by_its_name,   // the live log
    // The live log, which another's delete under way kept from its rename:
    // Wine keeps a file so deleted at its name, opens it for anyone, tells
    // no one, and deletes it at its last close unless it was renamed.
    live_maybe_deleted,
    live_renamed_aside, // the archive it became, while no fresh log opens
    live_lost_its_name, // a file that another's delete or rename took away
    live_in_spare,      // the spare, while a deleted log's name stays taken
};

struct live_log {
    char path[260];
    // Where a deleted log's bytes wait while its name stays taken:
    // "<log>.~~", which nothing deletes with bytes in it.
    char spare[272];
    // The name the live log's last rename gave it.
    char renamed_to[272];
    live_state state;
    HANDLE file;
    HANDLE guard; // INVALID_HANDLE_VALUE when there is none
    ULONGLONG guard_tried_at; // the tick count of the last refused guard
    ULONGLONG size;
    ULONGLONG line_end;
    // A seek of the pump's handle failed: its position is not the log's end.
    bool misplaced;
    unsigned fresh_opens;
    const char *failed_step;
    copy_chunk_done chunk_done;
    tail_lost_fn tail_lost;
};

live_log live;

void keep_through_a_delete(void);

bool failed(const char *step)
{
    live.failed_step = step;
    return false;
}

// `*landed`, when given, takes the position the seek reached.
bool seek_to(HANDLE file, ULONGLONG offset, DWORD method = FILE_BEGIN, ULONGLONG *landed = NULL)
{
    LARGE_INTEGER at, now;
    at.QuadPart = (LONGLONG)offset;
    if (sys.SetFilePointerEx(file, at, &now, method)) {
        if (landed != NULL)
            *landed = (ULONGLONG)now.QuadPart;
        return true;
    }
    if (file == live.file)
        live.misplaced = true;
    return false;
}

ULONGLONG file_size(HANDLE file)
{
    LARGE_INTEGER size;
    if (!sys.GetFileSizeEx(file, &size))
        return 0;
    return (ULONGLONG)size.QuadPart;
}

// Whether another's delete has taken the file: its name kept for the
// handles still open (Windows before 10 1903; under Wine anyone, the host
// too, may open it meanwhile, and it goes at the last close), or gone.
bool delete_pending(HANDLE file)
{
    FILE_STANDARD_INFO info;
    return sys.GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// A handle just opened on a file whose delete is pending is refused, as
// Windows refuses the open itself.
bool refuse_if_deleted(HANDLE *file)
{
    if (!delete_pending(*file))
        return false;
    sys.CloseHandle(*file);
    *file = INVALID_HANDLE_VALUE;
    sys.SetLastError(ERROR_ACCESS_DENIED);
    return true;
}

// The guard; OPEN_ALWAYS makes the file when it is not there.
HANDLE open_guard(const char *path, DWORD disposition)
{
    return sys.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition,
                           FILE_ATTRIBUTE_NORMAL, NULL);
}

HANDLE open_writer(const char *path, DWORD disposition)
{
    return sys.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Opens `path` as the live log into `*file` and `*guard`, the guard first;
// false with the system's error when either cannot be had. A guard refused
// for sharing (readers that share read only hold the file, or a delete is
// under way) says ERROR_SHARING_VIOLATION.
bool open_at(const char *path, HANDLE *file, HANDLE *guard, bool *created)
{
    *file = INVALID_HANDLE_VALUE;
    *guard = open_guard(path, OPEN_ALWAYS);
    if (*guard == INVALID_HANDLE_VALUE)
        return failed("CreateFile");
    *created = sys.GetLastError() != ERROR_ALREADY_EXISTS;
    if (refuse_if_deleted(guard))
        return failed("CreateFile");
    *file = open_writer(path, OPEN_EXISTING);
    const char *step = "CreateFile";
    if (*file != INVALID_HANDLE_VALUE && !seek_to(*file, 0, FILE_END)) {
        step = "SetFilePointerEx";
        DWORD error = sys.GetLastError();
        sys.CloseHandle(*file);
        sys.SetLastError(error);
        *file = INVALID_HANDLE_VALUE;
    }
    if (*file == INVALID_HANDLE_VALUE) {
        DWORD error = sys.GetLastError();
        sys.CloseHandle(*guard);
        *guard = INVALID_HANDLE_VALUE;
        sys.SetLastError(error);
        return failed(step);
    }
    return true;
}

// Copies the bytes [begin, end) of `from` to `to` from `at` on, a chunk at
// a time (forward, so that a move to the start of the same file is safe).
bool copy_chunks(HANDLE from, ULONGLONG begin, ULONGLONG end, HANDLE to, ULONGLONG at)
{
    char buffer[copy_buffer_bytes];
    while (begin < end) {
        DWORD want = end - begin < sizeof buffer ? (DWORD)(end - begin) : (DWORD)sizeof buffer;
        DWORD got = 0, written = 0;
        if (!seek_to(from, begin))
            return failed("SetFilePointerEx");
        if (!sys.ReadFile(from, buffer, want, &got, NULL))
            return failed("ReadFile");
        if (got == 0) {
            sys.SetLastError(ERROR_HANDLE_EOF);
            return failed("ReadFile");
        }
        if (!seek_to(to, at))
            return failed("SetFilePointerEx");
        if (!sys.WriteFile(to, buffer, got, &written, NULL) || written != got) {
            if (written != got && sys.GetLastError() == 0)
                sys.SetLastError(ERROR_DISK_FULL); // a short write: the disk took no more
            return failed("WriteFile");
        }
        begin += got;
        at += got;
        // Told of the last chunk too, a copy that is whole stands.
        if (live.chunk_done != NULL && !live.chunk_done(got) && begin < end) {
            sys.SetLastError(ERROR_OPERATION_ABORTED);
            return failed("copy");
        }
    }
    return true;
}

// A copy that fails leaves the live log's position where its step stood
// (at a chunk it read, say): the next write to it goes at its end.
bool copy_range(HANDLE from, ULONGLONG begin, ULONGLONG end, HANDLE to, ULONGLONG at)
{
    if (copy_chunks(from, begin, end, to, at))
        return true;
    live.misplaced = live.misplaced || from == live.file || to == live.file;
    return false;
}

// Where the last line of a log from before ends: just past its last line
// feed within its last 64 KiB; 0 when it has none (output without line
// feeds), and its size when the line is longer than that. The position is
// at the end again after.
ULONGLONG find_line_end(HANDLE file, ULONGLONG size)
{
    char buffer[4096];
    ULONGLONG end = size;
    ULONGLONG found = size > 16 * sizeof buffer ? size : 0;
    while (end > 0 && size - end < 16 * sizeof buffer) {
        DWORD want = end < sizeof buffer ? (DWORD)end : (DWORD)sizeof buffer;
        DWORD got = 0;
        if (!seek_to(file, end - want) || !sys.ReadFile(file, buffer, want, &got, NULL) || got != want) {
            found = size; // unread: taken as ending with a whole line
            break;
        }
        DWORD at = live_whole_lines(buffer, want);
        if (at > 0) {
            found = end - want + at;
            break;
        }
        end -= want;
    }
    seek_to(file, 0, FILE_END);
    return found;
}

// Cuts `file` at `size` and puts its position at the end again.
bool cut_at(HANDLE file, ULONGLONG size)
{
    bool cut = (seek_to(file, size) || failed("SetFilePointerEx")) && (sys.SetEndOfFile(file) || failed("SetEndOfFile"));
    seek_to(file, 0, FILE_END);
    return cut;
}

// A live log's last, unended line, waiting in memory while the log is cut
// before it (see hold_tail).
struct held_tail {
    char bytes[live_tail_room];
    DWORD length;
    DWORD error; // of the last write that refused it
};

// Where a tail that was cut went: nowhere (the log as it was), into the
// file it was moved to, back to where the log's writing goes on, or into
// no file at all, which the pump is told.
enum tail_place { tail_unmoved, tail_in_to, tail_in_back, tail_lost };

held_tail held;

// The live log's bytes from `cut` on wait in `held`, the log cut at `keep`
// first: one that cannot be cut (a reader mapped it) is left whole,
// nothing in it written over. False when nothing changed, also for a tail
// longer than the room it has.
bool hold_tail(ULONGLONG cut, ULONGLONG keep)
{
    DWORD length = (DWORD)(live.size - cut), got = 0;
    held.length = 0;
    if (live.size - cut > sizeof held.bytes) {
        sys.SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return failed("ReadFile");
    }
    if (length > 0 && (!seek_to(live.file, cut) || !sys.ReadFile(live.file, held.bytes, length, &got, NULL) ||
                       got != length)) {
        seek_to(live.file, 0, FILE_END);
        return failed("ReadFile");
    }
    if (keep < live.size && !cut_at(live.file, keep))
        return false;
    held.length = length;
    return true;
}

// What waits in `held` goes into `to` at `at`, or where `to` stands (~0).
bool put_tail(HANDLE to, ULONGLONG at)
{
    DWORD written = 0;
    bool put = held.length == 0 || ((at == ~0ull || seek_to(to, at)) &&
                                    sys.WriteFile(to, held.bytes, held.length, &written, NULL) && written == held.length);
    if (!put)
        held.error = sys.GetLastError();
    seek_to(to, 0, FILE_END);
    return put || failed("WriteFile");
}

tail_place lose_held(void)
{
    if (held.length > 0 && live.tail_lost != NULL)
        live.tail_lost(held.bytes, held.length, held.error);
    held.length = 0;
    return tail_lost;
}

// A live log that another deleted and no fresh log took (a full disk
// refused every file) goes with what it still holds: that is lost, and
// told so, whole lines at a time.
void lose_what_it_holds(void)
{
    for (ULONGLONG at = 0; at < live.size;) {
        DWORD want = live.size - at < sizeof held.bytes ? (DWORD)(live.size - at) : (DWORD)sizeof held.bytes;
        DWORD got = 0;
        if (!seek_to(live.file, at) || !sys.ReadFile(live.file, held.bytes, want, &got, NULL) || got == 0) {
            // Unread, the rest is counted by its length.
            live.tail_lost(NULL, (DWORD)(live.size - at), sys.GetLastError());
            return;
        }
        DWORD lines = got < live.size - at ? live_whole_lines(held.bytes, got) : got;
        held.length = lines > 0 ? lines : got;
        at += held.length;
        lose_held();
    }
}

// Moves the live log's bytes from `cut` on to `to` at `at`, the live log
// cut at `keep` first (hold_tail). A write that fails once the cut is made
// puts them where `back` stands: where they were, or, within one file,
// another's; a full disk may refuse both.
tail_place move_tail(HANDLE to, ULONGLONG at, ULONGLONG cut, ULONGLONG keep, HANDLE back)
{
    if (!hold_tail(cut, keep))
        return tail_unmoved;
    if (put_tail(to, at))
        return tail_in_to;
    bool put_back = back != INVALID_HANDLE_VALUE && put_tail(back, ~0ull);
    seek_to(live.file, 0, FILE_END);
    return put_back ? tail_in_back : lose_held();
}

} // namespace

void live_reset(const char *path, copy_chunk_done chunk_done, tail_lost_fn tail_lost)
{
    memset(&live, 0, sizeof live);
    snprintf(live.path, sizeof live.path, "%s", path);
    snprintf(live.spare, sizeof live.spare, "%s.~~", path);
    live.file = INVALID_HANDLE_VALUE;
    live.guard = INVALID_HANDLE_VALUE;
    live.chunk_done = chunk_done;
    live.tail_lost = tail_lost;
}

const char *live_path(void)
{
    return live.path;
}

bool live_open(bool *created)
{
    if (!open_at(live.path, &live.file, &live.guard, created)) {
        live.file = INVALID_HANDLE_VALUE;
        live.guard = INVALID_HANDLE_VALUE;
        return false;
    }
    live.size = file_size(live.file);
    live.line_end = *created ? 0 : find_line_end(live.file, live.size);
    live.state = live_by_its_name;
    return true;
}

bool live_is_open(void)
{
    return live.file != INVALID_HANDLE_VALUE;
}

void live_close(void)
{
    if (live.state == live_maybe_deleted)
        keep_through_a_delete();
    if (live.state == live_lost_its_name && delete_pending(live.file))
        lose_what_it_holds();
    // The pump's handle, which shares delete, goes while the guard still
    // keeps others' deletes out: none lands between the two closes.
    if (live.file != INVALID_HANDLE_VALUE)
        sys.CloseHandle(live.file);
    live.file = INVALID_HANDLE_VALUE;
    live_unguard();
    live.state = live_closed;
}

void live_unguard(void)
{
    if (live.guard != INVALID_HANDLE_VALUE)
        sys.CloseHandle(live.guard);
    live.guard = INVALID_HANDLE_VALUE;
}

namespace {

// `path` as the system's rename takes it: a whole NT path ("\??\C:\...",
// "\??\UNC\server\share\..."). A bare file name is not enough: Windows
// takes it in the file's own directory, Wine in the current one.
int rename_target(const char *path, WCHAR *target, int capacity)
{
    char full[272];
    DWORD length = sys.GetFullPathNameA(path, sizeof full, full, NULL);
    if (length == 0 || length >= sizeof full)
        return 0;
    const char *rest = full;
    const char *prefix = "\\??\\";
    if (strncmp(full, "\\\\?\\", 4) == 0 || strncmp(full, "\\\\.\\", 4) == 0) {
        rest = full + 4;
    } else if (strncmp(full, "\\\\", 2) == 0) {
        rest = full + 2;
        prefix = "\\??\\UNC\\";
    }
    int at = 0;
    for (; prefix[at] != '\0'; ++at)
        target[at] = (WCHAR)prefix[at];
    int converted = sys.MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, rest, -1, target + at, capacity - at);
    return converted <= 1 ? 0 : at + converted - 1;
}

} // namespace

bool rename_open_file(HANDLE file, const char *to)
{
    // The name runs on past the struct's one-character FileName: it is
    // written through the bytes around it, so that no array is indexed
    // past its declared end.
    union {
        FILE_RENAME_INFO info;
        BYTE bytes[sizeof(FILE_RENAME_INFO) + 300 * sizeof(WCHAR)];
    } rename;
    memset(&rename, 0, sizeof rename);
    const size_t name_at = offsetof(FILE_RENAME_INFO, FileName);
    int length = rename_target(to, (WCHAR *)(rename.bytes + name_at),
                               (int)((sizeof rename.bytes - name_at) / sizeof(WCHAR)));
    if (length == 0)
        return failed("MultiByteToWideChar");
    rename.info.FileNameLength = (DWORD)length * sizeof(WCHAR);
    return sys.SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof rename) != 0 ||
           failed("SetFileInformationByHandle");
}

bool delete_open_file(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return sys.SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0 ||
           failed("SetFileInformationByHandle");
}

namespace {

// Renames the file `from` through a handle of its own to `to`.
bool rename_by_name(const char *from, const char *to, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE)
{
    HANDLE mover = sys.CreateFileA(from, DELETE, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (mover == INVALID_HANDLE_VALUE || refuse_if_deleted(&mover))
        return failed("CreateFile");
    bool renamed = rename_open_file(mover, to);
    DWORD error = sys.GetLastError();
    sys.CloseHandle(mover);
    sys.SetLastError(error);
    return renamed;
}

// The handle of the live log's own rename may delete, and shares reading
// and writing but not deletion. It opens only once every other handle
// shares delete, and refuses any that asks for it until it closes: an
// operator's delete or rename (which the system makes as an open, then a
// call on that handle) either came first, and this open is refused, or
// comes after the rename and finds no file by the live log's name. Renamed
// by name instead, an open made by another just before would delete or
// rename the fresh archive.
bool rename_through_own_handle(const char *archive)
{
    return rename_by_name(live.path, archive);
}

// A log that may be deleted (live_maybe_deleted) is renamed aside into
// the spare's name before the host lets go of it, which keeps it under
// Wine while it stays away from the name it was deleted under: its bytes
// go into a fresh log by that name, and the spare then goes. One that no
// fresh log takes stays in the spare, which the next start takes in; one
// that cannot be renamed at all is guarded again for its close.
void keep_through_a_delete(void)
{
    live_unguard();
    for (ULONGLONG begun = sys.GetTickCount64(); !rename_through_own_handle(live.spare);) {
        // Another that holds the log with delete access past the wait (a
        // delete loop between its open and its delete) lets a handle that
        // shares delete in: the log is renamed through one.
        if (sys.GetTickCount64() - begun >= guard_retry_ms) {
            if (rename_by_name(live.path, live.spare, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
                break;
            live_guard();
            return;
        }
        sys.Sleep(1);
    }
    live.state = live_in_spare;
    // No fresh log takes them (a full disk): they wait in the spare, as a
    // rename back would bring Wine's delete back with it.
    live_open_fresh(0);
}

} // namespace

bool live_guard(void)
{
    if (live.guard == INVALID_HANDLE_VALUE) {
        live.guard = open_guard(live.path, OPEN_EXISTING);
        if (live.guard == INVALID_HANDLE_VALUE || refuse_if_deleted(&live.guard)) {
            DWORD error = sys.GetLastError();
            live.guard_tried_at = sys.GetTickCount64();
            sys.SetLastError(error);
            return false;
        }
    }
    return true;
}

bool live_rename_soon(const char *archive, bool *guarded)
{
    // Another's delete or rename holds the file only between its open and
    // its call on it, and refuses the guard as it refuses the rename: once
    // it is done, the rename is tried again rather than the log copied.
    // A file whose delete is pending refuses both: it is copied and then
    // let go of. Wine tells no one of a delete; a log whose rename was
    // refused so is kept through one at the end (live_maybe_deleted). A rename
    // refused by what lets the guard in is tried once more: that was a
    // reader that shares read and write, and the log is copied, or another's
    // delete or rename that ended just before the guard's open. A reader
    // that shares read only, let in while the guard was down, refuses both
    // and may hold on: it is left to live_guard_again.
    bool again = false;
    snprintf(live.renamed_to, sizeof live.renamed_to, "%s", archive);
    for (ULONGLONG begun = sys.GetTickCount64();;) {
        if (rename_through_own_handle(archive))
            return true;
        DWORD refused = sys.GetLastError();
        *guarded = live_guard();
        if (refused == ERROR_SHARING_VIOLATION)
            live.state = live_maybe_deleted; // perhaps by a delete under way
        if (*guarded && refused == ERROR_SHARING_VIOLATION && !again) {
            again = true;
            live_unguard();
            continue;
        }
        if (*guarded || refused != ERROR_SHARING_VIOLATION || sys.GetLastError() != ERROR_SHARING_VIOLATION ||
            sys.GetTickCount64() - begun >= guard_retry_ms)
            return false;
        sys.Sleep(1);
    }
}

bool live_guard_again(void)
{
    if (live.guard != INVALID_HANDLE_VALUE || live_renamed() ||
        sys.GetTickCount64() - live.guard_tried_at < guard_retry_ms)
        return true;
    return live_guard() || (sys.GetLastError() == ERROR_SHARING_VIOLATION && !live_lost_name());
}

bool live_lost_name(void)
{
    return delete_pending(live.file) || sys.GetFileAttributesA(live.path) == INVALID_FILE_ATTRIBUTES;
}

DWORD live_whole_lines(const char *data, DWORD length)
{
    // A word at a time: output without line feeds is searched through at
    // every write, and a byte at a time that costs the pump a fifth.
    const unsigned long long ones = 0x0101010101010101ull;
    DWORD at = length;
    for (; at >= 8; at -= 8) {
        unsigned long long word;
        memcpy(&word, data + at - 8, 8);
        word ^= ones * '\n';
        if (((word - ones) & ~word & ones * 0x80) != 0)
            break; // a byte of this word is a line feed
    }
    for (DWORD end = at >= 8 ? at - 8 : 0; at > end; --at)
        if (data[at - 1] == '\n')
            return at;
    return 0;
}

bool live_write(const char *data, DWORD length, DWORD *written)
{
    *written = 0;
    // Where a step left the position (its seek back failed), the write
    // would go over the log's own bytes: it goes at the log's end.
    if (live.misplaced && !seek_to(live.file, live.size))
        return false;
    live.misplaced = false;
    if (!sys.WriteFile(live.file, data, length, written, NULL) || *written == 0)
        return false;
    DWORD lines = live_whole_lines(data, *written);
    if (lines > 0)
        live.line_end = live.size + lines;
    live.size += *written;
    return true;
}

ULONGLONG live_size(void)
{
    return live.size;
}

ULONGLONG live_line_end(void)
{
    return live.line_end;
}

// A live log deleted by another keeps its name, before Windows 10 1903,
// until its last handle closes, so no fresh one opens while the host holds
// it: its bytes go into the spare, after any that an ended host left there,
// which the host then writes instead, and its handle is let go.
bool park_deleted_log(void)
{
    HANDLE spare = sys.CreateFileA(live.spare, GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, NULL);
    if (spare == INVALID_HANDLE_VALUE)
        return false;
    ULONGLONG left = file_size(spare);
    if (!copy_range(live.file, 0, live.size, spare, left)) {
        cut_at(spare, left);
        sys.CloseHandle(spare);
        return false;
    }
    sys.CloseHandle(live.file);
    live.file = spare;
    live.size += left;
    live.line_end = left + live.line_end;
    live.state = live_in_spare;
    seek_to(spare, 0, FILE_END);
    return true;
}

// The fresh log `fresh` takes what it must of the file written until now:
// all of a deleted one or the spare (then deleted), or else the bytes from
// `cut` on when they can be moved. False, the fresh log as it was, when
// all cannot be had; `*spare_left` when the spare must go by its name.
bool take_into_fresh(HANDLE fresh, ULONGLONG at, ULONGLONG cut, bool all, ULONGLONG *moved, bool *spare_left)
{
    *moved = 0;
    *spare_left = false;
    if (!all) {
        // A file that went from the log's name (another renamed it, or
        // deleted it at once) is the log no more: its bytes from `cut` on
        // are copied, and it keeps them (a mapped one cannot be cut). A
        // fresh log that is not empty may be that same file. Bytes more
        // than memory holds (a line grown while rotations were refused)
        // go through the file too, which is then cut, or keeps them; a
        // log just renamed that keeps them (a reader mapped it) takes no
        // fresh log.
        if (cut >= live.size)
            return true;
        bool lost = live.state == live_lost_its_name && at == 0;
        if (lost || live.size - cut > live_tail_room) {
            if (copy_range(live.file, cut, live.size, fresh, at) && (lost || cut_at(live.file, cut))) {
                *moved = live.size - cut;
            } else {
                DWORD error = sys.GetLastError();
                cut_at(fresh, at);
                sys.SetLastError(error);
                return lost || live_renamed();
            }
        } else {
            // A call the system failed for a moment leaves the archive as
            // it was (or its tail put back): the move is made once more.
            tail_place place = move_tail(fresh, at, cut, cut, live.file);
            if (place == tail_unmoved || place == tail_in_back)
                place = move_tail(fresh, at, cut, cut, live.file);
            if (place == tail_in_to)
                *moved = live.size - cut;
        }
        return true;
    }
    if (!copy_range(live.file, 0, live.size, fresh, at)) {
        cut_at(fresh, at);
        return false;
    }
    // The spare goes through its own handle, or once closed by its name
    // (a log renamed into it has no handle that may delete).
    *spare_left = live.state == live_in_spare && !delete_open_file(live.file);
    *moved = live.size;
    return true;
}

bool live_open_fresh(ULONGLONG cut, const char *first, DWORD first_length)
{
    bool deleted = live.state == live_lost_its_name && delete_pending(live.file);
    HANDLE fresh, guard;
    bool created = false;
    bool opened = open_at(live.path, &fresh, &guard, &created);
    if (!opened && deleted && sys.GetLastError() == ERROR_ACCESS_DENIED && park_deleted_log())
        opened = open_at(live.path, &fresh, &guard, &created);
    bool all = deleted || live.state == live_in_spare;
    ULONGLONG fresh_size = opened ? file_size(fresh) : 0, moved = 0;
    bool spare_left = false;
    if (!opened)
        held.error = sys.GetLastError();
    DWORD put = 0;
    if (opened && !all && cut < live.size && first_length > 0 &&
        (!seek_to(fresh, fresh_size) || !sys.WriteFile(fresh, first, first_length, &put, NULL)))
        put = 0;
    bool taken = !opened || take_into_fresh(fresh, fresh_size + put, cut, all, &moved, &spare_left);
    if (!taken) {
        held.error = sys.GetLastError();
        sys.CloseHandle(fresh);
        sys.CloseHandle(guard);
        if (created) // made for nothing: the name is free again
            sys.DeleteFileA(live.path);
        opened = false;
        // A log just renamed that cannot give up its last line goes back
        // by its name, whole: the rotation is refused.
        if (!live_renamed() && rename_by_name(live.renamed_to, live.path)) {
            live_guard();
            sys.SetLastError(held.error);
            return false;
        }
        sys.SetLastError(held.error);
    }
    if (!opened) {
        // Writing goes on in the renamed file, whose lines end at the cut
        // (a leftover's last line ended with the run that wrote it).
        if (!live_renamed())
            live.state = live_renamed_aside;
        if (cut > live.line_end)
            live.line_end = cut;
        return false;
    }
    sys.CloseHandle(live.file);
    if (spare_left)
        sys.DeleteFileA(live.spare);
    live_unguard();
    live.file = fresh;
    live.guard = guard;
    live.state = live_by_its_name;
    ++live.fresh_opens;
    // The bytes moved were the old file's last: its last line end, if
    // among them, is the fresh log's.
    ULONGLONG from = live.size - moved;
    live.line_end = fresh_size + (live.line_end > from ? live.line_end - from : 0);
    // The size is where the writing goes on: what another appended as the
    // fresh log opened (an operator's echo) is counted with the log's own.
    live.size = fresh_size + put + moved;
    seek_to(fresh, 0, FILE_END, &live.size);
    return true;
}

bool live_take_leftover_spare(void)
{
    if (live.state != live_by_its_name || sys.GetFileAttributesA(live.spare) == INVALID_FILE_ATTRIBUTES)
        return true;
    HANDLE spare = sys.CreateFileA(live.spare, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (spare == INVALID_HANDLE_VALUE)
        return sys.GetLastError() != ERROR_SHARING_VIOLATION;
    ULONGLONG size = file_size(spare);
    if (copy_range(spare, 0, size, live.file, live.size)) {
        delete_open_file(spare);
        live.size += size;
        live.line_end = find_line_end(live.file, live.size);
    }
    sys.CloseHandle(spare);
    seek_to(live.file, 0, FILE_END);
    return true;
}

bool live_lift_tail(ULONGLONG cut)
{
    if (!hold_tail(cut, cut))
        return false;
    live.size = cut;
    return true;
}

void live_put_tail(void)
{
    if (put_tail(live.file, live.size))
        live.size += held.length;
    else
        lose_held();
    held.length = 0;
}

unsigned live_fresh_opens(void)
{
    return live.fresh_opens;
}

bool live_renamed(void)
{
    return live.state > live_maybe_deleted;
}

bool live_in_archive(void)
{
    return live.state == live_renamed_aside;
}

void live_set_gone(void)
{
    if (!live_renamed())
        live.state = live_lost_its_name;
}

bool live_copy_to(HANDLE to, ULONGLONG end)
{
    bool copied = copy_range(live.file, 0, end, to, 0);
    seek_to(live.file, 0, FILE_END);
    return copied;
}

bool live_keep_tail(ULONGLONG cut, HANDLE spill)
{
    tail_place place = move_tail(live.file, 0, cut, 0, spill);
    if (place == tail_unmoved)
        return false;
    // Elsewhere or in no file, the tail leaves the log empty.
    ULONGLONG kept = place == tail_in_to ? cut : live.size;
    live.size -= kept;
    live.line_end = live.line_end > kept ? live.line_end - kept : 0;
    return true;
}

const char *live_failed_step(void)
{
    return live.failed_step;
}
