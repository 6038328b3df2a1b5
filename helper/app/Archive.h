// Packs the gather folder into the report archive. Packing raises
// pelmo::Error when no checked archive can be made; nothing else here raises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zip/ZipWriter.h"

namespace pelmo {

// An entry made once every file of the folder is written: its name and
// bytes, given the totals so far.
struct LastEntry {
    std::wstring name;
    std::function<std::string(const zip::ZipTotals&)> bytes;
};

// What packing made: the number of files packed and, from the writer, the
// archive's handle (shared with nobody), which the run reads it by until its
// copy is made. An archive that came to be some other way has no handle.
struct PackedArchive {
    PackedArchive(int packedFiles = 0) : files(packedFiles) {}  // NOLINT: a count alone is a result
    int files = 0;
    std::shared_ptr<UniqueFile> file;
};

// Packs every visible file below gatherFolder (full path, trailing
// backslash) into archivePath, then the last entries in their order, and
// logs the result line; returns the number of files packed and the archive's
// handle. Every file left out goes to the run's journal with its reason.
// Raises pelmo::Error when the archive cannot be written or does not read
// back whole (that failure is logged with the entry's name); no archive is
// left at archivePath then.
PackedArchive ZipGatherFolder(const std::wstring& gatherFolder, const std::wstring& archivePath,
                    const zip::WriterOptions& options = {}, const std::vector<LastEntry>& last = {});

}  // namespace pelmo
