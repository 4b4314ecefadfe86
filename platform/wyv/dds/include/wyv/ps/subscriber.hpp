// A subscriber of samples of one type on one topic (made by PykFactory::getSubscriber).
//
// read takes the samples that have arrived since the last read, oldest first (each one once); when
// none has arrived it waits up to the time-out (0: not at all) and returns what came meanwhile,
// possibly nothing. A sample larger than the subscriber's qos::MaxSampleSize is dropped unconverted
// and counted (oversizeSamples). close ends the subscriber (a later read throws).
// Threads: read may be called from any thread; close not concurrently with read.
// Errors: WyvException.
#pragma once

#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/qos.hpp"
#include "wyv/ps/typeSupport.hpp"
#include "wyv/wyv.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace juv::wyv::ps {

template <class T>
class Subscriber {
 public:
  Subscriber(std::unique_ptr<dds::DdsReader> reader, std::string uri, Properties properties)
      : m_reader(std::move(reader)), m_uri(std::move(uri)), m_properties(std::move(properties)) {}
  ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<std::shared_ptr<T>> read(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<T>> samples;
    const TypeSupport& type = GetTypeSupport<T>();
    m_reader->Take(timeout, [&](const void* wire) {
      auto sample = std::make_shared<T>();
      type.fromWire(wire, sample.get());
      samples.push_back(std::move(sample));
    });
    return samples;
  }
  std::vector<std::shared_ptr<T>> read(long timeoutMs) { return read(std::chrono::milliseconds(timeoutMs)); }

  // Samples dropped for their size (qos::MaxSampleSize) since the subscriber was made.
  std::uint64_t oversizeSamples() const { return m_reader->Oversize(); }

  void close() { m_reader->Close(); }
  bool isClosed() const { return m_reader->IsClosed(); }

  const std::string& getUri() const noexcept { return m_uri; }
  const std::string& getTopic() const { return m_reader->Topic(); }
  const Properties& getProperties() const noexcept { return m_properties; }

 private:
  std::unique_ptr<dds::DdsReader> m_reader;
  std::string m_uri;
  Properties m_properties;
};

}  // namespace juv::wyv::ps

namespace juv::wyv {

template <class T>
std::unique_ptr<ps::Subscriber<T>> PykFactory::getSubscriber(const std::string& uri, const ps::qos::QoSList& qos,
                                                             const Properties& properties) {
  auto binding = dds::PublishSubscribeBindingFor(uri);
  Properties merged = binding->mergedProperties(properties);
  auto reader = binding->CreateReader(uri, ps::GetTypeSupport<T>(), qos, merged);
  return std::make_unique<ps::Subscriber<T>>(std::move(reader), uri, std::move(merged));
}

}  // namespace juv::wyv
