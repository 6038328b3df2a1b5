// Must not compile: the server stands beside the command line, not above it.
#include "server/Server.h"
#include "cli/Commands.h"
