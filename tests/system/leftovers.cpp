// Every test leaves nothing of its own running: a process of its own that
// outlives it (a program the host failed to end, a helper the test did
// not stop) fails that test, by name, and is ended so that it cannot
// disturb the tests after it.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

// A host reports its service stopped just before it exits, and a verb's
// process may still be on its way out: this is long enough for any of them
// under load, and only a process that was never going to end waits it out.
const DWORD leftover_wait_ms = 30000;

class LeftoverCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::vector<std::string> left = end_leftover_processes(leftover_wait_ms);
        if (left.empty())
            return;
        std::string list;
        for (const std::string &process : left)
            list += "\n  " + process;
        ADD_FAILURE() << left.size() << " of this test's processes still ran " << leftover_wait_ms / 1000
                      << " s after it ended (now ended):" << list;
    }
};

const bool registered = (::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck), true);

} // namespace
