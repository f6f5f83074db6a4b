// A host or program that fails intermittently must not pass as Wine's rare
// start-up failure: past the harness's bound, a retry fails its test.
#include <gtest/gtest.h>

#include "system/harness.h"

namespace {

void fail_the_test(const std::string &message)
{
    ADD_FAILURE() << message;
}

const bool registered = (too_many_wine_retries = fail_the_test, true);

} // namespace
