/*
 * Builds the pelmo-desk command line for serve, user and token with CLI11 and runs the chosen
 * subcommand. serve resolves the database name and hands ServeOptions to Serve. Every other
 * subcommand opens the database through OpenAccounts, which prepares the archive schema and then
 * the account tables, and calls one Accounts function. Passwords come from the terminal with echo
 * off, or from standard input. The result is the process exit code: 0 when done, 1 when the named
 * user or token does not exist, and 2 for usage errors and any exception.
 */
#include "server/Commands.h"

#include <CLI/CLI.hpp>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "server/Accounts.h"
#include "server/Server.h"
#include "store/Schema.h"

namespace desk {

namespace {

// Exit codes returned by RunServerCli.
constexpr int kOk = 0, kRefused = 1, kUsage = 2;

// The --db value wins, then a non-empty PELMO_DESK_DB, then pelmo-desk.db in the current
// directory.
std::string ChosenDb(const std::string& given)
{
    if (!given.empty()) return given;
    if (const char* env = std::getenv("PELMO_DESK_DB"); env && *env) return env;
    return "pelmo-desk.db";
}

// PrepareSchema runs before PrepareAccounts because desk_cases references the archives table.
std::unique_ptr<Connection> OpenAccounts(const std::string& db)
{
    auto c = OpenDatabase(ChosenDb(db), OpenMode::ReadWrite);
    PrepareSchema(*c);
    PrepareAccounts(*c);
    return c;
}

// A line from the terminal without echo, or from standard input.
std::string ReadSecret(const char* prompt, bool fromStdin)
{
    std::string line;
    // Piped input or --password-stdin reads one line as it is, dropping only a trailing carriage
    // return left by CRLF input. End of input is an error.
    if (fromStdin || !isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, line)) throw std::runtime_error("no password on standard input");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::cerr << prompt << std::flush;
    // Echo is off only for the one getline, and the saved settings are restored right after. The
    // newline is written because the user's Enter was not echoed.
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
    return line;
}

}  // namespace

// True only for the three top-level names that RunServerCli handles.
bool IsServerCommand(const char* name)
{
    return !std::strcmp(name, "serve") || !std::strcmp(name, "user") || !std::strcmp(name, "token");
}

int RunServerCli(int argc, char** argv)
{
    CLI::App app{"pelmo-desk: the web view (serve), its users and its API tokens", "pelmo-desk"};
    // Exactly one subcommand must be given; user and token likewise each demand exactly one of
    // theirs.
    app.require_subcommand(1);
    ServeOptions so;
    std::string db, name;
    bool stdinPassword = false, uploadOnly = false;

    auto* serve = app.add_subcommand("serve", "Serve the desk to the team in the browser and to the API");
    serve->add_option("--db", so.db, "an SQLite database file, or a postgresql:// URI (else $PELMO_DESK_DB, else pelmo-desk.db here)");
    serve->add_option("--listen", so.listen, "ADDR:PORT to listen on (default 127.0.0.1:8080)");
    serve->add_option("--archives", so.archives,
                      "the folder archives are kept in, by SHA-256 (default pelmo-desk-archives/ beside an SQLite "
                      "database; required with PostgreSQL)");
    serve->add_option("--tls-cert", so.tlsCert, "PEM certificate (chain) for HTTPS");
    serve->add_option("--tls-key", so.tlsKey, "PEM private key for HTTPS");
    serve->add_flag("--insecure-http", so.insecureHttp, "serve plain HTTP on an address other than loopback (behind a TLS proxy)");
    // Range checks reject bad values at parse time; for example, --max-upload 0 is a ParseError
    // and exits with kUsage.
    serve->add_option("--max-upload", so.maxUpload, "the largest archive taken, bytes (default 268435456)")->check(CLI::Range(uint64_t(1), uint64_t(1) << 40));
    serve->add_option("--read-timeout", so.readTimeout, "seconds a client may keep the server waiting (default 30)")->check(CLI::Range(1, 3600));
    serve->add_option("--max-uploads", so.maxUploads, "uploads received at once; past them the answer is 503 (default 128)")->check(CLI::Range(1, 1000));
    serve->add_option("--max-ingests", so.maxIngests, "received uploads ingested at once; the others wait (default 2)")->check(CLI::Range(1, 64));
    serve->add_option("--session-hours", so.sessionHours, "how long a sign-in lasts (default 12)")->check(CLI::Range(1, 24 * 30));
    serve->footer("Examples:\n  pelmo-desk serve --db tickets.db\n"
                  "  pelmo-desk serve --db postgresql://desk@db/desk --archives /srv/desk/archives \\\n"
                  "      --listen 0.0.0.0:8443 --tls-cert /etc/desk/cert.pem --tls-key /etc/desk/key.pem\n"
                  "Create a user first: pelmo-desk user add NAME --db ...");

    auto* user = app.add_subcommand("user", "Users of the web view: add, list, remove");
    user->require_subcommand(1);
    auto* userAdd = user->add_subcommand("add", "Add a user; the password is asked twice, or read from standard input");
    userAdd->add_option("NAME", name, "the user's name")->required();
    userAdd->add_flag("--password-stdin", stdinPassword, "read the password (one line) from standard input");
    auto* userList = user->add_subcommand("list", "List the users");
    auto* userRemove = user->add_subcommand("remove", "Remove a user and end their sessions");
    userRemove->add_option("NAME", name, "the user's name")->required();

    auto* token = app.add_subcommand("token", "API tokens: add, list, revoke");
    token->require_subcommand(1);
    auto* tokenAdd = token->add_subcommand("add", "Add a token and print it (once: only its hash is kept)");
    tokenAdd->add_option("NAME", name, "what the token is for, e.g. the ticket system")->required();
    tokenAdd->add_flag("--upload-only", uploadOnly, "the token may post archives and read nothing else");
    auto* tokenList = token->add_subcommand("list", "List the tokens (names only)");
    auto* tokenRevoke = token->add_subcommand("revoke", "Revoke a token");
    tokenRevoke->add_option("NAME", name, "the token's name")->required();
    // All six management subcommands write into the one db variable, and only one of them is
    // parsed per run.
    for (CLI::App* sub : {userAdd, userList, userRemove, tokenAdd, tokenList, tokenRevoke})
        sub->add_option("--db", db, "an SQLite database file, or a postgresql:// URI (else $PELMO_DESK_DB, else pelmo-desk.db here)");

    try {
        // Help requests go through app.exit, which prints the help and returns its own code. Other
        // parse errors print their message and return kUsage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }
    try {
        if (serve->parsed()) {
            // serve resolves the database name in the same order as the other commands but leaves
            // opening it to Serve.
            so.db = ChosenDb(so.db);
            return Serve(so);
        }
        auto c = OpenAccounts(db);
        if (userAdd->parsed()) {
            const std::string p = ReadSecret("Password: ", stdinPassword);
            // The password is asked a second time only when it came from a terminal; piped input
            // gives a single line.
            if (!stdinPassword && isatty(STDIN_FILENO) && ReadSecret("Again: ", false) != p)
                throw std::runtime_error("the two passwords differ");
            AddUser(*c, name, p);
            std::cout << "user " << name << " added\n";
        } else if (userList->parsed()) {
            for (const UserRow& u : ListUsers(*c)) std::cout << u.name << "\t" << u.createdAt << "\n";
        } else if (userRemove->parsed()) {
            if (!RemoveUser(*c, name)) {
                std::cerr << "pelmo-desk: no user " << name << "\n";
                return kRefused;
            }
            std::cout << "user " << name << " removed\n";
        } else if (tokenAdd->parsed()) {
            // The token alone goes to standard output so a script can capture it, while the
            // reminder goes to standard error.
            std::cout << AddToken(*c, name, uploadOnly) << "\n";
            std::cerr << "Keep this token now: it is not shown again.\n";
        } else if (tokenList->parsed()) {
            for (const TokenRow& t : ListTokens(*c))
                std::cout << t.name << "\t" << (t.uploadOnly ? "upload-only" : "read and upload") << "\t" << t.createdAt << "\n";
        } else if (tokenRevoke->parsed()) {
            if (!RevokeToken(*c, name)) {
                std::cerr << "pelmo-desk: no token " << name << "\n";
                return kRefused;
            }
            std::cout << "token " << name << " revoked\n";
        }
        return kOk;
    } catch (const DbError& e) {
        std::cerr << "pelmo-desk: database: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "pelmo-desk: " << e.what() << "\n";
    }
    return kUsage;
}

}  // namespace desk
