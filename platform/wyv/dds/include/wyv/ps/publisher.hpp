// A publisher of samples of one type on one topic (made by PykFactory::getPublisher).
//
// createDataEntity makes a new, empty sample; publish sends a sample, waiting at most the time-out
// for room in the writer's history; close ends the publisher (a later publish throws).
// Threads: publish may be called from any thread; close not concurrently with publish.
// Errors: WyvException.
#pragma once

#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/qos.hpp"
#include "wyv/ps/typeSupport.hpp"
#include "wyv/wyv.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace juv::wyv::ps {

template <class T>
class Publisher {
 public:
  Publisher(std::unique_ptr<dds::DdsWriter> writer, std::string uri, Properties properties)
      : m_writer(std::move(writer)), m_uri(std::move(uri)), m_properties(std::move(properties)) {}
  ~Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  std::shared_ptr<T> createDataEntity() const { return std::make_shared<T>(); }

  void publish(const T& sample, std::chrono::milliseconds timeout) { m_writer->Write(&sample, timeout); }
  void publish(const T& sample, long timeoutMs) { publish(sample, std::chrono::milliseconds(timeoutMs)); }
  void publish(const std::shared_ptr<T>& sample, std::chrono::milliseconds timeout) {
    if (!sample) throw WyvException("Publish on '" + m_uri + "': no sample");
    publish(*sample, timeout);
  }
  void publish(const std::shared_ptr<T>& sample, long timeoutMs) {
    publish(sample, std::chrono::milliseconds(timeoutMs));
  }

  void close() { m_writer->Close(); }
  bool isClosed() const { return m_writer->IsClosed(); }

  const std::string& getUri() const noexcept { return m_uri; }
  const std::string& getTopic() const { return m_writer->Topic(); }
  // The properties the publisher was made with (the binding's defaults and the caller's).
  const Properties& getProperties() const noexcept { return m_properties; }

 private:
  std::unique_ptr<dds::DdsWriter> m_writer;
  std::string m_uri;
  Properties m_properties;
};

}  // namespace juv::wyv::ps

namespace juv::wyv {

template <class T>
std::unique_ptr<ps::Publisher<T>> PykFactory::getPublisher(const std::string& uri, const ps::qos::QoSList& qos,
                                                           const Properties& properties) {
  auto binding = dds::PublishSubscribeBindingFor(uri);
  Properties merged = binding->mergedProperties(properties);
  auto writer = binding->CreateWriter(uri, ps::GetTypeSupport<T>(), qos, merged);
  if (!writer) return nullptr;
  return std::make_unique<ps::Publisher<T>>(std::move(writer), uri, std::move(merged));
}

}  // namespace juv::wyv
