#include "wyv/rr/hmq.hpp"

#include "zmqContext.hpp"

#include "skolt/logger.hpp"

namespace juv::wyv::rr {

namespace detail {

zmq::context_t& Context() {
  static auto* context = new zmq::context_t(1);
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
