// Prints the README's table reference (default) or the schema SQL (--sql),
// both made from the one table declaration.
#include <cstring>
#include <iostream>

#include "store/Schema.h"

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--sql") == 0) std::cout << desk::SchemaSql();
    else std::cout << desk::TableReferenceMarkdown();
    return 0;
}
