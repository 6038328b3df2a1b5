#include <gtest/gtest.h>

#include "parse/ArchiveParser.h"
#include "parse/Text.h"
#include "store/PostgresBackend.h"
#include "store/Schema.h"
#include "store/Store.h"

using namespace desk;

namespace {

// The one number a query answers.
int64_t IntOf(Connection& c, const char* sql)
{
    Statement s(c, sql);
    EXPECT_TRUE(s.Step()) << sql;
    return s.Int(0);
}

}  // namespace

TEST(Store, SchemaHasEveryDeclaredColumn)
{
    auto db = OpenDatabase("", OpenMode::Memory);
    Connection& c = *db;
    PrepareSchema(c);
    for (const Table& t : AllTables()) {
        Statement s(c, std::string("SELECT name FROM pragma_table_info('") + t.name + "')");
        std::vector<std::string> got;
        while (s.Step()) got.push_back(s.Text(0));
        std::vector<std::string> want;
        for (const Column& col : t.columns) want.push_back(col.name);
        EXPECT_EQ(got, want) << t.name;
    }
    PrepareSchema(c);  // a second open leaves it as it is
}

TEST(Store, OneTransactionPerArchiveAndTheSameArchiveOnce)
{
    auto db = OpenDatabase("", OpenMode::Memory);
    Connection& c = *db;
    PrepareSchema(c);
    Store store(c);
    ParsedArchive a;
    a.path = "a.zip";
    a.sha256 = std::string(64, 'a');
    a.archive.Set("machine", std::string("PC"));
    a.rows.emplace_back(TableNamed("services")).Set("name", std::string("svc")).Set("state", int64_t(4));
    int64_t id = 0;
    EXPECT_EQ(store.Add(a, &id), StoreResult::Stored);
    EXPECT_EQ(store.Add(a), StoreResult::AlreadyKnown);
    // A row that breaks a constraint half-way leaves nothing of its archive behind.
    ParsedArchive b = a;
    b.sha256 = std::string(64, 'b');
    Row bad(TableNamed("findings"));  // rule, severity ... but archive_id is set by the store; break NOT NULL elsewhere
    b.rows.push_back(bad);
    c.Exec("CREATE TRIGGER no_findings BEFORE INSERT ON findings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(store.Add(b), DbError);
    EXPECT_EQ(IntOf(c, "SELECT COUNT(*) FROM archives"), 1);
    EXPECT_EQ(IntOf(c, "SELECT COUNT(*) FROM services"), 1);
}

TEST(Store, AnArchiveThatFailsInABatchRollsBackOnlyItself)
{
    auto db = OpenDatabase("", OpenMode::Memory);
    Connection& c = *db;
    PrepareSchema(c);
    c.Exec("CREATE TRIGGER no_findings BEFORE INSERT ON findings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Store store(c);
    auto archive = [](char digit, bool failing) {
        ParsedArchive a;
        a.path = std::string(1, digit) + ".zip";
        a.sha256 = std::string(64, digit);
        a.archive.Set("machine", std::string("PC-") + digit);
        a.rows.emplace_back(TableNamed("services")).Set("name", std::string("svc")).Set("state", int64_t(4));
        // The failing archive breaks after its archive row and a service row are in.
        if (failing) a.rows.emplace_back(TableNamed("findings"));
        return a;
    };
    Transaction batch(c);
    EXPECT_EQ(store.Add(archive('a', false)), StoreResult::Stored);
    EXPECT_THROW(store.Add(archive('b', true)), DbError);
    EXPECT_TRUE(c.InTransaction());  // the batch is still open, with the first archive in it
    store.AddRefused("r.zip", std::string(64, 'r'), "not a zip archive");
    EXPECT_EQ(store.Add(archive('c', false)), StoreResult::Stored);
    EXPECT_EQ(store.Add(archive('a', false)), StoreResult::AlreadyKnown);  // seen inside the batch too
    batch.Commit();
    EXPECT_FALSE(c.InTransaction());
    Statement machines(c, "SELECT group_concat(machine, ',') FROM (SELECT machine FROM archives ORDER BY machine)");
    machines.Step();
    EXPECT_EQ(machines.Text(0), "PC-a,PC-c");
    EXPECT_EQ(IntOf(c, "SELECT COUNT(*) FROM services s JOIN archives a ON a.id = s.archive_id"), 2);
    EXPECT_EQ(IntOf(c, "SELECT COUNT(*) FROM services WHERE archive_id NOT IN (SELECT id FROM archives)"), 0);
    Statement errors(c, "SELECT file FROM ingest_errors");
    ASSERT_TRUE(errors.Step());
    EXPECT_EQ(errors.Text(0), "r.zip");
    EXPECT_FALSE(errors.Step());
}

TEST(Store, ValuesAreCheckedAgainstTheirColumnWhenSet)
{
    Row member(TableNamed("members"));
    // A CRC and a size past 2^31 fit their 64-bit columns.
    member.Set("crc32", int64_t(4294967295)).Set("size", int64_t(5000000000));
    EXPECT_EQ(std::get<int64_t>(member.Get("crc32")), 4294967295);
    EXPECT_THROW(member.Set("name", int64_t(1)), std::logic_error);           // a number for text
    EXPECT_THROW(member.Set("size", std::string("large")), std::logic_error);  // text for a number
    EXPECT_THROW(member.Set("size", 1.5), std::logic_error);                   // a real for an integer
    Row steps(TableNamed("services"));
    EXPECT_THROW(steps.Set("start_type", int64_t(1) << 40), std::logic_error);  // past a 32-bit column
    Row archive(TableNamed("archives"));
    archive.Set("disk_free_gb", int64_t(20));  // an integer for a real is a real
    EXPECT_EQ(std::get<double>(archive.Get("disk_free_gb")), 20.0);
    // Text is valid UTF-8 without NUL: each bad byte becomes U+FFFD.
    const struct {
        std::string in, out;
    } texts[] = {
        {"plain", "plain"},
        {"\xc3\xa4rger", "\xc3\xa4rger"},
        {"cut \xc3", "cut \xef\xbf\xbd"},
        {std::string("a\0b", 3), "a\xef\xbf\xbd" "b"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate encoded as UTF-8
        {"\xf8\x88\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& t : texts) {
        archive.Set("machine", t.in);
        EXPECT_EQ(std::get<std::string>(archive.Get("machine")), t.out) << t.in;
    }
}

TEST(Store, ExamplesAreCutAtACharactersEnd)
{
    std::string umlauts = "x";
    for (int i = 0; i < 150; ++i) umlauts += "\xc3\xa4";
    EXPECT_EQ(CutUtf8(umlauts, 200).size(), 199u);  // not 200: that would split an "ä"
    EXPECT_TRUE(IsValidUtf8(CutUtf8(umlauts, 200)));
    EXPECT_EQ(CutUtf8("short", 200), "short");
}

TEST(Store, PlaceholdersBecomePostgresNumbersOutsideQuotesAndComments)
{
    const struct {
        const char* in;
        const char* out;
        int count;
    } cases[] = {
        {"SELECT ? , ?", "SELECT $1 , $2", 2},
        {"SELECT '?' || ?", "SELECT '?' || $1", 1},
        {"SELECT \"a?\" FROM t WHERE x = ? -- why?\n AND y = ?", "SELECT \"a?\" FROM t WHERE x = $1 -- why?\n AND y = $2", 2},
        {"SELECT 'it''s ?' /* ? */, ?", "SELECT 'it''s ?' /* ? */, $1", 1},
        {"SELECT ?2, ?1, ?", "SELECT $2, $1, $3", 3},
    };
    for (const auto& c : cases) {
        int n = 0;
        EXPECT_EQ(PostgresPlaceholders(c.in, &n), c.out) << c.in;
        EXPECT_EQ(n, c.count) << c.in;
    }
}
