#include "app/RunRecord.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Text.h"

namespace pelmo {
namespace {

TEST(RunRecord, DurationsSizesAndOffsets)
{
    struct Duration {
        uint64_t ms;
        const wchar_t* text;
    };
    for (const auto& c : {Duration{0, L"0 ms"}, Duration{999, L"999 ms"}, Duration{1000, L"1.000 s"},
                          Duration{12345, L"12.345 s"}, Duration{59999, L"59.999 s"}, Duration{60000, L"1 min 00 s"},
                          Duration{245000, L"4 min 05 s"}, Duration{3600000, L"1 h 00 min"},
                          Duration{11520000, L"3 h 12 min"}, Duration{187200000, L"2 d 04 h"}})
        EXPECT_EQ(DurationText(c.ms), c.text) << c.ms;
    struct Size {
        uint64_t bytes;
        const wchar_t* text;
    };
    for (const auto& c : {Size{0, L"0 bytes"}, Size{999, L"999 bytes"}, Size{1023, L"1,023 bytes"},
                          Size{1024, L"1.00 KiB"}, Size{1536, L"1.50 KiB"}, Size{12u << 20, L"12.00 MiB"},
                          Size{(13ull << 30) / 4, L"3.25 GiB"}, Size{1ull << 40, L"1.00 TiB"}})
        EXPECT_EQ(ByteCountText(c.bytes), c.text) << c.bytes;
    struct Offset {
        long minutes;
        const wchar_t* text;
    };
    for (const auto& c : {Offset{0, L"UTC+00:00"}, Offset{60, L"UTC+01:00"}, Offset{-330, L"UTC-05:30"},
                          Offset{345, L"UTC+05:45"}})
        EXPECT_EQ(UtcOffsetText(c.minutes), c.text) << c.minutes;
    SYSTEMTIME t{2026, 12, 6, 12, 7, 5, 9, 42};
    EXPECT_EQ(TimestampText(t), L"2026-12-12 07:05:09");
}

RunRecord Sample()
{
    RunRecord r;
    r.toolVersion = L"9.0.0.1";
    r.build = L"i686";
    r.machine.major = 10;
    r.machine.build = 19045;
    r.machine.elevated = 1;
    r.machine.integrityLevel = 0x3000;
    r.steps = {{L"GetOSInfoEx", true, 12, L""}, {L"EnumServices", false, 3, L"no service manager"},
               {L"(save uninstall.txt)", true, 1, L""}};
    r.sideTaskStarted = true;
    r.sideTask = {L"WriteSystemInfoFile", true, 2500, L""};
    r.bounds = {{L"systeminfo", 600000}};
    r.leftOut = {{L"C:\\P\\a.log", LeftOutReason::Locked, L"error 32"},
                 {L"C:\\P\\b.log", LeftOutReason::Locked, L"error 33"},
                 {L"C:\\P\\link", LeftOutReason::Link, L""}};
    return r;
}

TEST(RunRecord, SectionsStepsFilesAndArchive)
{
    RunRecord r = Sample();
    r.archiveMade = true;
    r.entries = 52;
    r.bytesIn = 3u << 20;
    r.bytesOut = 1u << 20;
    const LineList lines = RunInfoLines(r);
    const LineList sections = {L"[Tool]", L"[Time]", L"[Machine]", L"[Rights]", L"[Steps]", L"[Files left out]",
                               L"[Archive]"};
    LineList found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [](const std::wstring& l) { return !l.empty() && l[0] == L'['; });
    EXPECT_EQ(found, sections);
    auto after = [&](const wchar_t* heading) {
        auto it = std::find(lines.begin(), lines.end(), heading);
        EXPECT_NE(it, lines.end()) << ToUtf8(heading);
        return it + 1;
    };
    EXPECT_EQ(*after(L"[Tool]"), L"Version: 9.0.0.1");
    EXPECT_EQ(*(after(L"[Tool]") + 2), L"Program: stand-alone");
    EXPECT_EQ(*after(L"[Machine]"), L"Windows: 10.0 build 19045");
    EXPECT_EQ(*after(L"[Rights]"), L"Elevated: yes");
    EXPECT_EQ(*(after(L"[Rights]") + 1), L"Integrity level: High");
    EXPECT_EQ(LineList(after(L"[Steps]"), after(L"[Steps]") + 5),
              (LineList{L"GetOSInfoEx  Succ  12 ms", L"EnumServices  Except  3 ms  no service manager",
                        L"(save uninstall.txt)  Succ  1 ms", L"Side task: WriteSystemInfoFile  Succ  2500 ms",
                        L"Bound reached: systeminfo after 10 min 00 s"}));
    EXPECT_EQ(LineList(after(L"[Files left out]"), after(L"[Files left out]") + 5),
              (LineList{L"C:\\P\\a.log  locked (error 32)", L"C:\\P\\b.log  locked (error 33)", L"C:\\P\\link  a link",
                        L"locked: 2", L"a link: 1"}));
    EXPECT_EQ(*after(L"[Archive]"), L"Entries: 52, this record the last");
    EXPECT_EQ(*(after(L"[Archive]") + 1), L"Bytes in: 3.00 MiB before this record");
    EXPECT_EQ(*(after(L"[Archive]") + 3), L"ZIP64: no");
}

// The record says how many values were masked, in which members and by
// which rules, its own included, and never shows a value.
TEST(RunRecord, MaskedLineAndTheRecordsOwnTexts)
{
    RunRecord r = Sample();
    r.leftOut.push_back({L"C:\\P\\c.log", LeftOutReason::Locked, L"held by tool.exe --password=hunter2"});
    MaskCounts processes;
    processes.byRule[size_t(SecretRule::PasswordSwitch)] = 2;
    processes.byRule[size_t(SecretRule::UrlUserInfo)] = 1;
    MaskCounts page;
    page.byRule[size_t(SecretRule::BearerAuthorization)] = 1;
    r.masked = {{L"Processes.txt", processes}, {L"index.html", page}};
    r.archiveMade = true;
    const LineList lines = RunInfoLines(r);
    auto files = std::find(lines.begin(), lines.end(), L"[Files left out]");
    auto archive = std::find(lines.begin(), lines.end(), L"[Archive]");
    ASSERT_NE(archive, lines.end());
    EXPECT_EQ(*(archive - 2), L"Masked: 5 values; Processes.txt: 3 (password switch 2, URL user information 1); "
                              L"index.html: 1 (bearer authorization 1); RunInfo.txt: 1 (password switch 1)");
    EXPECT_NE(std::find(files, archive, L"C:\\P\\c.log  locked (held by tool.exe --password=[redacted])"), archive);
    for (const std::wstring& line : lines) EXPECT_EQ(line.find(L"hunter2"), std::wstring::npos) << ToUtf8(line);

    const LineList clean = RunInfoLines(Sample());
    EXPECT_NE(std::find(clean.begin(), clean.end(), L"Masked: none"), clean.end());
}

// The record is the archive's last entry and counts itself, also where that
// one entry takes the archive to the count that needs ZIP64 end records.
TEST(RunRecord, ArchiveTotalsCountTheRecordItself)
{
    struct Case {
        uint64_t entries, bytesOut;
        bool zip64;
        const wchar_t *count, *zip64Line;
    };
    const Case cases[] = {
        {0, 0, false, L"Entries: 1, this record the last", L"ZIP64: no"},
        {65533, 1u << 20, false, L"Entries: 65534, this record the last", L"ZIP64: no"},
        {65534, 1u << 20, false, L"Entries: 65535, this record the last", L"ZIP64: yes"},
        {70000, 1u << 20, true, L"Entries: 70001, this record the last", L"ZIP64: yes"},
        {3, 5ull << 30, true, L"Entries: 4, this record the last", L"ZIP64: yes"},
    };
    for (const Case& c : cases) {
        RunRecord r = Sample();
        zip::ZipTotals totals;
        totals.entries = c.entries;
        totals.bytesIn = c.bytesOut * 2;
        totals.bytesOut = c.bytesOut;
        totals.zip64 = c.zip64;
        RecordArchiveTotals(r, totals);
        EXPECT_TRUE(r.archiveMade);
        const LineList lines = RunInfoLines(r);
        auto archive = std::find(lines.begin(), lines.end(), L"[Archive]");
        ASSERT_NE(archive, lines.end());
        EXPECT_EQ(*(archive + 1), c.count) << c.entries;
        EXPECT_EQ(*(archive + 4), c.zip64Line) << c.entries;
    }
}

TEST(RunRecord, WithoutAnArchiveOrFilesLeftOut)
{
    RunRecord r = Sample();
    r.leftOut.clear();
    r.sideTaskStarted = false;
    r.machine.elevated = -1;
    r.hostProgram = L"C:\\P\\Host.exe";
    r.noArchive = L"the run ended before the archive row";
    const LineList lines = RunInfoLines(r);
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Program: library in C:\\P\\Host.exe"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Elevated: not known (no elevation before Vista)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Side task: not started; the system summary ran in its own row"),
              lines.end());
    auto files = std::find(lines.begin(), lines.end(), L"[Files left out]");
    ASSERT_NE(files, lines.end());
    EXPECT_EQ(*(files + 1), L"none");
    EXPECT_EQ(lines.back(), L"No archive: the run ended before the archive row");
}

}  // namespace
}  // namespace pelmo
