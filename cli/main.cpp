#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "cli/cli.h"

int main(int argc, char **argv)
{
    // The tool's texts reach the streams byte for byte: a line ends with
    // "\n" as written, and a system text keeps its own CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return dispatch_command(argc, argv);
}
