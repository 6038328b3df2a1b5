// Named places between a check and a use, where another process could
// change what was checked (a folder swapped for a link between its listing
// and its opening). The product sets no probe and passes them by; the test
// build sets one that holds the run at the place it is told to, so that a
// test makes the change exactly there.
#pragma once

#include <string>

namespace pelmo {

using RaceProbe = void (*)(const wchar_t* place, const std::wstring& subject);
void SetRaceProbe(RaceProbe probe);

// Calls the probe, if one is set. Places: "tree-delete" (subject: the name
// of an entry listed, about to be opened), "user-copy" (subject: the path of
// a file copied into a place of the user's, below its root, whose folder is
// open and about to receive it), "source-copy" (subject: the path of a file
// listed for a copy into a folder of the run's, about to be opened),
// "listed-folder" (subject: a folder whose files were listed, about to be
// opened for their copy), "gather-folder" (subject: the gather folder's
// path, just made and held; every later write goes into it), "row"
// (subject: the step name of a row of the run, about to start).
void AtRacePlace(const wchar_t* place, const std::wstring& subject);

}  // namespace pelmo
