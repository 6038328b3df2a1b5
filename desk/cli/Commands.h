#pragma once
// The command line of pelmo-desk: ingest, list, check, diff, sql and reparse.
// Exit codes: 0 success, 1 something was refused or a rule failed, 2 a usage
// error or an unusable database, 3 a finding at or above check --fail-on.
namespace desk {

int RunCli(int argc, char** argv);

}  // namespace desk
