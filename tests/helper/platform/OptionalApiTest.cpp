#include "platform/OptionalApi.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pelmo {
namespace {

// A tick source that answers from a script, and may let "another thread"
// act while this one reads (the call runs inside the read).
struct ScriptedTicks {
    std::vector<DWORD> answers;
    size_t next = 0;
    std::function<void()> duringFirstRead;
    static DWORD Read(void* p)
    {
        auto* self = static_cast<ScriptedTicks*>(p);
        if (self->next == 0 && self->duringFirstRead) self->duringFirstRead();
        return self->answers.at(self->next++);
    }
};

TEST(TickCount64, TheFallbackCountsEachWrapAround)
{
    struct Case {
        DWORD tick;
        ULONGLONG extended;
    };
    const Case cases[] = {
        {0, 0},
        {100, 100},
        {0xFFFFFFF0u, 0xFFFFFFF0ull},
        {0xFFFFFFF0u, 0xFFFFFFF0ull},  // the same reading again is no wrap
        {5, 0x100000005ull},           // past 49.7 days
        {6, 0x100000006ull},
        {0xFFFFFFFFu, 0x1FFFFFFFFull},
        {0, 0x200000000ull},           // the second wrap
        {0, 0x200000000ull},
    };
    std::atomic<ULONGLONG> state{0};
    for (const auto& c : cases) {
        ScriptedTicks ticks{{c.tick}};
        EXPECT_EQ(ExtendTickCount(state, &ScriptedTicks::Read, &ticks), c.extended) << c.tick;
    }
}

// Thread A reads the tick; before A stores its reading, thread B reads a
// later one and stores it. A's reading is then older than the state: it must
// not count as a wrap-around. A reads again and goes on from B's reading.
TEST(TickCount64, AReadingOvertakenByAnotherThreadIsNoWrap)
{
    std::atomic<ULONGLONG> state{500};
    ScriptedTicks a{{1000, 2001}};
    ULONGLONG fromB = 0;
    a.duringFirstRead = [&] {
        ScriptedTicks b{{2000}};
        fromB = ExtendTickCount(state, &ScriptedTicks::Read, &b);
    };
    const ULONGLONG fromA = ExtendTickCount(state, &ScriptedTicks::Read, &a);
    EXPECT_EQ(fromB, 2000u);
    EXPECT_EQ(fromA, 2001u);
    EXPECT_EQ(state.load(), 2001u);
    EXPECT_EQ(a.next, 2u);  // the stale reading was read again
}

TEST(TickCount64, TheSystemTickNeverGoesBack)
{
    ULONGLONG last = TickCount64();
    for (int i = 0; i < 1000; ++i) {
        const ULONGLONG now = TickCount64();
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace pelmo
