// One call of the service client from an action, as the actions answer it: the client's text;
// "Error: ZARN disconnected" while the data context holds no client; "Error: <reason>" for an
// error of the service's interface, a reply that did not come in time or another failure of the
// call (the last two logged at ERROR with the command's name). The request is always answered.
//
// Threads: the actions' (main) thread.
#pragma once

#include "vornsup/dataContext.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/zarnClient.hpp"

#include <exception>
#include <string>

namespace vorn::app {

inline constexpr const char* kZarnDisconnected = "Error: ZARN disconnected";

template <class Call>
std::string CallZarn(DataContext& dc, const char* command, Call&& call) {
  const auto client = dc.GetZarnClient();
  if (!client) return kZarnDisconnected;
  try {
    return call(*client);
  } catch (const zarnif::ZarnException& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("{}: {}", command, e.what());
    return std::string("Error: ") + e.what();
  }
}

}  // namespace vorn::app
