/*
 * Holds the one probe in an atomic, so each place loads it once and calls it only when a test has
 * set one.
 */
#include "platform/RaceProbe.h"

#include <atomic>

namespace pelmo {

namespace {
std::atomic<RaceProbe> g_probe{nullptr};
}  // namespace

void SetRaceProbe(RaceProbe probe) { g_probe = probe; }

void AtRacePlace(const wchar_t* place, const std::wstring& subject)
{
    if (RaceProbe probe = g_probe.load()) probe(place, subject);
}

}  // namespace pelmo
