/*
 * Keeps the web view's accounts in the database. PrepareAccounts creates the desk_users,
 * desk_sessions, desk_tokens and desk_cases tables, and the user and token functions fill them.
 * SignIn, SessionCaller and TokenCaller turn a name and password, a session cookie or an API token
 * into a Caller. Session and token values are random 64-digit hex strings from RandomToken, and
 * only their SHA-256 hex is stored, so each incoming value is hashed the same way before lookup.
 * Passwords are stored as libsodium password-hash strings, and repeated wrong passwords for a
 * known name make SignIn refuse for a growing wait.
 */
#include "server/Accounts.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "reader/Sha256.h"
#include "store/Store.h"

namespace desk {

namespace {

// Unix time in whole seconds; session expiry and the sign-in wait are both compared in these
// units.
int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A negative result means libsodium is unusable, so each function here that needs randomness or
// password hashing calls this first; repeated calls are allowed by the library.
void SodiumReady()
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

// The stored form of a session or token is its SHA-256 as hex, so the raw value never reaches the
// database.
std::string Hash(const std::string& token) { return Sha256OfBytes(token.data(), token.size()); }

// Names of users and tokens are 1 to 64 characters, each a letter or digit by isalnum, or one of -
// _ . @. The cast to uint8_t keeps bytes above 127 from reaching isalnum as negative values.
// Because ':' is not allowed, no user name can equal a "token:" name from TokenCaller.
bool IsName(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(uint8_t(ch)) || ch == '-' || ch == '_' || ch == '.' || ch == '@';
    });
}

}  // namespace

void PrepareAccounts(Connection& c)
{
    // SQLite STRICT tables take INTEGER as their 64-bit type, while PostgreSQL needs bigint for
    // the same range.
    const std::string big = c.Kind() == Dialect::Sqlite ? "INTEGER" : "bigint";
    const std::string tail = c.Kind() == Dialect::Sqlite ? ") STRICT" : ")";
    Transaction tx(c);
    // Servers starting at once on PostgreSQL take this transaction-scoped lock, so only one runs
    // the CREATE statements at a time; the lock is released at Commit or rollback.
    if (c.Kind() == Dialect::Postgres) c.Exec("SELECT pg_advisory_xact_lock(7466071204)");
    c.Exec("CREATE TABLE IF NOT EXISTS desk_users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, "
           "created_at TEXT NOT NULL, failures " + big + " NOT NULL DEFAULT 0, last_failure " + big +
           " NOT NULL DEFAULT 0" + tail);
    c.Exec("CREATE TABLE IF NOT EXISTS desk_sessions (token_hash TEXT PRIMARY KEY, user_name TEXT NOT NULL, "
           "csrf TEXT NOT NULL, expires_at " + big + " NOT NULL" + tail);
    c.Exec("CREATE TABLE IF NOT EXISTS desk_tokens (name TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, "
           "upload_only " + big + " NOT NULL, created_at TEXT NOT NULL" + tail);
    // desk_cases refers to archives(id), so the archive schema must exist first. Deleting an
    // archive deletes its case rows.
    c.Exec("CREATE TABLE IF NOT EXISTS desk_cases (archive_id " + big +
           " NOT NULL REFERENCES archives(id) ON DELETE CASCADE, case_id TEXT NOT NULL, uploaded_by TEXT NOT NULL, "
           "uploaded_at TEXT NOT NULL, PRIMARY KEY (archive_id, case_id)" + tail);
    c.Exec("CREATE INDEX IF NOT EXISTS desk_cases_case ON desk_cases (case_id)");
    tx.Commit();
}

// 32 random bytes give 64 hex digits, plus the terminating NUL that needs the 65th char.
std::string RandomToken()
{
    SodiumReady();
    unsigned char b[32];
    randombytes_buf(b, sizeof b);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    return hex;
}

void AddUser(Connection& c, const std::string& name, const std::string& password)
{
    SodiumReady();
    if (!IsName(name)) throw std::runtime_error("a user name is 1 to 64 letters, digits, '-', '_', '.' or '@'");
    if (password.size() < 8) throw std::runtime_error("a password has at least 8 characters");
    // The slow hashing runs before the transaction opens, so the database is not held while it
    // works.
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing the password");
    // The check gives a readable message for a taken name; the primary key on name also refuses a
    // duplicate.
    Transaction tx(c);
    {
        Statement s(c, "SELECT 1 FROM desk_users WHERE name = ?");
        s.Bind(1, name);
        if (s.Step()) throw std::runtime_error("there is already a user " + name);
    }
    Statement s(c, "INSERT INTO desk_users (name, password_hash, created_at) VALUES (?, ?, ?)");
    s.Bind(1, name).Bind(2, std::string(hash)).Bind(3, UtcNowText());
    s.Step();
    tx.Commit();
}

std::vector<UserRow> ListUsers(Connection& c)
{
    std::vector<UserRow> out;
    Statement s(c, "SELECT name, created_at FROM desk_users ORDER BY name");
    while (s.Step()) out.push_back({s.Text(0), s.Text(1)});
    return out;
}

bool RemoveUser(Connection& c, const std::string& name)
{
    // Sessions are deleted first and in the same transaction, so either the user and all their
    // sessions go or nothing changes.
    Transaction tx(c);
    Statement d(c, "DELETE FROM desk_sessions WHERE user_name = ?");
    d.Bind(1, name);
    d.Step();
    Statement s(c, "DELETE FROM desk_users WHERE name = ? RETURNING name");
    s.Bind(1, name);
    // RETURNING yields a row only when a user was deleted, so Step tells whether the name existed.
    const bool had = s.Step();
    // Reset comes before Commit so the statement is not left pending while the transaction ends.
    s.Reset();
    tx.Commit();
    return had;
}

SignInResult SignIn(Connection& c, const std::string& name, const std::string& password, int64_t lifetime)
{
    SodiumReady();
    SignInResult r;
    const int64_t now = Now();
    std::string hash;
    // A name with no row leaves hash empty and failures 0, so unknown names are never slowed and
    // never counted.
    int64_t failures = 0, last = 0;
    {
        Statement s(c, "SELECT password_hash, failures, last_failure FROM desk_users WHERE name = ?");
        s.Bind(1, name);
        if (s.Step()) {
            hash = s.Text(0);
            failures = s.Int(1);
            last = s.Int(2);
        }
    }
    if (failures >= 3) {
        // Times are whole seconds: the shortest wait is several of them, so
        // an attempt right after the third failure never slips through at a
        // second's boundary.
        const int64_t wait = std::min<int64_t>(int64_t(4) << std::min<int64_t>(failures - 3, 4), 60);
        // Worked wait: failures 3 gives 4 s, 4 gives 8, 5 gives 16, 6 gives 32, and 7 or more
        // gives 64, capped to 60. With last 100, failures 4 and now 103, the wait is 8, so the
        // attempt is refused with retryAfter 5; at now 108 it goes ahead.
        if (now < last + wait) {
            r.kind = SignInResult::Slowed;
            r.retryAfter = int(last + wait - now);
            return r;
        }
    }
    // An unknown name costs as much time as a known one.
    static const std::string dummy = [] {
        // Built once, on the first SignIn that gets this far, from a random password; verifying
        // against it takes as long as a real hash but never succeeds.
        char h[crypto_pwhash_STRBYTES];
        const std::string p = RandomToken();
        crypto_pwhash_str(h, p.data(), p.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
        return std::string(h);
    }();
    const bool known = !hash.empty();
    const bool ok = crypto_pwhash_str_verify(known ? hash.c_str() : dummy.c_str(), password.data(), password.size()) == 0;
    // Only a known name counts a failure. Unknown names and wrong passwords both answer Wrong, so
    // the answer does not tell which names exist.
    if (!ok || !known) {
        if (known) {
            Statement u(c, "UPDATE desk_users SET failures = failures + 1, last_failure = ? WHERE name = ?");
            u.Bind(1, now).Bind(2, name);
            u.Step();
        }
        r.kind = SignInResult::Wrong;
        return r;
    }
    // Success resets the failure count, drops expired sessions of every user, and stores the new
    // session's hash with a fresh CSRF token, all in one transaction. The caller gets the unhashed
    // session value for the cookie.
    Transaction tx(c);
    Statement u(c, "UPDATE desk_users SET failures = 0, last_failure = 0 WHERE name = ?");
    u.Bind(1, name);
    u.Step();
    Statement gone(c, "DELETE FROM desk_sessions WHERE expires_at < ?");
    gone.Bind(1, now);
    gone.Step();
    r.session = RandomToken();
    Statement s(c, "INSERT INTO desk_sessions (token_hash, user_name, csrf, expires_at) VALUES (?, ?, ?, ?)");
    s.Bind(1, Hash(r.session)).Bind(2, name).Bind(3, RandomToken()).Bind(4, now + lifetime);
    s.Step();
    tx.Commit();
    r.kind = SignInResult::Ok;
    return r;
}

void SignOut(Connection& c, const std::string& session)
{
    Statement s(c, "DELETE FROM desk_sessions WHERE token_hash = ?");
    s.Bind(1, Hash(session));
    s.Step();
}

Caller SessionCaller(Connection& c, const std::string& session)
{
    Caller who;
    // Any value not 64 characters long is refused without a query. The join with desk_users means
    // a session whose user row is gone signs nobody in, and expires_at must still lie in the
    // future.
    if (session.size() != 64) return who;
    Statement s(c, "SELECT s.user_name, s.csrf FROM desk_sessions s JOIN desk_users u ON u.name = s.user_name "
                   "WHERE s.token_hash = ? AND s.expires_at > ?");
    s.Bind(1, Hash(session)).Bind(2, Now());
    if (s.Step()) {
        who.kind = Caller::User;
        who.name = s.Text(0);
        who.csrf = s.Text(1);
    }
    return who;
}

Caller TokenCaller(Connection& c, const std::string& token)
{
    Caller who;
    if (token.size() != 64) return who;
    Statement s(c, "SELECT name, upload_only FROM desk_tokens WHERE token_hash = ?");
    s.Bind(1, Hash(token));
    if (s.Step()) {
        // A nonzero upload_only gives UploadToken, which CanUpload but not CanRead; zero gives
        // ReadToken, which may do both.
        who.kind = s.Int(1) ? Caller::UploadToken : Caller::ReadToken;
        who.name = "token:" + s.Text(0);
    }
    return who;
}

std::string AddToken(Connection& c, const std::string& name, bool uploadOnly)
{
    if (!IsName(name)) throw std::runtime_error("a token name is 1 to 64 letters, digits, '-', '_', '.' or '@'");
    // The token is made before the transaction, and only its hash is inserted (token_hash is
    // UNIQUE). The returned value is the only time it is seen.
    const std::string token = RandomToken();
    Transaction tx(c);
    {
        Statement s(c, "SELECT 1 FROM desk_tokens WHERE name = ?");
        s.Bind(1, name);
        if (s.Step()) throw std::runtime_error("there is already a token " + name);
    }
    Statement s(c, "INSERT INTO desk_tokens (name, token_hash, upload_only, created_at) VALUES (?, ?, ?, ?)");
    s.Bind(1, name).Bind(2, Hash(token)).Bind(3, int64_t(uploadOnly ? 1 : 0)).Bind(4, UtcNowText());
    s.Step();
    tx.Commit();
    return token;
}

std::vector<TokenRow> ListTokens(Connection& c)
{
    std::vector<TokenRow> out;
    Statement s(c, "SELECT name, created_at, upload_only FROM desk_tokens ORDER BY name");
    while (s.Step()) out.push_back({s.Text(0), s.Text(1), s.Int(2) != 0});
    return out;
}

bool RevokeToken(Connection& c, const std::string& name)
{
    // As in RemoveUser, RETURNING tells whether a row went. This single statement runs without an
    // explicit transaction.
    Statement s(c, "DELETE FROM desk_tokens WHERE name = ? RETURNING name");
    s.Bind(1, name);
    const bool had = s.Step();
    s.Reset();
    return had;
}

void RecordCase(Connection& c, int64_t archiveId, const std::string& caseId, const std::string& by)
{
    // A second record of the same case for the same archive is ignored, so the first uploader and
    // time are kept.
    Statement s(c, "INSERT INTO desk_cases (archive_id, case_id, uploaded_by, uploaded_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (archive_id, case_id) DO NOTHING");
    s.Bind(1, archiveId).Bind(2, caseId).Bind(3, by).Bind(4, UtcNowText());
    s.Step();
}

// These are the same length and character rules as IsName, except that '#' is allowed instead of
// '@'.
bool IsCaseId(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(uint8_t(ch)) || ch == '-' || ch == '_' || ch == '.' || ch == '#';
    });
}

}  // namespace desk
