#include "cli/cli.h"
#include "platform/platform.h"

void print_system_error(const char *what)
{
    // First, before anything else can replace the code.
    DWORD code = sys.GetLastError();
    char text[512];
    DWORD length = sys.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0,
                                      text, sizeof text, NULL);
    if (length == 0) {
        // No text for this code: keep the line's form and still end it.
        print_to(stderr, "%s: (%lu) unknown error\n", what, (unsigned long)code);
        return;
    }
    print_to(stderr, "%s: (%lu) %s", what, (unsigned long)code, text);
}
