// Prints the README's table reference (default) or the schema SQL of SQLite
// (--sql) or PostgreSQL (--sql postgres), all made from the one table declaration.
#include <cstring>
#include <iostream>

#include "store/Schema.h"

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--sql") == 0)
        std::cout << desk::SchemaSql(argc > 2 && std::strcmp(argv[2], "postgres") == 0 ? desk::Dialect::Postgres
                                                                                       : desk::Dialect::Sqlite);
    else std::cout << desk::TableReferenceMarkdown();
    return 0;
}
