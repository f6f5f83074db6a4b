#include <stdio.h>
#include <string.h>

#include "admin/admin.h"
#include "cli/cli.h"
#include "host/host.h"
#include "platform/platform.h"

char hosted_service_name[256];

static const char usage_text[] =
    "kestrun: run a program as a windows service\n"
    "  kestrun install <name> [-w workdir] [-l logfile] [-D descr] [-a auto|manual] -- <program> [args]\n"
    "  kestrun uninstall <name>\n"
    "  kestrun start|stop|status <name>\n";

void print_usage(void)
{
    // The size leaves out the terminating zero.
    sys.write_bytes(usage_text, 1, sizeof usage_text - 1, stderr);
}

static int run_service_dispatcher(const char *name)
{
    snprintf(hosted_service_name, sizeof hosted_service_name, "%s", name);

    SERVICE_TABLE_ENTRYA table[2] = {
        {hosted_service_name, host_service_main},
        {NULL, NULL},
    };
    if (sys.StartServiceCtrlDispatcherA(table))
        return 0;
    print_system_error("StartServiceCtrlDispatcher (run is for the service manager)");
    return 1;
}

int dispatch_command(int argc, char **argv)
{
    const char *verb = argc >= 3 ? argv[1] : "";
    if (strcmp(verb, "run") == 0)
        return run_service_dispatcher(argv[2]);
    if (strcmp(verb, "install") == 0)
        return install_service(argc, argv);
    if (strcmp(verb, "uninstall") == 0 || strcmp(verb, "start") == 0 || strcmp(verb, "stop") == 0 ||
        strcmp(verb, "status") == 0)
        return service_control_command(verb, argv[2]);
    print_usage();
    return 2;
}
