// The unit tests' main. A case that cannot run here skips itself with its
// reason (GTEST_SKIP); when every case that ran passed but some skipped, the
// program names them, each with its reason, on lines "SKIPPED: <case>: <reason>",
// and ends with kSkippedExitCode, which ctest shows as a skipped test
// (SKIP_RETURN_CODE), so a skip is never counted as a pass. A failure keeps
// GoogleTest's own exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kSkippedExitCode = 77;

std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? std::string("no reason given") : text;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result != 0 || unit.skipped_test_count() == 0) return result;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            const testing::TestResult& r = *info.result();
            if (!info.should_run() || !r.Skipped()) continue;
            std::string reason;
            for (int p = 0; p < r.total_part_count(); ++p)
                if (r.GetTestPartResult(p).skipped()) reason = r.GetTestPartResult(p).message();
            std::printf("SKIPPED: %s.%s: %s\n", suite.name(), info.name(), OneLine(reason).c_str());
        }
    }
    std::fflush(stdout);
    return kSkippedExitCode;
}
