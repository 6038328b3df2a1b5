#include <gtest/gtest.h>

#include "parse/ArchiveParser.h"
#include "store/Schema.h"
#include "store/Store.h"

using namespace desk;

TEST(Store, SchemaHasEveryDeclaredColumn)
{
    Connection c("", OpenMode::Memory);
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
    Connection c("", OpenMode::Memory);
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
    Statement n(c, "SELECT COUNT(*) FROM archives");
    n.Step();
    EXPECT_EQ(n.Int(0), 1);
    Statement s(c, "SELECT COUNT(*) FROM services");
    s.Step();
    EXPECT_EQ(s.Int(0), 1);
}
