/*
 * Maps a host's command line to a product scope and holds the process-wide scope of the current
 * run. ProductFromArgumentsLazy takes the value after the first "/Product" argument and compares
 * it with the three known names. It asks whether the Ultimate edition is installed only when none
 * of those names matches. ScopeFromProduct folds Main and Ultimate into one scope and turns None
 * into All. A module whose file name does not end in ".dll" always gets All, whatever its command
 * line says. The current scope starts as All and changes only through SetCurrentProductScope.
 */
#include "products/ProductScope.h"

#include <atomic>
#include <functional>

#include "platform/Text.h"
#include "products/ProductLocations.h"

namespace pelmo {

namespace {

// Kept as an int inside an atomic, so a scope stored by one thread is read whole by any other.
std::atomic<int> g_productScope{int(ProductScope::All)};

// The product of the command line; the Ultimate edition is looked up only
// when no known product is named.
NamedProduct ProductFromArgumentsLazy(const std::vector<std::wstring>& args,
                                      const std::function<bool()>& ultimateInstalled)
{
    // An empty argument list gives None, which ScopeFromProduct turns into All; the Ultimate check
    // is skipped.
    if (args.empty()) return NamedProduct::None;
    std::wstring product;
    // Only the first "/Product" counts. When it is the last argument, product stays empty and the
    // result is Main or Ultimate; for example, {L"host.exe", L"/Product"} gives Main when Ultimate
    // is absent.
    for (size_t i = 0; i < args.size(); ++i) {
        if (SameText(args[i], L"/Product")) {
            if (i + 1 < args.size()) product = args[i + 1];
            break;
        }
    }
    if (SameText(product, L"Pelmo Gardex")) return NamedProduct::Gardex;
    if (SameText(product, L"Pelmo Sweeper")) return NamedProduct::Sweeper;
    if (SameText(product, L"Tessaro")) return NamedProduct::Tessaro;
    // The callback runs only here, so the install lookup is not paid when a known name matches.
    return ultimateInstalled() ? NamedProduct::Ultimate : NamedProduct::Main;
}

}  // namespace

NamedProduct ProductFromArguments(const std::vector<std::wstring>& args, bool ultimateInstalled)
{
    // Wraps the known flag in a callable, so both entry points share one set of rules.
    return ProductFromArgumentsLazy(args, [ultimateInstalled] { return ultimateInstalled; });
}

ProductScope ScopeFromProduct(NamedProduct product)
{
    switch (product) {
    case NamedProduct::Main:
    case NamedProduct::Ultimate: return ProductScope::Main;
    case NamedProduct::Gardex: return ProductScope::AntiMalware;
    case NamedProduct::Sweeper: return ProductScope::Removal;
    case NamedProduct::Tessaro: return ProductScope::Defrag;
    case NamedProduct::None: break;
    }
    return ProductScope::All;
}

ProductScope ProductScopeFor(const std::wstring& moduleFileName, const std::vector<std::wstring>& args,
                             bool ultimateInstalled)
{
    // The module name is checked before the arguments: a program that is not a ".dll" keeps All.
    if (!EndsWithText(moduleFileName, L".dll")) return ProductScope::All;
    return ScopeFromProduct(ProductFromArguments(args, ultimateInstalled));
}

NamedProduct GetProductFromCommandLine()
{
    // An empty install location counts as "not installed".
    return ProductFromArgumentsLazy(CommandLineArguments(),
                                    [] { return !GetInstallLocation(L"Molvane Ultimate_is1").empty(); });
}

ProductScope GetProductScope()
{
    // The same rule as ProductScopeFor, applied to this module's file name and this process's
    // arguments.
    if (!EndsWithText(ModuleFileName(ThisModule()), L".dll")) return ProductScope::All;
    return ScopeFromProduct(GetProductFromCommandLine());
}

ProductScope CurrentProductScope() { return ProductScope(g_productScope.load()); }
void SetCurrentProductScope(ProductScope scope) { g_productScope.store(int(scope)); }

}  // namespace pelmo
