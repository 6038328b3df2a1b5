// Which products a gathering covers. The stand-alone program covers all of
// them; the library build, loaded by one of the vendor's products, narrows
// the scope by "/Product <name>" on its host's command line. Nothing here
// raises.
#pragma once

#include <string>
#include <vector>

namespace pelmo {

enum class ProductScope : int {
    All = 0,
    Main = 1,         // the main product and its Ultimate edition
    AntiMalware = 2,  // Pelmo Gardex
    Removal = 3,      // Pelmo Sweeper
    Defrag = 4,       // Tessaro
};

// The product a host's command line names.
enum class NamedProduct : int {
    None = 0,      // no arguments at all
    Main = 1,      // any other name, or none, without the Ultimate edition
    Ultimate = 2,  // the same with the Ultimate edition installed
    Gardex = 3,
    Sweeper = 4,
    Tessaro = 5,
};

// The scope rules, from the module file name, the command-line arguments and
// whether the Ultimate edition is installed.
NamedProduct ProductFromArguments(const std::vector<std::wstring>& args, bool ultimateInstalled);
ProductScope ScopeFromProduct(NamedProduct product);
ProductScope ProductScopeFor(const std::wstring& moduleFileName, const std::vector<std::wstring>& args,
                             bool ultimateInstalled);
// The same, for this module and this process's command line.
ProductScope GetProductScope();
NamedProduct GetProductFromCommandLine();

// The scope of the current run (process-wide), set by the driver before any
// reader runs.
ProductScope CurrentProductScope();
void SetCurrentProductScope(ProductScope scope);

}  // namespace pelmo
