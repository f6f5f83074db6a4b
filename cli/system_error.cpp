#include <stdio.h>

#include "cli/cli.h"
#include "platform/platform.h"

void format_system_error(char *text, size_t size, const char *what, DWORD code)
{
    char message[512];
    DWORD length = sys.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                                      message, sizeof message, NULL);
    // No text for this code: keep the line's form and still end it.
    if (length == 0)
        snprintf(message, sizeof message, "unknown error\n");
    snprintf(text, size, "%s%s(%lu) %s", what != NULL ? what : "", what != NULL ? ": " : "", (unsigned long)code,
             message);
}

void print_system_error(const char *what)
{
    // First, before anything else can replace the code.
    DWORD code = sys.GetLastError();
    char text[832];
    format_system_error(text, sizeof text, what, code);
    print_to(to_stderr, "%s", text);
}
