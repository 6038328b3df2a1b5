// Recursion that spends a thread's whole stack, for the tests of stack
// overflows: in frames of 1 KiB, too small for a stack probe, so the
// overflow is raised by the function's own store.
#pragma once

namespace pelmo::test {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) inline int SpendStack(volatile char* from = nullptr, int depth = 0)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    frame[1023] = from ? from[0] : 0;
    return SpendStack(frame, depth + 1) + frame[1023];
}
#pragma GCC diagnostic pop

}  // namespace pelmo::test
