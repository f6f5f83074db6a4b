// Service administration: the operator's verbs.
#pragma once

// "install": returns 0 installed, 1 a system call failed, 2 usage error.
int install_service(int argc, char **argv);

// "uninstall", "start", "stop" and "status": returns 0 success, 1 a system
// call failed or a stop did not finish, 3 status of a service not running.
int service_control_command(const char *verb, const char *service);

enum {
    scm_poll_limit = 300,
    scm_poll_pause_ms = 100,
    // How long the SCM must go on showing a stop whose process has ended
    // before the host counts as gone.
    host_end_settle_ms = 1500,
};
