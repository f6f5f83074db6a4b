#include <stdio.h>
#include <string.h>

#include "admin/admin.h"
#include "admin/command_line.h"
#include "cli/cli.h"
#include "platform/platform.h"
#include "settings/settings.h"

enum {
    command_line_size = 8192,
    module_path_size = MAX_PATH,
    binary_path_size = 324,
    setting_path_size = 260,     // what the host reads WorkDir and LogFile into
    service_name_limit = 255,    // what `run` keeps of a name
    program_path_size = MAX_PATH, // a program path install makes full
};

static const char missing_program[] = "install: missing -- <program> [args]\n";

// The binary path that the SCM starts; a name with a blank is quoted so
// that it reaches `run` whole. 0, or -1 when it does not fit, which with a
// module path that fits its 260 bytes only a long name can cause.
static int format_binary_path(const char *module_path, const char *service, char *binary_path)
{
    bool quote_name = find_ansi_character(service, " \t") != NULL;
    int length = snprintf(binary_path, binary_path_size, quote_name ? "\"%s\" run \"%s\"" : "\"%s\" run %s",
                          module_path, service);
    return length >= 0 && length < binary_path_size ? 0 : -1;
}

// "X:\..." or "\\...": a path that names its place whatever the current
// directory. Everything else is read against where install runs.
static bool is_absolute_path(const char *path)
{
    bool separator_first = path[0] == '\\' || path[0] == '/';
    if (separator_first)
        return path[1] == '\\' || path[1] == '/';
    bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

enum path_outcome { path_ok, path_too_long, path_failed };

// The full path that `path` names from the current directory, into
// `full` of `size` bytes.
static path_outcome full_path_of(const char *path, char *full, DWORD size)
{
    DWORD length = sys.GetFullPathNameA(path, size, full, NULL);
    if (length == 0)
        return path_failed;
    return length < size ? path_ok : path_too_long;
}

// A relative -w or -l becomes the full path it names here: the host runs
// elsewhere (in the system directory) and would read it against that.
static path_outcome resolve_setting_path(const char **value, char *full)
{
    if ((*value)[0] == '\0' || is_absolute_path(*value))
        return path_ok;
    path_outcome outcome = full_path_of(*value, full, setting_path_size);
    if (outcome == path_ok)
        *value = full;
    return outcome;
}

static bool is_file(const char *path)
{
    DWORD attributes = sys.GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program as the host should find it. A path with a directory part,
// or drive-relative, becomes the full path it names here; a bare name that
// is a file here (as given, or with ".exe") becomes that file's full path,
// as the command prompt would run it; any other bare name is left for the
// system's search at launch, and an absolute path stays as typed.
static path_outcome resolve_program(const char **program, char *full)
{
    const char *name = *program;
    if (name[0] == '\0' || is_absolute_path(name))
        return path_ok;
    char with_extension[program_path_size];
    if (find_ansi_character(name, "\\/:") == NULL && !is_file(name)) {
        if (strchr(name, '.') != NULL || strlen(name) + 4 >= sizeof with_extension)
            return path_ok;
        snprintf(with_extension, sizeof with_extension, "%s.exe", name);
        if (!is_file(with_extension))
            return path_ok;
        name = with_extension;
    }
    path_outcome outcome = full_path_of(name, full, program_path_size);
    if (outcome == path_ok)
        *program = full;
    return outcome;
}

// Takes back a service that install has just created, with whatever part
// of its settings key was written. True when the SCM accepted the deletion.
static bool remove_new_service(const char *service)
{
    bool removed = false;
    SC_HANDLE scm = sys.OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (scm != NULL) {
        SC_HANDLE created = sys.OpenServiceA(scm, service, DELETE);
        if (created != NULL) {
            removed = sys.DeleteService(created) != 0;
            sys.CloseServiceHandle(created);
        }
        sys.CloseServiceHandle(scm);
    }
    delete_settings_key(service);
    return removed;
}

// The event source "kestrun" in the Application log, whose texts are in
// this exe. Every install writes it again, so it names the exe that runs
// the services; no uninstall removes it, as other services share it. Like
// the other refinements, what fails here is not looked at.
static void register_event_source(const char *module_path)
{
    HKEY key;
    if (sys.RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kestrun", 0,
                            NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, NULL, &key, NULL) != ERROR_SUCCESS)
        return;
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    sys.RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE *)module_path,
                       (DWORD)strlen(module_path) + 1);
    sys.RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, (const BYTE *)&types, sizeof types);
    sys.RegCloseKey(key);
}

int install_service(int argc, char **argv)
{
    char command_line[command_line_size];
    memset(command_line, 0, sizeof command_line);

    const char *service = argv[2];
    install_options options;
    switch (scan_install_options(argc, argv, &options)) {
    case scan_missing_program:
        print_to(to_stderr, "%s", missing_program);
        return 2;
    case scan_unknown_option:
        print_to(to_stderr, "unknown option %s\n", options.bad_option);
        return 2;
    case scan_ok:
        break;
    }

    // Empty words before the program add nothing to the command line.
    while (options.program_index < argc && argv[options.program_index][0] == '\0')
        ++options.program_index;
    if (options.program_index >= argc) {
        print_to(to_stderr, "%s", missing_program);
        return 2;
    }

    // Nothing is cut: a cut value would make a service that runs the wrong
    // thing after an install that reported success. Limits are in bytes: a
    // character can take several.
    if (strlen(service) > service_name_limit) {
        print_to(to_stderr, "install: service name too long (at most %d bytes)\n", service_name_limit);
        return 2;
    }
    if (find_ansi_character(service, "\"") != NULL) {
        print_to(to_stderr, "install: service name holds a double quote\n");
        return 2;
    }
    // The SCM expands %NAME% in the binary path, so `run` would be handed
    // another name than the one registered.
    if (find_ansi_character(service, "%") != NULL) {
        print_to(to_stderr, "install: service name holds a percent sign\n");
        return 2;
    }
    char work_dir_full[setting_path_size];
    char log_file_full[setting_path_size];
    char program_full[program_path_size];
    const char *program = argv[options.program_index];
    // A failure is reported at once, while the last-error value is its own.
    path_outcome work_dir_outcome = resolve_setting_path(&options.work_dir, work_dir_full);
    path_outcome log_file_outcome =
        work_dir_outcome == path_failed ? path_failed : resolve_setting_path(&options.log_file, log_file_full);
    path_outcome program_outcome =
        log_file_outcome == path_failed ? path_failed : resolve_program(&program, program_full);
    if (program_outcome == path_failed) {
        print_system_error("GetFullPathName");
        return 1;
    }
    if (work_dir_outcome == path_too_long || strlen(options.work_dir) >= setting_path_size) {
        print_to(to_stderr, "install: work directory too long (at most %d bytes)\n", setting_path_size - 1);
        return 2;
    }
    if (log_file_outcome == path_too_long || strlen(options.log_file) >= setting_path_size) {
        print_to(to_stderr, "install: log file path too long (at most %d bytes)\n", setting_path_size - 1);
        return 2;
    }
    if (program_outcome == path_too_long) {
        print_to(to_stderr, "install: program path too long (at most %d bytes)\n", program_path_size - 1);
        return 2;
    }
    // The command line is built from argv with the program as resolved.
    argv[options.program_index] = (char *)program;
    int length = build_command_line(argc - options.program_index, argv + options.program_index, command_line,
                                    sizeof command_line, ansi_lead_byte);
    if (length == -2) {
        print_to(to_stderr, "install: program path holds a double quote\n");
        return 2;
    }
    if (length < 0) {
        print_to(to_stderr, "install: command line too long (at most %d bytes)\n", command_line_size - 1);
        return 2;
    }

    char module_path[module_path_size];
    DWORD module_length = sys.GetModuleFileNameA(NULL, module_path, sizeof module_path);
    if (module_length == 0) {
        print_system_error("GetModuleFileName");
        return 1;
    }
    if (module_length >= sizeof module_path) {
        print_to(to_stderr, "install: the path of kestrun.exe is too long (at most %d bytes)\n", module_path_size - 1);
        return 1;
    }
    if (find_ansi_character(module_path, "%") != NULL) {
        print_to(to_stderr, "install: the path of kestrun.exe holds a percent sign\n");
        return 1;
    }
    char binary_path[binary_path_size];
    if (format_binary_path(module_path, service, binary_path) != 0) {
        print_to(to_stderr, "install: service name too long for the binary path (at most %d bytes)\n",
                 binary_path_size - 1);
        return 2;
    }

    SC_HANDLE scm = sys.OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
    if (scm == NULL) {
        print_system_error("OpenSCManager");
        return 1;
    }
    const char *display_name = options.description != NULL ? options.description : service;
    DWORD start_type = options.manual_start ? SERVICE_DEMAND_START : SERVICE_AUTO_START;

    SC_HANDLE service_handle = NULL;
    DWORD error = 0;
    for (int attempt = 0; attempt < scm_poll_limit; ++attempt) {
        service_handle = sys.CreateServiceA(scm, service, display_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                            start_type, SERVICE_ERROR_NORMAL, binary_path, NULL, NULL,
                                            "Tcpip\0", NULL, NULL);
        if (service_handle != NULL)
            break;
        error = sys.GetLastError();
        if (error != ERROR_SERVICE_MARKED_FOR_DELETE)
            break;
        // The old service of this name is still going away.
        sys.Sleep(scm_poll_pause_ms);
    }
    if (service_handle == NULL) {
        sys.SetLastError(error); // the failed attempt's code, whatever the pause did
        print_system_error("CreateService");
        sys.CloseServiceHandle(scm);
        return 1;
    }

    if (options.description != NULL) {
        SERVICE_DESCRIPTIONA description;
        description.lpDescription = (LPSTR)options.description;
        sys.ChangeServiceConfig2A(service_handle, SERVICE_CONFIG_DESCRIPTION, &description);
    }
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 5000},
        {SC_ACTION_RESTART, 5000},
        {SC_ACTION_RESTART, 60000},
    };
    SERVICE_FAILURE_ACTIONSA failure_actions;
    failure_actions.dwResetPeriod = 86400;
    failure_actions.lpRebootMsg = NULL;
    failure_actions.lpCommand = NULL;
    failure_actions.cActions = 3;
    failure_actions.lpsaActions = actions;
    sys.ChangeServiceConfig2A(service_handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions);
    // Without this flag the SCM restarts only a service process that dies
    // unreported; the host always reports its program's end as a stop with
    // an error, so that end is what must count as a failure.
    SERVICE_FAILURE_ACTIONS_FLAG on_failure;
    on_failure.fFailureActionsOnNonCrashFailures = TRUE;
    sys.ChangeServiceConfig2A(service_handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_failure);
    // The service's own SID goes into the token of whatever account runs
    // it, so that a lesser account can read the settings key, whose list
    // names that SID.
    SERVICE_SID_INFO sid_info;
    sid_info.dwServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED;
    sys.ChangeServiceConfig2A(service_handle, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info);
    // A reboot waits for the whole stop of the default stop wait; a longer
    // StopTimeoutMs is covered by the host at each start.
    SERVICE_PRESHUTDOWN_INFO preshutdown;
    preshutdown.dwPreshutdownTimeout = outside_stop_wait_ms(stop_wait_ms);
    sys.ChangeServiceConfig2A(service_handle, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
    sys.CloseServiceHandle(service_handle);
    sys.CloseServiceHandle(scm);

    // A service without its settings can only fail at every start, so one
    // that cannot be given them is taken back rather than reported installed.
    protect_settings_key(service);
    int status = write_service_setting(service, "Command", command_line);
    if (status == ERROR_SUCCESS)
        status = write_service_setting(service, "WorkDir", options.work_dir);
    if (status == ERROR_SUCCESS)
        status = write_service_setting(service, "LogFile", options.log_file);
    if (status != ERROR_SUCCESS) {
        bool removed = remove_new_service(service);
        sys.SetLastError((DWORD)status);
        print_system_error(removed ? "install: settings not stored, service removed"
                                   : "install: settings not stored, service left registered");
        return 1;
    }

    register_event_source(module_path);
    print_to(to_stdout, "installed service %s\n  command: %s\n  workdir: %s\n  log:     %s\n", service, command_line,
             options.work_dir, options.log_file);
    return 0;
}
