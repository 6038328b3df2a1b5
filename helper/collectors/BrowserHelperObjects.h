// The browser helper objects registered for Internet Explorer, each with
// its description and the file that implements it.
// A registry failure raises (ERegistryException) and costs the rest of the
// block; the driver guards it.
#pragma once

#include <string>
#include <vector>

#include "platform/Text.h"

namespace pelmo {

struct BrowserHelperObject {
    std::wstring description;
    std::wstring file;  // the InprocServer32 default value as it stands
};
// The objects registered below the given machine root, in the registry's
// order.
std::vector<BrowserHelperObject> BrowserHelperObjectsFrom(HKEY machineRoot);

// Appends the separator line and the block ("description, file" per
// object, in the registry's order) read below the given machine root.
// A default value that is not text shows as "=" and its registry text.
void GetBHOItemListFrom(HKEY machineRoot, LineList& list);
void GetBHOItemListEx(LineList& list);

}  // namespace pelmo
