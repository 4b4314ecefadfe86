// Captures what is logged through spdlog's default logger while the object lives (every level),
// and puts the previous default logger back at destruction.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorn::pfs::testing {

class SpdlogCapture {
 public:
  SpdlogCapture() : m_previous(spdlog::default_logger()), m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    m_sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("pfs-test", m_sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~SpdlogCapture() { spdlog::set_default_logger(m_previous); }
  SpdlogCapture(const SpdlogCapture&) = delete;
  SpdlogCapture& operator=(const SpdlogCapture&) = delete;

  // "<level> <message>" per line, oldest first.
  std::vector<std::string> Lines() const { return m_sink->last_formatted(); }
  bool Has(const std::string& line) const {
    auto lines = Lines();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

}  // namespace vorn::pfs::testing
