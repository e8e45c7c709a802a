#pragma once
// Tests of process-wide state that starts fresh when the library is loaded
// (identifier counters, tables filled on first use) run their body in a
// process of their own: the test program's own binary started again with a
// filter that selects the calling test alone. A forked child would inherit
// whatever the tests before it changed; a new program starts from the
// library's load-time state whatever ran before, however the program was
// started (by ctest, directly, shuffled, repeated).
//
// Put KIV_RUN_IN_FRESH_PROCESS(); first in the test body (a fixture's SetUp
// runs in both processes, so it must leave that state alone). In the calling
// process the macro runs the child, reports its failures (with its output)
// or its skip as the calling test's, and returns; in the child it does
// nothing and the body runs.
#include <string>

namespace kiv_test {

enum class FreshProcess {
  kRunHere,  // this is the child: run the body
  kDone,     // the child ran the body; its failures are reported
  kSkipped,  // the child skipped the test
};

// In the child, kRunHere. Otherwise runs the child and waits for it; a
// failure of it is added to the calling test, and for a skip *skip_reason
// gets the child's output.
FreshProcess RunInFreshProcess(std::string* skip_reason);

}  // namespace kiv_test

#define KIV_RUN_IN_FRESH_PROCESS()                                                   \
  do {                                                                               \
    std::string kiv_skip_reason_;                                                    \
    const ::kiv_test::FreshProcess kiv_fresh_ = ::kiv_test::RunInFreshProcess(&kiv_skip_reason_); \
    if (kiv_fresh_ == ::kiv_test::FreshProcess::kSkipped) GTEST_SKIP() << kiv_skip_reason_; \
    if (kiv_fresh_ != ::kiv_test::FreshProcess::kRunHere) return;                    \
  } while (false)
