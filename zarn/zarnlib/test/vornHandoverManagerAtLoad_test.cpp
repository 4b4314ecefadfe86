// Mode changes before the AO tasks thread has run its first cycle: the handover manager follows
// them though nothing asked for it yet, because it was made when the library was loaded. Checked in
// a process of its own (zarnlib_test_child handover-at-load), the only one where nothing asked for
// the manager before: in the test's process, other tests may have, whatever the order they ran in.
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

namespace vornHandoverManagerAtLoad_test {
namespace {

using namespace std::chrono_literals;

TEST(HandoverAtLoad, ModeChangesBeforeTheFirstAoCycleAreFollowed) {
  const char* const failures[] = {
      "",
      "the change to HIGH_ORDER_CASCADE stayed in progress: nobody heard of it",
      "the change to INS_DRIVEN_CASCADE was not recorded in progress with the source NONE",
      "the handover manager was not at the handover's start with the source NONE",
      "the handover did not complete after the reference shape and two valid INS commands",
  };
  vorn::testing::ChildProcess child({ZARNLIB_TEST_CHILD, "handover-at-load"});
  const auto code = child.Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the child did not end within 60 s (signal " << child.Signal() << ")";
  ASSERT_GE(*code, 0);
  ASSERT_LT(*code, static_cast<int>(std::size(failures))) << "exit " << *code << " (" ZARNLIB_TEST_CHILD ")";
  EXPECT_EQ(*code, 0) << failures[*code];
}

}  // namespace
}  // namespace vornHandoverManagerAtLoad_test
