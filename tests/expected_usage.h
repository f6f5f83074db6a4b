// The usage text as both test layers expect it, byte for byte.
#pragma once

#include <string>

inline const std::string expected_usage =
    "kestrun: run a program as a windows service\n"
    "  kestrun install <name> [-w workdir] [-l logfile] [-D descr] [-a auto|manual] -- <program> [args]\n"
    "  kestrun uninstall <name>\n"
    "  kestrun start|stop|status <name>\n";
