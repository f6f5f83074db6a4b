// Rotation and the archives' names: when the live log is due to go aside
// by age, and how its content becomes an archive. Only the pump's thread
// uses it, on the live log of log/log_file.h.
#pragma once

#include "log/log.h"

// `moved` is told of each archive that a rotation moves; `host` keeps the
// log's beginning.
void rotation_reset(const char *path, const log_limits *limits, const log_host *host, void (*moved)(void));
// A copy that an ended host left half made goes: its content is still in
// the live log. A new archive that one left waiting in <log>.0 takes its
// place.
void rotation_remove_leftover(void);
// The live log was just opened: a new one begins its period now, one from
// an earlier run goes on with its own.
void rotation_begin(bool created);
// Whether the live log has been written for its period.
bool rotation_due_by_age(void);
void rotation_restart_period(void);
// One rotation: the live log's bytes up to `cut` become the newest
// archive, and those after it stay in the live log. False with nothing
// archived changed, the step and the system's error in rotation_failure.
bool rotate_live_log(ULONGLONG cut);
void rotation_failure(const char **step, DWORD *error);
// Whether a new archive waits in <log>.0 for a reader of an older one to
// let go; rotation_settle tries to move it into place now.
bool rotation_waits(void);
bool rotation_settle(void);
