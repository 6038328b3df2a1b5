// pelmo-desk: the web view's commands (serve, user, token) go to the server,
// everything else to the command line.
#include <cstring>

#include "cli/Commands.h"
#include "server/Commands.h"

int main(int argc, char** argv)
{
    if (argc > 1 && desk::IsServerCommand(argv[1])) return desk::RunServerCli(argc, argv);
    return desk::RunCli(argc, argv);
}
