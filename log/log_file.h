// The live log: the file the pump writes, and the guard that keeps it from
// a delete or a rename while it is written. Only the pump's thread uses it.
#pragma once

#include "platform/platform.h"

// Told of each chunk of a copy as it is done; false ends the copy there
// (the host is closing the log).
typedef bool (*copy_chunk_done)(DWORD bytes);
// Told of a last, unended line that a rotation lifted out of the log and no
// file then took (a full disk refused the fresh log and the way back), or
// of whole lines that a deleted live log took with it: the bytes as the log
// held them (NULL when they could not be read), and the error.
typedef void (*tail_lost_fn)(const char *bytes, DWORD length, DWORD error);

// Forgets any earlier live log: the log is `path`, not open. While a
// deleted live log keeps its name, the host writes "<path>.~~" instead.
void live_reset(const char *path, copy_chunk_done chunk_done, tail_lost_fn tail_lost);
const char *live_path(void);

// Opens the live log with the pump's handle, then its guard. False with
// the system's error when it cannot be opened; `created` tells a new file
// from one that was there. A guard that cannot be had leaves the log open
// without it (live_guard_again tries later).
bool live_open(bool *created);
bool live_is_open(void);
void live_close(void);
void live_unguard(void);
// Takes the guard again, at most once in guard_retry_ms while it is
// refused. False when the live log has gone from its name (an operator's
// delete or rename in a moment without the guard).
bool live_guard_again(void);
// Whether the live log's file has lost its name: deleted (its delete
// pending, or done), or no file is there.
bool live_lost_name(void);
bool live_guard(void);
// Renames the live log, the guard let go, to `archive`; its handles
// follow it. Tried again for up to guard_retry_ms while another's delete or
// rename under way refuses it. False when it stays unrenamed (a reader
// holds the log without sharing delete, or another's delete or rename
// outlasted the wait), `*guarded` then telling whether the guard is held
// again.
bool live_rename_soon(const char *archive, bool *guarded);

// Renames the open `file`, which may delete, to `to`, where no file may
// be; its handles follow it.
bool rename_open_file(HANDLE file, const char *to);
// Deletes the open `file`, which may delete: it goes once its last handle
// has closed, a name that other handles hold open perhaps only then.
bool delete_open_file(HANDLE file);

// How many of the first `length` bytes make whole lines: up to and with
// the last line feed among them; 0 when there is none.
DWORD live_whole_lines(const char *data, DWORD length);
// One write at the log's end: what it took in `written`.
bool live_write(const char *data, DWORD length, DWORD *written);
ULONGLONG live_size(void);
// Where the last whole line ends: just past the last line feed written
// (the size when the file ends with a whole line; for a log from before,
// as far as its last 64 KiB tell).
ULONGLONG live_line_end(void);

// After the live log was renamed aside: a fresh live log is opened and
// takes the renamed file's bytes from `cut` on, which the renamed file
// then loses (unless it cannot be cut, or they are more than
// live_tail_room: they stay there). False when no fresh log can be opened: writing goes on in
// the renamed file, `live_renamed()` tells so.
// What an ended host left in the spare (its live log's name stayed taken
// to the end) goes on at the end of the live log, and the spare goes.
// False, with ERROR_SHARING_VIOLATION, while a reader that shares no
// delete keeps it from being taken.
bool live_take_leftover_spare(void);
// A live log that another deleted gives all it holds, moved into the fresh
// one (by way of the spare while its name stays taken), and so does the
// spare, which then goes. `first`, when given, goes before the bytes
// taken from `cut` on (the stamp of a line's rest).
bool live_open_fresh(ULONGLONG cut, const char *first = NULL, DWORD first_length = 0);
// How many fresh live logs live_open_fresh has opened since live_reset.
unsigned live_fresh_opens(void);
bool live_renamed(void);
// Whether the output goes on in the archive that the live log was renamed
// to, no fresh log having opened.
bool live_in_archive(void);
// The live log has gone from its name by another's delete or rename: the
// next live_open_fresh opens a fresh one, letting go of this one first
// when its name stays taken by a pending delete. A file the host renamed
// aside itself (the archive, the spare) stays what it is.
void live_set_gone(void);
// Copies the live log's first `end` bytes into `to` (at its start).
bool live_copy_to(HANDLE to, ULONGLONG end);
// The most of a live log's last, unended line that a rotation moves: a
// longer one stays with the archive.
enum { live_tail_room = 64 * 1024 };
// The live log's bytes from `cut` on (at most live_tail_room: a last line
// not yet ended) wait in memory, the log cut before them; false with the
// log as it was when it cannot be cut (a reader mapped it).
// live_put_tail writes them at the end of the file written now: a fresh
// log, the archive when none opened, or the live log again.
bool live_lift_tail(ULONGLONG cut);
void live_put_tail(void);
// The live log keeps only its bytes from `cut` on (at most live_tail_room),
// moved to its start; false with the log as it was when it cannot be cut
// (a reader mapped it). Bytes that cannot be written there once it is cut
// (a lock over its start) go to the end of `spill`, when there is one.
bool live_keep_tail(ULONGLONG cut, HANDLE spill);

// The step of the last call that failed (the system's error is the
// last-error value it left).
const char *live_failed_step(void);
