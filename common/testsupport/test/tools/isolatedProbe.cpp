// A test program of the shipped ports and bare names (it links vorn_test_isolated) whose tests check
// nothing: hostIsolation_test runs it to see what such a program says where it stays in the host's
// namespaces.
#include <gtest/gtest.h>

namespace {

TEST(IsolatedProbe, First) {}

TEST(IsolatedProbe, Second) {}

}  // namespace
