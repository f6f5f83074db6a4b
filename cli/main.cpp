#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "cli/cli.h"

int main(int argc, char **argv)
{
    // The tool's texts reach the streams byte for byte: a line ends with
    // "\n" as written, and a system text keeps its own CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return dispatch_command(argc, argv);
}

#ifdef __MINGW32__
// The exe begins here, not in MinGW's start-up code, which the link leaves
// out (-nostartfiles): that code's runtime relocations, thread-local
// callbacks, signal bridge and floating-point set-up serve nothing this
// program uses, and they were a sixth of the exe. Its arguments come from
// msvcrt as that code gets them, without wildcard expansion; main runs the
// static constructors first, as it does under any start-up; exit flushes
// the streams. MSVC keeps its own start-up.
struct msvcrt_startup_info {
    int new_mode;
};
extern "C" int __cdecl __getmainargs(int *argc, char ***argv, char ***env, int expand_wildcards,
                                     msvcrt_startup_info *info);
extern "C" void __cdecl __set_app_type(int type);

// What start-up code keeps for the exe: functions to run at exit (the
// static destructors), run by msvcrt's exit.
extern "C" int __cdecl atexit(void(__cdecl *function)(void))
{
    return _onexit((_onexit_t)function) != NULL ? 0 : -1;
}

extern "C" void kestrun_start(void)
{
    int argc = 0;
    char **argv = NULL;
    char **env = NULL;
    msvcrt_startup_info info = {0};
    __set_app_type(1); // a console program: the runtime's own errors go to stderr
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv));
}
#endif
