#pragma once
// The web view's commands: serve, user and token.
namespace desk {

bool IsServerCommand(const char* name);
int RunServerCli(int argc, char** argv);

}  // namespace desk
