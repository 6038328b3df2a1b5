/*
 * Formats durations, byte counts and UTC offsets as text, and builds the run record's lines
 * section by section: tool, time, machine, rights, optional gather-folder notes, steps, files left
 * out, archive. The finished lines are masked as a whole. The Masked summary is then written into
 * a placeholder line that closes the files-left-out block. RecordArchiveTotals fills the archive
 * fields beforehand from the zip writer's totals, counting the record itself as one more entry.
 */
#include "app/RunRecord.h"

#include <array>

#include "zip/ZipFormat.h"

namespace pelmo {

namespace {

const wchar_t* YesNo(bool b) { return b ? L"yes" : L"no"; }

std::wstring ScopeText(ProductScope s)
{
    switch (s) {
    case ProductScope::All: return L"all products";
    case ProductScope::Main: return L"the main product";
    case ProductScope::AntiMalware: return L"the anti-malware product";
    case ProductScope::Removal: return L"the program-removal product";
    case ProductScope::Defrag: return L"the defragmenter product";
    }
    // A value outside the five listed scopes gives empty text, so the scope line then shows only
    // its number.
    return L"";
}

std::wstring StepLine(const StepOutcome& s)
{
    // A step "Services" that ran 120 ms gives "Services  Succ  120 ms". A failed one reads
    // "Except" and appends its error when one is set.
    std::wstring line = s.name + L"  " + (s.ok ? L"Succ" : L"Except") + L"  " + std::to_wstring(s.ms) + L" ms";
    if (!s.ok && !s.error.empty()) line += L"  " + s.error;
    return line;
}

}  // namespace

std::wstring DurationText(uint64_t ms)
{
    if (ms < 1000) return std::to_wstring(ms) + L" ms";
    // Seconds with milliseconds: 12345 gives "12.345 s".
    if (ms < 60000) return Format(L"%llu.%03llu s", ms / 1000, ms % 1000);
    const uint64_t s = ms / 1000;
    // From here the figures truncate: 245000 ms is 245 s, which gives "4 min 05 s".
    if (s < 3600) return Format(L"%llu min %02llu s", s / 60, s % 60);
    // 11520 s gives "3 h 12 min", since 192 minutes modulo 60 is 12.
    if (s < 86400) return Format(L"%llu h %02llu min", s / 3600, s / 60 % 60);
    // 187200 s gives "2 d 04 h", since 52 hours modulo 24 is 4.
    return Format(L"%llu d %02llu h", s / 86400, s / 3600 % 24);
}

std::wstring ByteCountText(uint64_t bytes)
{
    if (bytes < 1024) {
        std::wstring digits = std::to_wstring(bytes);
        // Only 1000 to 1023 have four digits here, so one comma after the first digit is enough:
        // 1023 gives "1,023 bytes".
        return (bytes >= 1000 ? digits.substr(0, 1) + L"," + digits.substr(1) : digits) + L" bytes";
    }
    static const wchar_t* const kUnits[] = {L"KiB", L"MiB", L"GiB", L"TiB"};
    double v = double(bytes) / 1024.0;
    int unit = 0;
    // Divides until the value is under 1024 or the unit is TiB, the last one. Larger amounts stay
    // in TiB with a bigger integer part.
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    // Hundredths, rounded half up, without the locale's separator.
    const uint64_t h = uint64_t(v * 100.0 + 0.5);
    // 1536 bytes: v is 1.5, h is 150, giving "1.50 KiB".
    return Format(L"%llu.%02llu %ls", h / 100, h % 100, kUnits[unit]);
}

std::wstring UtcOffsetText(long minutes)
{
    const long a = minutes < 0 ? -minutes : minutes;
    // Sign and magnitude are split so the fields print unsigned: -330 gives "UTC-05:30", and 0
    // gives "UTC+00:00".
    return Format(L"UTC%lc%02ld:%02ld", minutes < 0 ? L'-' : L'+', a / 60, a % 60);
}

LineList RunInfoLines(const RunRecord& r)
{
    LineList out;
    out.push_back(L"Pelmo Helper run record");
    out.push_back(L"");
    out.push_back(L"[Tool]");
    out.push_back(L"Version: " + r.toolVersion);
    out.push_back(L"Build: " + r.build);
    out.push_back(r.hostProgram.empty() ? L"Program: stand-alone" : L"Program: library in " + r.hostProgram);
    out.push_back(Format(L"Product scope: %d, ", int(r.scope)) + ScopeText(r.scope));
    out.push_back(L"");
    out.push_back(L"[Time]");
    out.push_back(L"Start: " + TimestampText(r.startLocal) + L" local, " + TimestampText(r.startUtc) + L" UTC");
    out.push_back(L"End: " + TimestampText(r.endLocal) + L" local, " + TimestampText(r.endUtc) + L" UTC");
    out.push_back(L"Elapsed: " + DurationText(r.elapsedMs));
    out.push_back(L"");
    const MachineFacts& m = r.machine;
    out.push_back(L"[Machine]");
    out.push_back(Format(L"Windows: %lu.%lu build %lu", m.major, m.minor, m.build) +
                  (m.servicePack.empty() ? L"" : L", " + m.servicePack));
    out.push_back(L"Edition: " + m.edition);
    out.push_back(std::wstring(L"64-bit Windows: ") + YesNo(m.windows64));
    out.push_back(std::wstring(L"WOW64: ") + YesNo(m.wow64));
    out.push_back(L"Time zone: " + m.timeZone + L", " + UtcOffsetText(m.utcOffsetMinutes));
    out.push_back(L"User locale: " + m.userLocale);
    out.push_back(Format(L"Code pages: ANSI %u, OEM %u", m.ansiCodePage, m.oemCodePage));
    out.push_back(L"Uptime: " + DurationText(m.uptimeMs));
    out.push_back(L"");
    out.push_back(L"[Rights]");
    // A negative value means unknown; otherwise only the value 1 reads yes.
    out.push_back(std::wstring(L"Elevated: ") + (m.elevated < 0 ? L"not known (no elevation before Vista)"
                                                                 : YesNo(m.elevated == 1)));
    // An integrity level of zero is reported as not known.
    out.push_back(L"Integrity level: " + (m.integrityLevel ? IntegrityLevelText(m.integrityLevel) : L"not known"));
    out.push_back(L"User: " + m.user);
    out.push_back(L"Logged-on user: " + m.loggedOnUser);
    out.push_back(Format(L"Session: %lu", m.sessionId));
    out.push_back(L"");
    // Only when the gather folder did not simply go into TEMP.
    if (!r.gatherNotes.empty()) {
        out.push_back(L"[Gather folder]");
        for (const std::wstring& note : r.gatherNotes) out.push_back(L"Note: " + note);
        out.push_back(L"");
    }
    out.push_back(L"[Steps]");
    for (const StepOutcome& s : r.steps) out.push_back(StepLine(s));
    // When the side task never started, the line says so rather than printing its default outcome.
    if (r.sideTaskStarted)
        out.push_back(L"Side task: " + StepLine(r.sideTask));
    else
        out.push_back(L"Side task: not started; the system summary ran in its own row");
    for (const BoundReached& b : r.bounds) out.push_back(L"Bound reached: " + b.what + L" after " + DurationText(b.afterMs));
    out.push_back(L"");
    out.push_back(L"[Files left out]");
    // Per-reason tallies, indexed by the reason's integer. After the list they print in reason
    // order, skipping zeros.
    std::array<size_t, kLeftOutReasons> counts{};
    for (const LeftOutFile& f : r.leftOut) {
        out.push_back(f.path + L"  " + LeftOutReasonText(f.reason) + (f.detail.empty() ? L"" : L" (" + f.detail + L")"));
        ++counts[size_t(f.reason)];
    }
    if (r.leftOut.empty()) out.push_back(L"none");
    // Counts entries that were dropped from the list, so the list alone can understate what was
    // left out.
    if (r.notesDropped) out.push_back(Format(L"and %u more, not listed", unsigned(r.notesDropped)));
    for (int i = 0; i < kLeftOutReasons; ++i)
        if (counts[size_t(i)])
            out.push_back(Format(L"%ls: %u", LeftOutReasonText(LeftOutReason(i)), unsigned(counts[size_t(i)])));
    // Index of a placeholder. The Masked line can only be written once MaskSecretLines has counted
    // this record's own masks, and writing it afterwards keeps it out of that pass.
    const size_t maskedLine = out.size();
    out.push_back(L"");  // filled in once the record itself is masked
    out.push_back(L"");
    out.push_back(L"[Archive]");
    if (r.archiveMade) {
        // The entry count already includes this record, because RecordArchiveTotals adds one.
        out.push_back(Format(L"Entries: %llu, this record the last", static_cast<unsigned long long>(r.entries)));
        out.push_back(L"Bytes in: " + ByteCountText(r.bytesIn) + L" before this record");
        out.push_back(L"Bytes out: " + ByteCountText(r.bytesOut) + L" before this record and the directory");
        out.push_back(std::wstring(L"ZIP64: ") + YesNo(r.zip64));
        out.push_back(L"Self-check: every entry is read back once this record is written; an archive that fails "
                      L"is never offered");
    } else {
        out.push_back(L"No archive: " + r.noArchive);
    }
    // Paths and errors may quote a command line.
    MaskCounts own;
    MaskSecretLines(out, own);
    // A copy of the per-member counts. RunInfo.txt is appended only when something in this record
    // was masked.
    std::vector<MaskedMember> masked = r.masked;
    if (own.Total()) masked.push_back({L"RunInfo.txt", own});
    out[maskedLine] = L"Masked: " + MaskedSummaryText(masked);
    return out;
}

void RecordArchiveTotals(RunRecord& r, const zip::ZipTotals& totals)
{
    r.archiveMade = true;
    // Plus one for this record, which is written after these totals are taken.
    r.entries = totals.entries + 1;
    r.bytesIn = totals.bytesIn;
    r.bytesOut = totals.bytesOut;
    // ZIP64 is set if the writer already needed it, or if the one extra entry brings the count to
    // kMaxEntries16.
    r.zip64 = totals.zip64 || r.entries >= zip::kMaxEntries16;
}

}  // namespace pelmo
