#pragma once
// The exit status of a test program that ctest runs as one test (kavelo_add_test in
// tests/CMakeLists.txt): gtest's own result, except that a run with no failure in which some test
// was skipped (GTEST_SKIP) exits with kSkippedExitCode. ctest then lists the program as skipped
// instead of passed. Use it as `return kavelo::testing::exitStatus(RUN_ALL_TESTS());`.

#include <gtest/gtest.h>

#include <cstdio>

namespace kavelo::testing {

inline constexpr int kSkippedExitCode = 77;

inline int exitStatus(int runAllTestsResult) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (runAllTestsResult != 0 || run.skipped_test_count() == 0)
        return runAllTestsResult;
    std::fprintf(stderr, "%d of %d tests skipped: reported to ctest as skipped\n", run.skipped_test_count(),
                 run.test_to_run_count());
    return kSkippedExitCode;
}

} // namespace kavelo::testing
