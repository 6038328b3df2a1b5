// The run record, "RunInfo.txt": what this run did, for support. The tool
// and its build, the times, the machine and the process's rights, one line
// per step of the run with its result and time, the side task and the bounds
// reached, every file left out with its reason, what was masked, and the
// archive. It records paths and facts, never file contents, environment
// variables or the values it masked. The formatting is pure and raises
// nothing but what the allocator does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/MachineFacts.h"
#include "platform/RunJournal.h"
#include "platform/SecretMask.h"
#include "platform/Text.h"
#include "products/ProductScope.h"
#include "zip/ZipWriter.h"

namespace pelmo {

struct StepOutcome {
    std::wstring name;  // the log's step name, or what an unguarded row does
    bool ok = true;
    uint64_t ms = 0;
    std::wstring error;  // when it failed
};

struct RunRecord {
    std::wstring toolVersion;
    std::wstring build;        // "i686" or "x86_64"
    std::wstring hostProgram;  // the library build's host; empty for the program
    ProductScope scope = ProductScope::All;
    SYSTEMTIME startLocal{}, startUtc{}, endLocal{}, endUtc{};
    uint64_t elapsedMs = 0;
    MachineFacts machine;
    std::vector<StepOutcome> steps;
    bool sideTaskStarted = false;
    StepOutcome sideTask;  // the system summary command on its own thread
    std::vector<BoundReached> bounds;
    std::vector<LeftOutFile> leftOut;
    size_t notesDropped = 0;
    // What the members made before this record masked, per member.
    std::vector<MaskedMember> masked;
    // The archive: made (with its totals), or why there is none.
    bool archiveMade = false;
    uint64_t entries = 0, bytesIn = 0, bytesOut = 0;
    bool zip64 = false;
    std::wstring noArchive;
    // Where the gather folder went and why, when not simply into TEMP (a
    // refused TEMP, a volume without access lists).
    std::vector<std::wstring> gatherNotes;
};

// "850 ms", "12.345 s", "4 min 05 s", "3 h 12 min", "2 d 04 h".
std::wstring DurationText(uint64_t ms);
// "0 bytes", "1,023 bytes", "1.50 KiB", "12.00 MiB", "3.25 GiB".
std::wstring ByteCountText(uint64_t bytes);
// "UTC+01:00", "UTC-05:30".
std::wstring UtcOffsetText(long minutes);

// The record's lines, credentials in them masked. The "Masked" line closes
// the files-left-out block: the values masked in the members made before
// and in this record, per member and rule, never the values.
LineList RunInfoLines(const RunRecord& r);

// Fills the record's archive part from the writer's totals so far. The record
// is the archive's last entry, so it counts itself: that one more entry alone
// can take the archive to the count that needs the ZIP64 end records.
void RecordArchiveTotals(RunRecord& r, const zip::ZipTotals& totals);

}  // namespace pelmo
