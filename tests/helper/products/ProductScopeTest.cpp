/*
 * Tests how the module file name, the command-line arguments and the ultimate flag choose a
 * product scope. An .exe module gives scope 0 whatever the arguments, and so does a library with
 * no arguments. A library with /Product names the product in any letter case, and the first
 * /Product wins. A missing or unknown name, or any other argument, gives scope 1. The mappings
 * from arguments to product and from product to scope are pinned separately.
 */
#include "products/ProductScope.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/Text.h"

namespace pelmo {
namespace {

TEST(ProductScope, ModuleAndCommandLine)
{
    struct Case {
        const wchar_t* module;
        std::vector<std::wstring> args;
        bool ultimate;
        int scope;
    };
    const Case cases[] = {
        {L"C:\\x\\PelmoHelper.exe", {L"/Product", L"Pelmo Gardex"}, false, 0},
        {L"C:\\x\\PelmoHelper.dll", {}, false, 0},
        {L"C:\\x\\PelmoHelper.DLL", {L"/LOG"}, false, 1},
        {L"C:\\x\\PelmoHelper.dll", {L"/LOG"}, true, 1},
        {L"C:\\x\\PelmoHelper.dll", {L"/product", L"pelmo gardex"}, false, 2},
        {L"C:\\x\\PelmoHelper.dll", {L"/Product", L"Pelmo Sweeper"}, false, 3},
        {L"C:\\x\\PelmoHelper.dll", {L"/Product", L"TESSARO", L"/Product", L"Pelmo Gardex"}, false, 4},
        {L"C:\\x\\PelmoHelper.dll", {L"/Product"}, false, 1},
        {L"C:\\x\\PelmoHelper.dll", {L"/Product", L"Other"}, false, 1},
        {L"C:\\x\\PelmoHelper.dll", {L"Pelmo Gardex"}, false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(ProductScopeFor(c.module, c.args, c.ultimate)), c.scope)
            << ToUtf8(c.module) << " " << (c.args.empty() ? "" : ToUtf8(c.args.back()));
    // Any argument at all names a product: Ultimate when the flag is set, Main otherwise. No
    // arguments give None.
    EXPECT_EQ(ProductFromArguments({L"x"}, true), NamedProduct::Ultimate);
    EXPECT_EQ(ProductFromArguments({L"x"}, false), NamedProduct::Main);
    EXPECT_EQ(ProductFromArguments({}, true), NamedProduct::None);
    for (auto [product, scope] : {std::pair{NamedProduct::None, 0}, {NamedProduct::Main, 1}, {NamedProduct::Ultimate, 1},
                                  {NamedProduct::Gardex, 2}, {NamedProduct::Sweeper, 3}, {NamedProduct::Tessaro, 4}})
        EXPECT_EQ(int(ScopeFromProduct(product)), scope) << int(product);
}

}  // namespace
}  // namespace pelmo
