#pragma once
// pelmo-desk serve: the team's desk over HTTP(S). The server keeps nothing of
// its own beyond the database and the archive folder, so several of them can
// serve one PostgreSQL database and one folder behind a load balancer.
#include <cstdint>
#include <string>

namespace desk {

struct ServeOptions {
    std::string db;                    // SQLite file or postgresql:// URI
    std::string listen = "127.0.0.1:8080";
    std::string archives;              // the archive folder
    std::string tlsCert, tlsKey;
    bool insecureHttp = false;         // plain HTTP on an address other than loopback
    uint64_t maxUpload = 256ull << 20;
    int readTimeout = 30;              // seconds a client may keep the server waiting
    int maxUploads = 128;              // uploads being received at once; past them, 503 with Retry-After
    int maxIngests = 2;                // received uploads ingested at once; the others wait their turn
    int sessionHours = 12;
    std::string web;                   // templates and static files (default: installed beside the program)
};

// Throws std::runtime_error for options that cannot be served (with the reason).
// Runs until SIGINT or SIGTERM; returns the exit code.
int Serve(const ServeOptions& o);

}  // namespace desk
