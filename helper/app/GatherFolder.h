// The gather folder of a run: made anew and held by the run, in TEMP where
// TEMP is usable, else beside the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/PrivateFiles.h"

namespace pelmo {

// The user's TEMP as GetTempPathW gives it, with its trailing backslash;
// empty when it cannot be had or is too long.
std::wstring GetTempFolder();

// "GetInfoDir\" in temp, made anew and held, or in fallback (the program's
// folder) where temp is refused. Every reason a TEMP is not used goes into
// the log and into notes. Raises when neither place gives a held folder:
// the run never goes on in a folder it does not hold.
std::shared_ptr<HeldFolder> MakeGatherFolder(const std::wstring& temp, const std::wstring& fallback,
                                             std::vector<std::wstring>& notes);

}  // namespace pelmo
