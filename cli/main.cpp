#include "cli/cli.h"

int main(int argc, char **argv)
{
    return dispatch_command(argc, argv);
}
