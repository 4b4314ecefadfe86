#include "wyv/rr/hmq.hpp"

#include "zmqContext.hpp"

#include "skolt/logger.hpp"

namespace juv::wyv::rr {

namespace detail {

zmq::context_t& Context() {
  // Each client holds three sockets (its connection's, and the pair that carries that connection's
  // events to it): room for a thousand clients and more.
  static auto* context = [] {
    auto* made = new zmq::context_t(1);
    made->set(zmq::ctxopt::max_sockets, 4096);
    return made;
  }();
  return *context;
}

log4cplus::Logger Logger() {
  (void)vorn::common::GetLogger();  // configures log4cplus on first use
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("wyv.rr");
  return logger;
}

}  // namespace detail

void RegisterHmqBinding() {
  RegisterBindingLoader("hmq", [](const Properties& properties) {
    auto binding = std::make_shared<HmqWyv>();
    binding->setDefaultProperties(properties);
    return binding;
  });
}

namespace {
const bool kRegistered = (RegisterHmqBinding(), true);
}

}  // namespace juv::wyv::rr
