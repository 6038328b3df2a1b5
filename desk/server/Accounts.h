#pragma once
// Who may use the web view: users with Argon2id password hashes, their
// sessions, and API tokens. Only hashes of sessions and tokens are stored, and
// everything lives in the database, so several servers share it. The tables
// are the server's own, made beside the archive schema.
#include <cstdint>
#include <string>
#include <vector>

#include "store/Database.h"

namespace desk {

// Makes the server's tables where they are missing.
void PrepareAccounts(Connection& c);

// 64 hexadecimal digits of a fresh random 32-byte value.
std::string RandomToken();

struct UserRow {
    std::string name, createdAt;
};
// Throws std::runtime_error when the name is taken or not a usable name.
void AddUser(Connection& c, const std::string& name, const std::string& password);
std::vector<UserRow> ListUsers(Connection& c);
// Also ends the user's sessions. False when there is no such user.
bool RemoveUser(Connection& c, const std::string& name);

struct SignInResult {
    enum Kind { Ok, Wrong, Slowed } kind = Wrong;
    int retryAfter = 0;   // seconds, for Slowed
    std::string session;  // the cookie's value, for Ok
};
// Repeated failures for one name make it wait: after the third, each
// attempt must come later than the last failure by a time that doubles (at most a minute).
SignInResult SignIn(Connection& c, const std::string& name, const std::string& password, int64_t lifetimeSeconds);
void SignOut(Connection& c, const std::string& session);

struct Caller {
    enum Kind { Nobody, User, ReadToken, UploadToken } kind = Nobody;
    std::string name;
    std::string csrf;  // a session's anti-forgery token
    bool CanRead() const { return kind == User || kind == ReadToken; }
    bool CanUpload() const { return kind != Nobody; }
};
Caller SessionCaller(Connection& c, const std::string& session);
Caller TokenCaller(Connection& c, const std::string& token);

struct TokenRow {
    std::string name, createdAt;
    bool uploadOnly = false;
};
// Returns the token, which is not kept: only its hash is stored.
std::string AddToken(Connection& c, const std::string& name, bool uploadOnly);
std::vector<TokenRow> ListTokens(Connection& c);
bool RevokeToken(Connection& c, const std::string& name);

// An archive uploaded under a case number.
void RecordCase(Connection& c, int64_t archiveId, const std::string& caseId, const std::string& by);
// Case numbers are short plain words: letters, digits, "-", "_", "." and "#".
bool IsCaseId(const std::string& s);

}  // namespace desk
