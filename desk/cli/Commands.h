#pragma once
// The command line of pelmo-desk: ingest, check, diff and sql.
// Exit codes: 0 success, 1 something was refused or a rule failed, 2 a usage
// error or an unusable database.
namespace desk {

int RunCli(int argc, char** argv);

}  // namespace desk
