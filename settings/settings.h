// Service settings: the values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Holmvik\kestrun\<service name>.
#pragma once

#include "log/log.h"
#include "platform/platform.h"

// Deletes the service's settings key with its values; the keys above it
// stay. The result is not reported: a key already gone changes nothing.
void delete_settings_key(const char *service);

// Creates the service's settings key if needed and gives it a protected
// access list, also when the key was left from before: full control for
// SYSTEM and Administrators, reading for the service's own SID. Nothing is
// reported.
void protect_settings_key(const char *service);

// The service's own SID (S-1-5-80-...), which the system derives from its
// name, in binary form; false when it cannot be computed.
enum { service_sid_size = 32 };
bool service_sid(const char *service, BYTE *sid);

// 0 with the value in `buffer`, or -1 with the cause in the thread's
// last-error value. After a failure that got past opening the key the
// buffer holds an empty string.
int read_service_setting(const char *service, const char *value_name, char *buffer, int capacity);

// Reads a value of any type as it is stored: 0 with its type and size, or
// -1 with the cause in the last-error value (ERROR_FILE_NOT_FOUND when the
// value is absent, ERROR_MORE_DATA when it does not fit).
int read_service_value(const char *service, const char *value_name, void *buffer, int capacity, DWORD *type,
                       DWORD *size);

// The same for a value that may be absent: 1 when it was read, 0 when it
// or the key is absent, -1 when it cannot be read (too large for `buffer`,
// or refused), the cause in the last-error value.
int read_optional_value(const char *service, const char *value_name, void *buffer, int capacity, DWORD *type,
                        DWORD *size);

// Stores `value_text` with its NUL; returns 0 or the registry status of the
// step that failed.
int write_service_setting(const char *service, const char *value_name, const char *value_text);

// Stores a value of any type in an existing settings key (the key is
// never made here); 0 or the registry status of the step that failed.
int write_service_value(const char *service, const char *value_name, DWORD type, const void *data, DWORD size);

// An optional REG_DWORD value from `least` to `most`: 1 with it in `value`,
// 0 when it is absent, -1 when it is of another type or size, out of
// range, or cannot be read.
int read_dword_setting(const char *service, const char *value_name, DWORD least, DWORD most, DWORD *value);

// `StopTimeoutMs`, how long a stop waits for the program after its Ctrl+C,
// read as above.
enum { stop_timeout_min_ms = 1000, stop_timeout_max_ms = 600000 };
int read_stop_timeout(const char *service, DWORD *ms);

// `EnvironmentExpand` (REG_DWORD, 0 or 1): 1 with `expand` set from it, 0
// when it is absent (`expand` false: Environment's values are literal), -1
// for data of another type or value.
int read_environment_expand(const char *service, bool *expand);

// `LogArchiveNames` (REG_SZ, "numbered" or "dated", whole): 1 with `dated`
// set from it, 0 when it is absent (`dated` false), -1 for data of another
// type or text, or a value that cannot be read.
int read_log_archive_names(const char *service, bool *dated);

// `DoneExitCodes`, the exit codes with which the program says it has
// finished its work (REG_MULTI_SZ of decimal numbers, 0 to 4294967295, at
// most 32): 1 with them in `codes` and their number in `count`, 0 when it
// is absent (count 0), -1 for data of another type, an empty list, an
// entry that is not such a number (an empty one inside the list too), or
// more than 32 entries.
enum { done_exit_codes_max = 32 };
int read_done_exit_codes(const char *service, DWORD *codes, DWORD *count);

// A text value, REG_SZ or REG_EXPAND_SZ, of at most `capacity` - 1 bytes
// as stored: 1 with it in `text`, 0 when it or the key is absent, -1 for
// data of another type or too long (with ERROR_INVALID_DATA) or a
// registry that refuses the read (with its status), the cause in the
// last-error value; `text` is empty then. With `type`, it is read as
// stored and its type given there, for expand_text_setting later; without,
// made ready for use at once, a failed expansion being -1 too.
int read_text_setting(const char *service, const char *value_name, char *text, int capacity, DWORD *type);

// A text value as the host uses it, into `result` (`capacity` bytes, at
// most text_setting_max; it may be `text` itself): REG_SZ as it is,
// REG_EXPAND_SZ with its %NAME% references expanded as the system expands
// them, against this process's environment. 0, or -1 with
// ERROR_INVALID_DATA when the result does not fit or cannot be expanded
// (`result` is then left alone). A NULL `result` asks only whether it
// would fit. One thread at a time.
enum { text_setting_max = 8192 };
int expand_text_setting(const char *text, DWORD type, char *result, int capacity);

// What a stop takes, which the host and the operator's verbs must agree on.
enum {
    // How long a stop waits for the program after its Ctrl+C, unless the
    // service's StopTimeoutMs says otherwise.
    stop_wait_ms = 20000,
    // Once the program's tree is ended, the longest wait for it to go. With
    // the stop wait and the log's drain it bounds a whole stop.
    tree_end_wait_ms = 3000,
    // What the preshutdown timeout gives beyond the whole stop's bound.
    preshutdown_margin_ms = 5000,
};

// The longest a whole stop takes with this stop wait: the wait, the end of
// the tree and the log's drain (log/log.h). The host's stop-pending hint.
inline DWORD whole_stop_bound_ms(DWORD wait)
{
    return wait + tree_end_wait_ms + log_drain_wait_ms;
}

// What may be waited for such a stop from outside: the whole stop and a
// margin. A reboot's preshutdown timeout, and how long `stop` polls.
inline DWORD outside_stop_wait_ms(DWORD wait)
{
    return whole_stop_bound_ms(wait) + preshutdown_margin_ms;
}
