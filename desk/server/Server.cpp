/*
 * Serves the web view and JSON API over HTTP or HTTPS with cpp-httplib. Serve checks the listen
 * address and TLS options, prepares the schema and accounts, loads the installed rules and has an
 * App register its routes. Every handler opens its own read-write database connection, and App
 * works out the caller from a bearer token or the session cookie before a page or API body runs:
 * pages need a signed-in user, and API reads need a caller that may read. Uploads stream into a
 * temporary file under a bounded number of receive slots, then wait for an ingest turn before
 * being hashed, renamed to their SHA-256 and ingested. A thread waiting for SIGINT or SIGTERM
 * stops the server.
 */
#include "server/Server.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <semaphore>
#include <set>
#include <iostream>
#include <thread>

#include "analysis/Diff.h"
#include "analysis/Ingest.h"
#include "parse/Text.h"
#include "reader/ArchiveReader.h"
#include "reader/Sha256.h"
#include "server/Accounts.h"
#include "server/Pages.h"
#include "server/Queries.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

// Session cookie, sent for the whole site once sign-in succeeds.
constexpr const char* kCookie = "desk_session";
// Carries the sign-in form's anti-forgery value; its Path keeps it to the /signin routes.
constexpr const char* kSignInCookie = "desk_signin";

// No inline script or style anywhere: everything the pages run comes from /static.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-store"},
};

bool IsLoopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The process's handle on a file it removes unless kept.
class TempFile {
public:
    // The temporary name sits in the archive folder itself, so MoveTo later renames within one
    // folder instead of copying across filesystems.
    explicit TempFile(const fs::path& folder) : path_(folder / (".upload-" + RandomToken() + ".part"))
    {
        // O_EXCL makes the open fail rather than reuse a file that already has this name; 0600
        // leaves it readable by the owner only.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot make a file in the archive folder " + folder.string());
    }
    // Runs on every early return of Upload, so a refused or failed upload leaves no .part file
    // behind; the error_code keeps removal failures from throwing out of a destructor.
    ~TempFile()
    {
        Close();
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // write may take fewer bytes than asked, so the loop continues from where it stopped. A zero
    // or negative return (for example a full disk) gives false, and the partial file is removed by
    // the destructor.
    bool Write(const char* p, size_t n)
    {
        while (n) {
            const ssize_t w = ::write(fd_, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    // fsync runs before the close so the bytes are on disk before the file is hashed and renamed.
    // The descriptor is closed whether or not fsync succeeds.
    bool Finish()
    {
        const bool ok = ::fsync(fd_) == 0;
        Close();
        return ok;
    }
    // Moves it to its final name; from then on it is not removed.
    void MoveTo(const fs::path& to)
    {
        // If rename throws, kept_ stays false and the destructor still removes the old name.
        fs::rename(path_, to);
        kept_ = true;
    }
    const fs::path& Path() const { return path_; }

private:
    // Resetting fd_ to -1 lets the destructor call Close again after Finish without closing twice.
    void Close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

// One of the bounded places for an upload being received.
class ReceiveSlot {
public:
    // Increments first and then checks the old value, so two threads cannot both see room for the
    // last place. With max 4 and 3 busy, the old value 3 is below 4 and the slot is kept; the next
    // caller sees 4 and takes its increment back.
    ReceiveSlot(std::atomic<int>& busy, int max) : busy_(busy)
    {
        got_ = busy_.fetch_add(1) < max;
        if (!got_) busy_.fetch_sub(1);
    }
    // Gives back only a place that was actually taken.
    ~ReceiveSlot()
    {
        if (got_) busy_.fetch_sub(1);
    }
    bool Got() const { return got_; }

private:
    std::atomic<int>& busy_;
    bool got_ = false;
};

// A turn to ingest, waited for and given back.
class IngestTurn {
public:
    // Blocks until a permit is free; the destructor returns it, so the turn lasts exactly as long
    // as the object.
    explicit IngestTurn(std::counting_semaphore<1024>& s) : s_(s) { s_.acquire(); }
    ~IngestTurn() { s_.release(); }
    IngestTurn(const IngestTurn&) = delete;
    IngestTurn& operator=(const IngestTurn&) = delete;

private:
    std::counting_semaphore<1024>& s_;
};

// Splits the Cookie header on ';', drops leading spaces and returns the text after the first
// "name=". For example "a=1; desk_session=xyz" gives "xyz" for desk_session. An absent cookie
// gives "", and the value is neither unquoted nor decoded.
std::string CookieValue(const httplib::Request& req, const std::string& name)
{
    const std::string all = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string part = all.substr(pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

// Accepts plain decimal digits only. With at most 18 digits std::stoll cannot overflow, since the
// int64 maximum has 19. A sign, a space or an empty string gives nullopt, so the result is never
// negative.
std::optional<int64_t> Number(const std::string& s)
{
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
}

// Checks the shape only: digits, with '-' at positions 4 and 7. Month and day ranges are not
// checked.
bool IsDate(const std::string& s)
{
    if (s.size() != 10) return false;
    for (size_t i = 0; i < 10; ++i)
        if (i == 4 || i == 7 ? s[i] != '-' : !std::isdigit(uint8_t(s[i]))) return false;
    return true;
}

// 64 hexadecimal digits in either case.
bool IsSha256(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Indents by 2. The replace handler turns invalid UTF-8 inside strings into replacement characters
// instead of letting dump throw.
void SendJson(httplib::Response& res, int status, const Json& j)
{
    res.status = status;
    res.set_content(j.dump(2, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Every API error body has the same shape: {"error": why}.
void SendError(httplib::Response& res, int status, const std::string& why)
{
    SendJson(res, status, {{"error", why}});
}

// A single App serves all request threads. The options, templates and rule book are only read
// after construction, and the counters for uploads being received and ingested are the state the
// threads share.
class App {
public:
    App(const ServeOptions& o, Pages pages, RuleBook book) : o_(o), pages_(std::move(pages)), book_(std::move(book)) {}

    void Routes(httplib::Server& s);

private:
    // Each call opens a fresh connection, so no connection is shared between request threads.
    std::unique_ptr<Connection> Db() const { return OpenDatabase(o_.db, OpenMode::ReadWrite); }

    // A bearer token takes precedence over the cookie; "Bearer " is 7 characters, hence substr(7).
    // With neither, the caller is a default-constructed Caller.
    Caller Who(Connection& c, const httplib::Request& req) const
    {
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0) return TokenCaller(c, auth.substr(7));
        const std::string session = CookieValue(req, kCookie);
        return session.empty() ? Caller{} : SessionCaller(c, session);
    }

    // A page for a signed-in user; others are sent to sign in.
    using PageFn = std::function<void(Connection&, const Caller&, const httplib::Request&, httplib::Response&)>;
    // Callers of kind Nobody are sent to /signin with a 303, and callers that are not users
    // (tokens) get a 403 page. fn receives the connection that was used to identify the caller.
    httplib::Server::Handler Page(PageFn fn) const
    {
        return [this, fn](const httplib::Request& req, httplib::Response& res) {
            auto c = Db();
            const Caller who = Who(*c, req);
            if (who.kind == Caller::Nobody) {
                res.status = 303;
                res.set_header("Location", "/signin");
                return;
            }
            if (who.kind != Caller::User) {
                res.status = 403;
                res.set_content(Message("Not allowed", "A token cannot open pages.", who), "text/html; charset=utf-8");
                return;
            }
            fn(*c, who, req, res);
        };
    }
    // An API route that reads: a read token or a signed-in user.
    using ApiFn = std::function<void(Connection&, const httplib::Request&, httplib::Response&)>;
    // Answers in JSON rather than redirecting: 401 when no caller is recognised, 403 for a caller
    // that may only upload.
    httplib::Server::Handler Api(ApiFn fn) const
    {
        return [this, fn](const httplib::Request& req, httplib::Response& res) {
            auto c = Db();
            const Caller who = Who(*c, req);
            if (who.kind == Caller::Nobody) return SendError(res, 401, "sign in or give a valid bearer token");
            if (!who.CanRead()) return SendError(res, 403, "this token may only upload archives");
            fn(*c, req, res);
        };
    }

    // The user name and anti-forgery value that every template gets.
    Json Base(const Caller& who) const { return {{"user", who.name}, {"csrf", who.csrf}}; }
    // signed_in is true only for users, so the message page can show a sign-in link instead.
    std::string Message(const std::string& title, const std::string& text, const Caller& who) const
    {
        Json d = Base(who);
        d["message"] = text;
        d["signed_in"] = who.kind == Caller::User;
        return pages_.Render("message", title, d);
    }
    void NotFound(httplib::Response& res, const Caller& who, const std::string& what) const
    {
        res.status = 404;
        res.set_content(Message("Not found", what, who), "text/html; charset=utf-8");
    }
    // update lets Base overwrite any "user", "csrf" or "signed_in" key already in d. It is used
    // only behind Page, which is why signed_in is set to true unconditionally.
    void Html(httplib::Response& res, const std::string& name, const std::string& title, Json d, const Caller& who) const
    {
        Json base = Base(who);
        base["signed_in"] = true;
        d.update(base);
        res.set_content(pages_.Render(name, title, d), "text/html; charset=utf-8");
    }

    void Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void SignInPost(const httplib::Request& req, httplib::Response& res);
    void SignInForm(httplib::Response& res, Json d) const;
    void ArchivePage(Connection& c, const Caller& who, int64_t id, httplib::Response& res);
    void MemberPage(Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res);

    // A copy of the options, so the App does not depend on the caller's ServeOptions living on.
    ServeOptions o_;
    Pages pages_;
    RuleBook book_;
    // Number of uploads whose bodies are being received right now; ReceiveSlot bounds it by
    // maxUploads.
    mutable std::atomic<int> receiving_{0};
    // Initialised from o_, which is declared earlier and therefore constructed first. maxIngests
    // must not exceed the semaphore's 1024 maximum.
    std::counting_semaphore<1024> ingesting_{o_.maxIngests};
};

// Reads the listing filters from query parameters. Each problem overwrites bad, so only the last
// one found is reported; the caller checks bad before using f. limit and offset keep their
// defaults unless given as plain digits.
ArchiveFilter FilterOf(const httplib::Request& req, std::string& bad)
{
    ArchiveFilter f;
    f.machine = req.get_param_value("machine");
    f.caseId = req.get_param_value("case");
    f.since = req.get_param_value("since");
    f.until = req.get_param_value("until");
    f.rule = req.get_param_value("rule");
    f.severity = req.get_param_value("severity");
    if (req.has_param("sort")) f.sort = req.get_param_value("sort");
    if ((!f.since.empty() && !IsDate(f.since)) || (!f.until.empty() && !IsDate(f.until))) bad = "dates are YYYY-MM-DD";
    if (f.sort != "newest" && f.sort != "oldest" && f.sort != "machine") bad = "sort is newest, oldest or machine";
    for (const char* k : {"limit", "offset"}) {
        if (!req.has_param(k)) continue;
        auto n = Number(req.get_param_value(k));
        if (!n) bad = std::string(k) + " is a number";
        else (std::string(k) == "limit" ? f.limit : f.offset) = *n;
    }
    return f;
}

// Each refusal check runs before the body is read and is ordered from cheapest to dearest: caller,
// anti-forgery, case id, type, declared size, receive slot. Only then is the body streamed to
// disk, hashed and ingested under an ingest turn.
void App::Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    auto c = Db();
    const Caller who = Who(*c, req);
    // Whatever is refused before the body is read closes the connection: the
    // body is never read.
    auto refuse = [&](int status, const std::string& why) {
        res.set_header("Connection", "close");
        SendError(res, status, why);
    };
    // CanUpload admits both users and upload tokens, so this check also covers token callers.
    if (!who.CanUpload()) return refuse(401, "sign in or give a valid bearer token");
    // Only cookie users must echo the anti-forgery token in a header; bearer callers send no
    // cookie a browser could attach for them.
    if (who.kind == Caller::User && req.get_header_value("X-CSRF-Token") != who.csrf)
        return refuse(403, "the anti-forgery token is missing or wrong");
    const std::string caseId = req.get_param_value("case");
    // The case is optional; an empty one records nothing at the end.
    if (!caseId.empty() && !IsCaseId(caseId))
        return refuse(400, "a case number is letters, digits, '-', '_', '.' or '#', at most 64");
    const std::string type = req.get_header_value("Content-Type");
    // Only the raw archive body is accepted, not a multipart form.
    if (type != "application/zip" && type != "application/octet-stream" && type != "application/x-zip-compressed")
        return refuse(415, "send the archive itself as application/zip");
    // A declared size over the limit is refused before any byte is read. A missing or non-numeric
    // Content-Length falls through to the count kept while reading.
    if (req.has_header("Content-Length")) {
        auto n = Number(req.get_header_value("Content-Length"));
        if (n && uint64_t(*n) > o_.maxUpload)
            return refuse(413, "the archive is larger than this server takes (" + std::to_string(o_.maxUpload) + " bytes)");
    }
    // The slot is taken before the temporary file exists, so a busy server creates no files.
    ReceiveSlot slot(receiving_, o_.maxUploads);
    if (!slot.Got()) {
        // Tells the client how many seconds to wait before trying again.
        res.set_header("Retry-After", "5");
        return refuse(503, "the server is busy receiving other archives; try again shortly");
    }
    // If the file cannot be created, the runtime_error reaches the server's exception handler as a
    // 500.
    TempFile tmp(o_.archives);
    uint64_t got = 0;
    bool tooBig = false, writeFailed = false, tooSlow = false;
    // A client that trickles bytes just within the read timeout would hold its
    // place for ever: past the first read timeout, an upload must average 16 KiB/s.
    const auto start = std::chrono::steady_clock::now();
    // Returning false from the callback stops the reading. The flags record why, since reader only
    // reports whether the whole body arrived.
    const bool whole = reader([&](const char* data, size_t n) {
        got += n;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // got already includes this chunk. For example, with a 10 s read timeout, at 20 s at least
        // 327,680 bytes must have arrived, or the upload is cut off as too slow.
        if (s > o_.readTimeout && double(got) < s * 16384) {
            tooSlow = true;
            return false;
        }
        // Counted before writing, so the chunk that crosses the limit is never written.
        if (got > o_.maxUpload) {
            tooBig = true;
            return false;
        }
        if (!tmp.Write(data, n)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    // The specific flags are checked before whole, because each of them also makes whole false.
    if (tooBig) return refuse(413, "the archive is larger than this server takes (" + std::to_string(o_.maxUpload) + " bytes)");
    if (tooSlow) return refuse(408, "the upload came too slowly (under 16 KiB/s)");
    if (writeFailed) return refuse(507, "the archive folder is full or cannot be written");
    // With no flag set, an incomplete read means the connection ended early.
    if (!whole) return refuse(400, "the upload ended before the whole archive arrived");
    if (got == 0) return refuse(422, "the upload is empty");
    // A failed fsync means the stored bytes cannot be relied on, so the upload is refused.
    if (!tmp.Finish()) return refuse(507, "the archive folder cannot be written");
    // Received uploads are ingested a few at a time; the others wait their turn here.
    IngestTurn turn(ingesting_);
    // The hash comes from the bytes on disk and gives both the stored name and the duplicate
    // check.
    const std::string sha = Sha256OfFile(tmp.Path().string());
    Store store(*c);
    // When the bytes are already stored, the temporary file is dropped by its destructor and the
    // known id is answered with 200.
    int64_t id = store.IdOf(sha);
    int status = 200;
    if (!id) {
        // The final name is <sha256>.zip in the archive folder, the same name the download and
        // member routes rebuild.
        const fs::path final = fs::path(o_.archives) / (sha + ".zip");
        tmp.MoveTo(final);
        const IngestSummary s = Ingest(*c, {final.string()}, 1);
        // at(0) throws if Ingest returned no outcome, which ends up as a 500 through the exception
        // handler.
        const IngestOutcome& out = s.outcomes.at(0);
        if (out.kind == IngestOutcome::Refused) {
            std::error_code ec;
            // Another upload of the same bytes may have stored it meanwhile.
            if (!store.IdOf(sha)) fs::remove(final, ec);
            return SendError(res, 422, out.reason);
        }
        id = out.id;
        // 201 when this ingest stored the archive, 200 when Ingest found it already known.
        status = out.kind == IngestOutcome::Known ? 200 : 201;
    }
    // The case is recorded for new and already-stored archives alike, under the caller's name,
    // which is a token's name for token uploads.
    if (!caseId.empty()) RecordCase(*c, id, caseId, who.name);
    auto summary = ArchiveSummary(*c, book_, id);
    if (!summary) return SendError(res, 500, "the archive was stored but cannot be read back");
    SendJson(res, status, *summary);
}

// The sign-in form carries an anti-forgery value that must equal its cookie's
// (set with the form), so no other site can sign a browser in.
void App::SignInForm(httplib::Response& res, Json d) const
{
    // A new value on every render, failed attempts included, so each form carries a fresh token.
    const std::string token = RandomToken();
    // SameSite=Strict and Path=/signin keep the value to this site's sign-in form; it lasts an
    // hour.
    std::string cookie = std::string(kSignInCookie) + "=" + token + "; Path=/signin; HttpOnly; SameSite=Strict; Max-Age=3600";
    // Secure is added only when a certificate is configured, so behind a TLS proxy with
    // --insecure-http the cookie is sent without it.
    if (!o_.tlsCert.empty()) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    d["csrf"] = token;
    res.set_content(pages_.Render("signin", "Sign in", d), "text/html; charset=utf-8");
}

// The form's anti-forgery value is checked before the database is opened. The length check refuses
// a missing form value even when the cookie is missing too.
void App::SignInPost(const httplib::Request& req, httplib::Response& res)
{
    const std::string form = req.get_param_value("csrf");
    if (form.size() != 64 || form != CookieValue(req, kSignInCookie)) {
        res.status = 403;
        SignInForm(res, {{"error", "The form had expired; sign in again."}});
        return;
    }
    auto c = Db();
    const std::string name = req.get_param_value("name"), password = req.get_param_value("password");
    // The session lifetime is passed in seconds: sessionHours × 3600.
    const SignInResult r = SignIn(*c, name, password, int64_t(o_.sessionHours) * 3600);
    Json d = {{"name", name}};
    // On success the session cookie is set for the whole site and the browser is sent to the
    // dashboard with a 303.
    if (r.kind == SignInResult::Ok) {
        std::string cookie = std::string(kCookie) + "=" + r.session + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                             std::to_string(o_.sessionHours * 3600);
        if (!o_.tlsCert.empty()) cookie += "; Secure";
        res.set_header("Set-Cookie", cookie);
        res.status = 303;
        res.set_header("Location", "/");
        return;
    }
    // Slowed means too many recent failures for this name; retryAfter is in seconds and is sent
    // both as a header and in the message.
    if (r.kind == SignInResult::Slowed) {
        res.status = 429;
        res.set_header("Retry-After", std::to_string(r.retryAfter));
        d["error"] = "Too many failed sign-ins for this name: wait " + std::to_string(r.retryAfter) + " s.";
    } else {
        res.status = 401;
        d["error"] = "Wrong name or password.";
    }
    // The form is shown again with the name filled in and a new anti-forgery value.
    SignInForm(res, d);
}

// A signature's status as a word and a colour class.
std::string StatusClass(const std::string& status)
{
    if (status == "signed" || status == "Signed") return "good";
    if (status.find("unsigned") != std::string::npos || status.find("Unsigned") != std::string::npos) return "warn";
    if (status.empty()) return "muted";
    return "bad";
}

// Builds the archive page from the row, its findings and each of its tables, and adds template
// flags and URL-encoded link values on the way.
void App::ArchivePage(Connection& c, const Caller& who, int64_t id, httplib::Response& res)
{
    auto row = ArchiveRow(c, id);
    if (!row) return NotFound(res, who, "There is no archive " + std::to_string(id) + ".");
    Json d;
    d["archive"] = *row;
    Json facts = Json::array();
    // Each column becomes a name/value pair. Non-strings are dumped as JSON text, so 42 shows as
    // "42" and null as "null".
    for (auto it = row->begin(); it != row->end(); ++it)
        facts.push_back({{"name", it.key()}, {"value", it->is_string() ? it->get<std::string>() : it->dump()}});
    d["facts"] = facts;
    Json findings = Findings(c, book_, id);
    // Adds a flag such as "sev_" plus the severity so the template can choose a style; severity
    // must be a string or get throws.
    for (Json& f : findings) f["sev_" + f["severity"].get<std::string>()] = true;
    d["findings"] = findings;
    d["steps"] = TableRows(c, "steps", id, "");
    d["run_notes"] = TableRows(c, "run_notes", id, "kind, what");
    d["product_files"] = TableRows(c, "product_files", id, "product, path");
    d["services"] = TableRows(c, "services", id, "name");
    d["autoruns"] = TableRows(c, "autoruns", id, "location, name");
    Json sigs = TableRows(c, "signatures", id, "path");
    // A missing or non-string status is treated as "" and so gets the muted class.
    for (Json& s : sigs) s["class"] = StatusClass(s["status"].is_string() ? s["status"].get<std::string>() : "");
    d["signatures"] = sigs;
    // The process tree: each process under its parent, indented by depth.
    Json procs = TableRows(c, "processes", id, "pid");
    // children maps a pid to the indexes of the processes listed under it, and pids holds every
    // numeric pid present.
    std::map<int64_t, std::vector<size_t>> children;
    std::set<int64_t> pids;
    for (const Json& p : procs)
        if (p["pid"].is_number()) pids.insert(p["pid"].get<int64_t>());
    std::vector<size_t> roots;
    for (size_t i = 0; i < procs.size(); ++i) {
        const Json& pp = procs[i]["parent_pid"];
        // A missing parent defaults to -1 and a missing pid to -2, so two missing values are never
        // equal to each other.
        const int64_t parent = pp.is_number() ? pp.get<int64_t>() : -1;
        const int64_t self = procs[i]["pid"].is_number() ? procs[i]["pid"].get<int64_t>() : -2;
        // A process goes under its parent only when the parent's pid is present and differs from
        // its own; otherwise it is a root.
        if (parent != self && pids.count(parent)) children[parent].push_back(i);
        else roots.push_back(i);
    }
    Json tree = Json::array();
    std::vector<bool> seen(procs.size());
    // seen stops both repeats and cycles, and depth is capped at 64. The prefix is two spaces per
    // level plus "└ ", so depth 2 gives four spaces and "└ ".
    std::function<void(size_t, int)> walk = [&](size_t i, int depth) {
        if (seen[i] || depth > 64) return;
        seen[i] = true;
        Json p = procs[i];
        p["depth"] = std::string(size_t(depth) * 2, ' ') + (depth ? "└ " : "");
        tree.push_back(p);
        if (procs[i]["pid"].is_number())
            for (size_t k : children[procs[i]["pid"].get<int64_t>()]) walk(k, depth + 1);
    };
    for (size_t r : roots) walk(r, 0);
    // The second pass shows, at depth 0, any process not yet reached: members of a parent cycle,
    // where none is a root, and anything past the depth cap.
    for (size_t i = 0; i < procs.size(); ++i) walk(i, 0);
    d["processes"] = tree;
    d["crash_dumps"] = TableRows(c, "crash_dumps", id, "name");
    d["members"] = TableRows(c, "members", id, "name");
    d["parse_warnings"] = TableRows(c, "parse_warnings", id, "member");
    {
        // Ingest errors are looked up by SHA-256, not by archive id.
        Statement s(c, "SELECT member, error, at FROM ingest_errors WHERE sha256 = ? ORDER BY at");
        s.Bind(1, (*row)["sha256"].get<std::string>());
        Json e = Json::array();
        while (s.Step()) e.push_back({{"member", s.Text(0)}, {"error", s.Text(1)}, {"at", s.Text(2)}});
        d["ingest_errors"] = e;
    }
    d["has_ingest_errors"] = !d["ingest_errors"].empty();
    d["has_parse_warnings"] = !d["parse_warnings"].empty();
    // URL-encoded for use in a query-string link; a non-string machine gives "".
    d["machine_q"] = httplib::detail::encode_query_param((*row)["machine"].is_string() ? (*row)["machine"].get<std::string>() : "");
    {
        // Finds the same machine's archive just before this one: an earlier report date, or the
        // same date with a lower id. Archives 7 and 9 with equal dates give 9 the previous 7.
        Statement s(c, "SELECT id FROM archives WHERE machine = ? AND (report_date < ? OR (report_date = ? AND id < ?)) "
                       "ORDER BY report_date DESC, id DESC LIMIT 1");
        const std::string m = (*row)["machine"].is_string() ? (*row)["machine"].get<std::string>() : "";
        const std::string rd = (*row)["report_date"].is_string() ? (*row)["report_date"].get<std::string>() : "";
        s.Bind(1, m).Bind(2, rd).Bind(3, rd).Bind(4, id);
        if (s.Step()) d["previous"] = s.Int(0);
    }
    for (Json& m : d["members"]) m["name_q"] = httplib::detail::encode_query_param(m["name"].get<std::string>());
    Html(res, "archive", "Archive " + std::to_string(id), d, who);
}

void App::MemberPage(Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res)
{
    // The route's regex guarantees digits, so Number fails only on values too long for it.
    auto id = Number(req.matches[1]);
    const std::string name = req.get_param_value("name");
    auto row = id ? ArchiveRow(c, *id) : std::nullopt;
    if (!row) return NotFound(res, who, "There is no such archive.");
    // The name is looked up among the archive's members, never used as a path.
    {
        Statement s(c, "SELECT 1 FROM members WHERE archive_id = ? AND name = ?");
        s.Bind(1, *id).Bind(2, name);
        if (!s.Step()) return NotFound(res, who, "The archive has no such member.");
    }
    // The file is found by the stored hash, never by anything taken from the request.
    const fs::path file = fs::path(o_.archives) / ((*row)["sha256"].get<std::string>() + ".zip");
    std::string text;
    try {
        ArchiveReader reader(file.string());
        // The first member with exactly this name is read; if the zip holds none, text stays
        // empty.
        for (const MemberInfo& m : reader.Members()) {
            if (m.name != name) continue;
            MemberData data = reader.Read(m, true);
            // A failed read becomes an exception, so it is answered like an unreadable file: a 404
            // page carrying the reason.
            if (!data.ok) throw ArchiveError(data.error);
            text = std::move(data.bytes);
            break;
        }
    } catch (const std::exception& e) {
        return NotFound(res, who, std::string("The member cannot be read: ") + e.what());
    }
    // Decoded as the parsers decode it (UTF-16 LE or Windows-1252), bad bytes replaced.
    std::string shown;
    // Valid UTF-8 without the FF FE byte-order mark is shown as it is. Text starting with that
    // mark, or invalid UTF-8, goes through DecodeLines line by line.
    if (IsValidUtf8(text) && !(text.size() >= 2 && uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE)) {
        shown = text;
    } else {
        for (const std::string& line : DecodeLines(text).lines) shown += line + "\n";
    }
    // ValidUtf8 passes the template only valid UTF-8 text.
    Json d = {{"archive_id", *id}, {"name", name}, {"text", ValidUtf8(shown)}};
    Html(res, "member", name, d, who);
}

void App::Routes(httplib::Server& s)
{
    // The pattern allows only lowercase letters, digits and '-' before a css, js or svg extension,
    // so no name reaching Static contains a slash or "..". Static yields the content and its type.
    s.Get("/static/([a-z0-9-]+\\.(css|js|svg))", [this](const httplib::Request& req, httplib::Response& res) {
        const auto* f = pages_.Static(req.matches[1]);
        if (!f) {
            res.status = 404;
            return;
        }
        res.set_content(f->first, f->second.c_str());
    });
    s.Get("/signin", [this](const httplib::Request&, httplib::Response& res) {
        SignInForm(res, Json::object());
    });
    s.Post("/signin", [this](const httplib::Request& req, httplib::Response& res) { SignInPost(req, res); });
    // Signing out needs a signed-in user and the form's anti-forgery value. The cookie is then
    // cleared with Max-Age=0 after the session is removed in the database.
    s.Post("/signout", [this](const httplib::Request& req, httplib::Response& res) {
        auto c = Db();
        const Caller who = Who(*c, req);
        if (who.kind != Caller::User) {
            res.status = 303;
            res.set_header("Location", "/signin");
            return;
        }
        if (req.get_param_value("csrf") != who.csrf) {
            res.status = 403;
            res.set_content(Message("Not allowed", "The form's anti-forgery token is missing or wrong.", who),
                            "text/html; charset=utf-8");
            return;
        }
        SignOut(*c, CookieValue(req, kCookie));
        res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        res.status = 303;
        res.set_header("Location", "/signin");
    });
    s.Get("/", Page([this](Connection& c, const Caller& who, const httplib::Request&, httplib::Response& res) {
        Json d = Dashboard(c, book_);
        // The chart: one bar pair per week, drawn here as SVG shapes.
        int64_t top = 1;
        // top starts at 1, so the scaling never divides by zero, even with no weeks.
        for (const Json& w : d["weeks"]) top = std::max({top, w["reports"].get<int64_t>(), w["findings"].get<int64_t>()});
        Json bars = Json::array();
        int x = 40;
        for (const Json& w : d["weeks"]) {
            const int64_t r = w["reports"], f = w["findings"];
            // Heights are scaled to at most 140 units: with top 20 and 5 reports the bar is 35
            // high.
            const int64_t hr = r * 140 / top, hf = f * 140 / top;
            const int64_t day = w["week"].get<int64_t>() * 7 + 4;
            const std::string label = [&] {
                // The day count is turned into seconds and printed in UTC as month-day.
                const time_t t = time_t(day) * 86400;
                tm parts{};
                gmtime_r(&t, &parts);
                char b[16];
                std::snprintf(b, sizeof b, "%02d-%02d", parts.tm_mon + 1, parts.tm_mday);
                return std::string(b);
            }();
            // y is 160 minus the height, so every bar stands on the same baseline at 160. Bars
            // move right by 34 units per week.
            bars.push_back({{"x", x}, {"x2", x + 12}, {"yr", 160 - hr}, {"hr", hr}, {"yf", 160 - hf}, {"hf", hf},
                            {"lx", x}, {"label", label}, {"reports", r}, {"findings", f}});
            x += 34;
        }
        d["bars"] = bars;
        // The chart is at least 300 units wide even with few weeks.
        d["chart_width"] = std::max(x + 20, 300);
        d["top"] = top;
        for (Json& r : d["rules"]) {
            r["sev_" + r["severity"].get<std::string>()] = true;
            for (Json& m : r["machines"]) m["machine_q"] = httplib::detail::encode_query_param(m["machine"].get<std::string>());
        }
        Html(res, "dashboard", "Dashboard", d, who);
    }));
    s.Get("/archives", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        std::string bad;
        ArchiveFilter f = FilterOf(req, bad);
        if (!req.has_param("limit")) f.limit = 50;
        if (!bad.empty()) {
            res.status = 400;
            res.set_content(Message("Bad request", bad, who), "text/html; charset=utf-8");
            return;
        }
        Json d = ListArchives(c, book_, f);
        d["filter"] = {{"machine", f.machine}, {"case", f.caseId}, {"since", f.since}, {"until", f.until},
                       {"rule", f.rule}, {"severity", f.severity}};
        d["sort_" + f.sort] = true;
        d["severity_" + (f.severity.empty() ? std::string("any") : f.severity)] = true;
        // Carries the filters and sort into the previous and next links, but not limit or offset.
        // since and until are not encoded because they passed IsDate or are empty.
        const std::string keep = "machine=" + httplib::detail::encode_query_param(f.machine) +
                                 "&case=" + httplib::detail::encode_query_param(f.caseId) + "&since=" + f.since +
                                 "&until=" + f.until + "&rule=" + httplib::detail::encode_query_param(f.rule) +
                                 "&severity=" + httplib::detail::encode_query_param(f.severity) + "&sort=" + f.sort;
        const int64_t total = d["total"];
        // Clamped at 0: an offset of 30 with a limit of 50 links back to offset 0.
        if (f.offset > 0) d["prev"] = "/archives?" + keep + "&offset=" + std::to_string(std::max<int64_t>(0, f.offset - f.limit));
        // A next link appears only when rows remain past this page.
        if (f.offset + f.limit < total) d["next"] = "/archives?" + keep + "&offset=" + std::to_string(f.offset + f.limit);
        // One-based range shown above the list: offset 50, limit 50 and total 73 give 51 to 73; no
        // rows give 0 to 0.
        d["from"] = total ? f.offset + 1 : 0;
        d["to"] = std::min(total, f.offset + f.limit);
        for (Json& a : d["archives"]) a["machine_q"] = httplib::detail::encode_query_param(a["machine"].is_string() ? a["machine"].get<std::string>() : "");
        Json rules = Json::array();
        for (const Rule& r : book_.rules) rules.push_back({{"id", r.id}, {"selected", r.id == f.rule}});
        d["rules"] = rules;
        Html(res, "archives", "Archives", d, who);
    }));
    // At most 18 digits, so std::stoll cannot overflow.
    s.Get("/archives/(\\d{1,18})", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        ArchivePage(c, who, std::stoll(req.matches[1]), res);
    }));
    s.Get("/archives/(\\d{1,18})/member", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        MemberPage(c, who, req, res);
    }));
    s.Get("/archives/(\\d{1,18})/download", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        auto row = ArchiveRow(c, std::stoll(req.matches[1]));
        if (!row) return NotFound(res, who, "There is no such archive.");
        const std::string sha = (*row)["sha256"];
        const fs::path file = fs::path(o_.archives) / (sha + ".zip");
        // The stream is shared with the content provider, which outlives this handler while the
        // body is sent.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        if (!*in) return NotFound(res, who, "The archive's file is not in the archive folder.");
        // file_size can throw if the file goes away after the open; the exception handler then
        // answers.
        const uint64_t size = fs::file_size(file);
        res.set_header("Content-Disposition", "attachment; filename=\"" + sha + ".zip\"");
        // httplib asks for the body in pieces. Each call seeks to the requested offset and sends
        // at most 64 KiB; returning false on a failed read ends the response.
        res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[65536];
            in->seekg(std::streamoff(offset));
            const size_t n = std::min(length, sizeof buf);
            in->read(buf, std::streamsize(n));
            if (in->gcount() <= 0) return false;
            sink.write(buf, size_t(in->gcount()));
            return true;
        });
    }));
    s.Get("/machine", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("name");
        Json h = MachineHistory(c, name);
        if (h.empty()) return NotFound(res, who, "No archive of this machine.");
        // MachineHistory gives oldest first, so each archive's previous is the one before it.
        // Links and finding counts are set first, then the list is reversed to show newest first.
        for (size_t i = 0; i < h.size(); ++i) {
            h[i]["findings"] = Findings(c, book_, h[i]["id"]).size();
            if (i) h[i]["previous"] = h[i - 1]["id"];
        }
        std::reverse(h.begin(), h.end());
        Html(res, "machine", name, {{"machine", name}, {"history", h}}, who);
    }));
    s.Get("/diff", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        auto a = Number(req.get_param_value("a")), b = Number(req.get_param_value("b"));
        // Both ids must parse and name stored archives before any diff runs.
        if (!a || !b || !ArchiveRow(c, *a) || !ArchiveRow(c, *b))
            return NotFound(res, who, "Give two archives: /diff?a=ID&b=ID.");
        Json changes = DiffJson(c, book_, *a, *b);
        Json sections = Json::array();
        // Changes are grouped into sections only when they are consecutive, so a section that
        // appears twice apart makes two groups.
        for (Json& ch : changes) {
            ch["is_" + ch["change"].get<std::string>()] = true;
            if (sections.empty() || sections.back()["section"] != ch["section"])
                sections.push_back({{"section", ch["section"]}, {"changes", Json::array()}});
            sections.back()["changes"].push_back(ch);
        }
        Html(res, "diff", "Diff", {{"a", *a}, {"b", *b}, {"count", changes.size()}, {"sections", sections},
                                   {"a_row", *ArchiveRow(c, *a)}, {"b_row", *ArchiveRow(c, *b)}}, who);
    }));
    s.Get("/search", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        // Without a kind, the search is by sha256.
        const std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "sha256";
        const std::string q = req.get_param_value("q");
        Json d = {{"q", q}, {"kind_" + kind, true}};
        Json kinds = Json::array();
        for (const std::string& k : SearchKinds()) kinds.push_back({{"kind", k}, {"selected", k == kind}});
        d["kinds"] = kinds;
        // An empty query shows only the form, and Search is not called.
        if (!q.empty()) {
            d["searched"] = true;
            d["results"] = Search(c, kind, q);
            d["count"] = d["results"].size();
        }
        Html(res, "search", "Search", d, who);
    }));
    s.Get("/upload", Page([this](Connection&, const Caller& who, const httplib::Request&, httplib::Response& res) {
        Html(res, "upload", "Upload", {{"max_upload", o_.maxUpload}}, who);
    }));
    s.Get("/case", Page([this](Connection& c, const Caller& who, const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.get_param_value("id");
        Json d = {{"case", id}};
        if (!id.empty()) d["archives"] = CaseArchives(c, id);
        d["has_archives"] = d.contains("archives") && !d["archives"].empty();
        Json cases = Json::array();
        // Lists up to 100 cases, the most recently uploaded to first, with their archive counts.
        Statement s(c, "SELECT case_id, COUNT(*) FROM desk_cases GROUP BY case_id ORDER BY MAX(uploaded_at) DESC LIMIT 100");
        while (s.Step()) cases.push_back({{"case", s.Text(0)}, {"case_q", httplib::detail::encode_query_param(s.Text(0))}, {"count", s.Int(1)}});
        d["cases"] = cases;
        Html(res, "case", id.empty() ? "Cases" : "Case " + id, d, who);
    }));

    // The API.
    s.Post("/api/v1/archives", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        // Uses the content-reader form so Upload reads the body itself, after its own checks; it
        // is not wrapped in Api because upload-only tokens must reach it.
        Upload(req, res, reader);
    });
    s.Get("/api/v1/archives", Api([this](Connection& c, const httplib::Request& req, httplib::Response& res) {
        std::string bad;
        ArchiveFilter f = FilterOf(req, bad);
        // A bad filter is a 400 here, where the page version shows an HTML message.
        if (!bad.empty()) return SendError(res, 400, bad);
        SendJson(res, 200, ListArchives(c, book_, f));
    }));
    s.Get("/api/v1/archives/(\\d{1,18})", Api([this](Connection& c, const httplib::Request& req, httplib::Response& res) {
        auto a = ArchiveSummary(c, book_, std::stoll(req.matches[1]));
        if (!a) return SendError(res, 404, "no such archive");
        SendJson(res, 200, *a);
    }));
    s.Get("/api/v1/archives/(\\d{1,18})/findings", Api([this](Connection& c, const httplib::Request& req, httplib::Response& res) {
        const int64_t id = std::stoll(req.matches[1]);
        // Checks that the archive exists first, so an unknown id gives 404 rather than an empty
        // list.
        if (!ArchiveRow(c, id)) return SendError(res, 404, "no such archive");
        SendJson(res, 200, Findings(c, book_, id));
    }));
    s.Get("/api/v1/diff", Api([this](Connection& c, const httplib::Request& req, httplib::Response& res) {
        auto a = Number(req.get_param_value("a")), b = Number(req.get_param_value("b"));
        // Ids that do not parse give 400; ids that parse but are not stored give 404.
        if (!a || !b) return SendError(res, 400, "a and b are archive ids");
        if (!ArchiveRow(c, *a) || !ArchiveRow(c, *b)) return SendError(res, 404, "no such archive");
        SendJson(res, 200, DiffJson(c, book_, *a, *b));
    }));
    s.Get("/api/v1/search", Api([](Connection& c, const httplib::Request& req, httplib::Response& res) {
        // The first kind, in SearchKinds order, that appears among the parameters is used, and the
        // others are ignored.
        for (const std::string& k : SearchKinds()) {
            if (!req.has_param(k)) continue;
            const std::string term = req.get_param_value(k);
            if (term.empty() || term.size() > 1024) return SendError(res, 400, "a search term is 1 to 1024 bytes");
            if (k == "sha256" && !IsSha256(term)) return SendError(res, 400, "sha256 is 64 hexadecimal digits");
            return SendJson(res, 200, Search(c, k, term));
        }
        SendError(res, 400, "search by sha256, file, service, autorun, process or program");
    }));
}

// Binds "ADDR:PORT" ("[::1]:8080" for IPv6).
std::pair<std::string, int> SplitListen(const std::string& listen)
{
    // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:8080" gives "[::1]" and 8080,
    // and the brackets are then removed.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen is ADDR:PORT, for example 127.0.0.1:8080");
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = Number(listen.substr(colon + 1));
    if (host.empty() || !port || *port > 65535) throw std::runtime_error("--listen is ADDR:PORT, for example 127.0.0.1:8080");
    return {host, int(*port)};
}

}  // namespace

int Serve(const ServeOptions& given)
{
    // A copy, so the folder defaults below can be filled in without changing the caller's options.
    ServeOptions o = given;
    const auto [host, port] = SplitListen(o.listen);
    // TLS is meant as soon as either file is given, and it then needs both.
    const bool tls = !o.tlsCert.empty() || !o.tlsKey.empty();
    if (tls && (o.tlsCert.empty() || o.tlsKey.empty())) throw std::runtime_error("TLS needs both --tls-cert and --tls-key");
    // Plain HTTP on a non-loopback address is refused unless the operator says a proxy adds TLS.
    if (!tls && !IsLoopback(host) && !o.insecureHttp)
        throw std::runtime_error("plain HTTP is served only on a loopback address; give --tls-cert and --tls-key "
                                 "(or --insecure-http behind a proxy that adds TLS)");
    if (o.archives.empty()) {
        if (IsPostgresTarget(o.db)) throw std::runtime_error("with PostgreSQL, --archives DIR is required");
        // With SQLite the default archive folder sits beside the database file; a PostgreSQL
        // target has no such folder, hence the check above.
        o.archives = (fs::absolute(o.db).parent_path() / "pelmo-desk-archives").string();
    }
    fs::create_directories(o.archives);
    if (o.web.empty()) o.web = InstalledFolder("web");
    if (o.web.empty()) throw std::runtime_error("the web view's templates are not installed beside the program");
    {
        // A short-lived connection prepares the schema and accounts and is closed before any
        // request is served.
        auto c = OpenDatabase(o.db, OpenMode::ReadWrite);
        PrepareSchema(*c);
        PrepareAccounts(*c);
    }
    RuleBook book;
    // With no installed rules folder, the book stays empty and its set name is worked out from the
    // empty list.
    if (std::string f = InstalledFolder("rules"); !f.empty()) book.rules = LoadRules({f});
    book.ruleSet = RuleSetOf(book.rules);
    App app(o, Pages(o.web), book);

    std::unique_ptr<httplib::Server> server;
    if (tls) {
        auto s = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
        if (!s->is_valid()) throw std::runtime_error("cannot use the TLS certificate and key " + o.tlsCert + ", " + o.tlsKey);
        server = std::move(s);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *server;
    s.set_default_headers(kSecurityHeaders);
    // Both timeouts are in seconds. readTimeout also marks the point after which Upload applies
    // its 16 KiB/s minimum.
    s.set_read_timeout(o.readTimeout, 0);
    s.set_write_timeout(o.readTimeout, 0);
    s.set_keep_alive_timeout(5);
    // httplib's own cap on body size agrees with the upload limit.
    s.set_payload_max_length(o.maxUpload);
    // Slow uploads hold a thread each until cut off: room for them beside the pages.
    const size_t threads = size_t(o.maxUploads) + 32;
    // For example, 8 upload slots give a pool of 40 threads.
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The reason goes only to the server log; the client gets a generic 500.
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string why = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        std::cerr << "pelmo-desk serve: " << req.method << " " << req.path << ": " << why << "\n";
        SendError(res, 500, "the server failed to answer; its log says why");
    });
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // Only empty bodies are filled in, so answers the handlers already wrote are kept. API
        // paths get JSON, and all others get plain text.
        if (!res.body.empty()) return;
        const std::string why = res.status == 404   ? "no such page or route"
                                : res.status == 413 ? "the request is larger than this server takes"
                                : res.status == 400 ? "the request is malformed"
                                                    : "the request was refused (" + std::to_string(res.status) + ")";
        if (req.path.rfind("/api/", 0) == 0) SendError(res, res.status, why);
        else res.set_content(why + "\n", "text/plain; charset=utf-8");
    });
    app.Routes(s);

    // Binding first lets a port that is in use fail here, before the signal thread exists.
    if (!s.bind_to_port(host, port)) throw std::runtime_error("cannot listen on " + o.listen);
    // SIGINT and SIGTERM stop the server: a thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the waiter and the server's threads start, so the threads started afterwards
    // inherit the mask and the signals reach the process only through sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket the client has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        signalled = true;
        s.stop();
    });
    std::cerr << "pelmo-desk serve: " << (tls ? "https://" : "http://") << o.listen << "/ (database " << o.db
              << ", archives in " << o.archives << ")" << std::endl;
    // Blocks until the server stops, either through the waiter's stop or because listening failed.
    const bool ok = s.listen_after_bind();
    // Wake the waiter when the server stopped on its own.
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    // 0 when listening ended normally, 2 when it failed.
    return ok ? 0 : 2;
}

}  // namespace desk
