// The host's voice in the Application log, under the source "kestrun":
// few events, each worth reading. A failure to report changes nothing the
// host does or tells the SCM.
#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "host/host.h"


void open_event_source(void)
{
    // Kept for the life of the process: the log thread may report until
    // the process ends.
    if (run.event_source == NULL)
        run.event_source = sys.RegisterEventSourceA(NULL, "kestrun");
}

void report_event(DWORD id, const char *second, const char *third, const char *fourth)
{
    if (run.event_source == NULL)
        return;
    // The type is the ID's own severity, so the two cannot disagree.
    WORD type = EVENTLOG_INFORMATION_TYPE;
    if ((id >> 30) == 2)
        type = EVENTLOG_WARNING_TYPE;
    else if ((id >> 30) == 3)
        type = EVENTLOG_ERROR_TYPE;
    const char *strings[4] = {hosted_service_name, second, third, fourth};
    WORD count = 1;
    while (count < 4 && strings[count] != NULL)
        ++count;
    sys.ReportEventA(run.event_source, type, 0, id, NULL, count, 0, strings, NULL);
}

void report_system_error(DWORD id, const char *second, const char *what, DWORD code, const char *third)
{
    char text[512];
    format_system_error(text, sizeof text, what, code);
    // The system's texts end with a line break, which an event needs not.
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        text[--length] = '\0';
    if (third != NULL)
        report_event(id, second, third, text);
    else
        report_event(id, second, text);
}
