#include <gtest/gtest.h>

#include "parse/ArchiveParser.h"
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
