// The text of the exception of type E that f throws; the test fails when f throws nothing (or
// something else, which then propagates to the test as an unexpected exception).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::testing {

template <class E>
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception of the expected type was thrown";
  return {};
}

}  // namespace vorn::testing
