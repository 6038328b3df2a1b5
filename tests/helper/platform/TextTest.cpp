#include "platform/Text.h"

#include <gtest/gtest.h>

namespace pelmo {
namespace {

// A zone's rule as Windows keeps it: minutes west of UTC, and the day of
// each change as month, weekday and week of the month (5: the last).
TIME_ZONE_INFORMATION Zone(LONG bias, LONG daylightBias, SYSTEMTIME toStandard, SYSTEMTIME toDaylight)
{
    TIME_ZONE_INFORMATION z{};
    z.Bias = bias;
    z.StandardDate = toStandard;
    z.DaylightDate = toDaylight;
    z.DaylightBias = daylightBias;
    return z;
}

FILETIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0, WORD second = 0)
{
    SYSTEMTIME t{year, month, 0, day, hour, minute, second, 0};
    FILETIME f{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &f));
    return f;
}

// Each date takes the offset its own season had, whatever the season of
// the day the tool runs.
TEST(LocalTime, EachDateUnderTheRuleInForceOnIt)
{
    const auto berlin = Zone(-60, -60, {0, 10, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0});
    const auto newYork = Zone(300, -60, {0, 11, 0, 1, 2, 0, 0, 0}, {0, 3, 0, 2, 2, 0, 0, 0});
    const auto sydney = Zone(-600, -60, {0, 4, 0, 1, 3, 0, 0, 0}, {0, 10, 0, 1, 2, 0, 0, 0});
    const auto tokyo = Zone(-540, 0, {}, {});
    struct Case {
        const char* what;
        const TIME_ZONE_INFORMATION* zone;
        FILETIME utc;
        const wchar_t* local;
    };
    const Case cases[] = {
        {"Berlin in July", &berlin, Utc(2026, 7, 15, 10), L"2026-07-15 12:00:00"},
        {"Berlin in December", &berlin, Utc(2026, 12, 13, 10), L"2026-12-13 11:00:00"},
        {"Berlin before the spring change", &berlin, Utc(2026, 3, 29, 0, 59, 59), L"2026-03-29 01:59:59"},
        {"Berlin after the spring change", &berlin, Utc(2026, 3, 29, 1), L"2026-03-29 03:00:00"},
        {"Berlin before the autumn change", &berlin, Utc(2026, 10, 25, 0, 59, 59), L"2026-10-25 02:59:59"},
        {"Berlin after the autumn change", &berlin, Utc(2026, 10, 25, 1), L"2026-10-25 02:00:00"},
        {"Berlin a summer of another year", &berlin, Utc(2019, 8, 1, 22), L"2019-08-02 00:00:00"},
        {"New York on Independence Day", &newYork, Utc(2026, 7, 4, 16), L"2026-07-04 12:00:00"},
        {"New York in January", &newYork, Utc(2026, 1, 10, 16), L"2026-01-10 11:00:00"},
        {"Sydney in January (its summer)", &sydney, Utc(2026, 1, 15, 0), L"2026-01-15 11:00:00"},
        {"Sydney in July (its winter)", &sydney, Utc(2026, 7, 15, 0), L"2026-07-15 10:00:00"},
        {"Tokyo has no change", &tokyo, Utc(2026, 7, 15, 0), L"2026-07-15 09:00:00"},
        {"Tokyo in December", &tokyo, Utc(2026, 12, 31, 15), L"2027-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        SYSTEMTIME t{};
        ASSERT_TRUE(LocalTimeOf(c.utc, t, c.zone)) << c.what;
        EXPECT_EQ(TimestampText(t), c.local) << c.what;
    }
}

TEST(LocalTime, DosDateAndTimeOfTheLocalHour)
{
    const auto berlin = Zone(-60, -60, {0, 10, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0});
    struct Case {
        FILETIME utc;
        WORD date, time;
    };
    const Case cases[] = {
        // 2026-07-15 12:00:00 and 2026-12-13 11:00:30 local.
        {Utc(2026, 7, 15, 10), WORD((46 << 9) | (7 << 5) | 15), WORD(12 << 11)},
        {Utc(2026, 12, 13, 10, 0, 30), WORD((46 << 9) | (12 << 5) | 13), WORD((11 << 11) | 15)},
    };
    for (const auto& c : cases) {
        WORD date = 0, time = 0;
        ASSERT_TRUE(LocalDosDateTime(c.utc, date, time, &berlin));
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
    // Before 1980 there is no DOS date.
    WORD date = 0, time = 0;
    EXPECT_FALSE(LocalDosDateTime(Utc(1975, 6, 1, 12), date, time, &berlin));
}

// With no zone given, the machine's own rule: the same text as the zone the
// system reports, asked for explicitly.
TEST(LocalTime, TheMachinesZoneByDefault)
{
    TIME_ZONE_INFORMATION machine{};
    ASSERT_NE(GetTimeZoneInformation(&machine), TIME_ZONE_ID_INVALID);
    for (const FILETIME& utc : {Utc(2026, 7, 15, 10), Utc(2026, 12, 13, 10)}) {
        SYSTEMTIME own{}, given{};
        ASSERT_TRUE(LocalTimeOf(utc, own));
        ASSERT_TRUE(LocalTimeOf(utc, given, &machine));
        EXPECT_EQ(TimestampText(own), TimestampText(given));
        EXPECT_EQ(LocalTimestampText(utc), TimestampText(given));
    }
}

}  // namespace
}  // namespace pelmo
