// Command front end: verb dispatch, usage text and the one report of a
// failed system call.
#pragma once

#include "platform/platform.h"

// The name given to `run`, at most 255 characters and always terminated.
extern char hosted_service_name[256];

// Selects the verb of a command line and returns the process exit code.
int dispatch_command(int argc, char **argv);

// Writes the usage text to standard error.
void print_usage(void);

// "<what>: (<code>) <system text>" on standard error, for the thread's
// last-error value. Call it right after the failed call.
void print_system_error(const char *what);
// The same line for `code`, into `text` (cut to `size`, always ended);
// with a NULL `what`, "(<code>) <system text>".
void format_system_error(char *text, size_t size, const char *what, DWORD code);
