// The install command's pure parts: the option scan and the wrapped command
// line. They use no system type, so they build on any platform.
#pragma once

#include <stddef.h>

#include "platform/text.h"

struct install_options {
    const char *work_dir;    // "" unless -w
    const char *log_file;    // "" unless -l
    const char *description; // NULL unless -D
    bool manual_start;       // -a manual
    int program_index;       // first argument after "--"
    const char *bad_option;  // the word that ended the scan, for scan_unknown_option
};

enum scan_result { scan_ok, scan_missing_program, scan_unknown_option };

// Reads the options of "install" from argument 3 on.
scan_result scan_install_options(int argc, const char *const *argv, install_options *options);

// Joins `count` words, a program and its arguments, into one command line
// that the Windows splitting rules take apart into exactly those words. A
// lead byte and its trail byte are one character, never a backslash or a
// quote.
// Returns its length, or -1 when it would not fit in `capacity` bytes with
// its NUL, or -2 when the program holds a double quote (a command line
// cannot carry one in its first word). On failure `buffer` holds "".
int build_command_line(int count, const char *const *words, char *buffer, size_t capacity,
                       lead_byte_test is_lead_byte = NULL);
