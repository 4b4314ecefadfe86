// The reader of one telemetry topic of the shared-memory registry, over the transport the registry
// names for it: a single-slot segment (SHM_RT) or a message queue (SHM_QUEUE). One class for every
// record type T; the registry's message size of the topic must be sizeof(T).
//
// Construction opens the topic and creates it when it does not exist yet, so it succeeds while the
// producer is not running. A segment reader registers itself: it reads only records written after
// this moment. Failures are std::runtime_error: "Unknown Shmif queue type" (a topic the registry
// does not know), "Data size mismatch in shared memory" (a segment made with another size),
// "Publisher not found" (the reader is not open afterwards), a text naming both sizes when the
// registry's size is not sizeof(T), and the transport's own texts (shmRt.hpp, shmBoost.hpp).
//
// Receive(record, limit) waits at most the limit for one record and copies it whole into `record`;
// true when one came. A queue message of another length is taken and reported false; queue errors
// are std::runtime_error "Boost exception: <text>".
//
// Lifetime: the data context and the telemetry object that reads the topic share it; destruction
// detaches the reader (a segment's name goes with its last endpoint; no reader removes a queue).
// Received counts the records taken so far; any thread may read it (the service watch of the
// supervisor's event loop reads "zarn_telem"'s to see whether the service's telemetry comes).
// Threads: one thread at a time (the telemetry sampler) receives. Receive allocates nothing.
#pragma once

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vorn::app {

template <class T>
class TelemSubscriber {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied whole");

 public:
  explicit TelemSubscriber(const std::string& topic) : m_topic(topic), m_type(m_registry.GetQueueType(topic)) {
    using common::shmif::ShmReaderBoost;
    using common::shmif::ShmReaderRT;
    if (m_type == common::shmif::SHM_QUEUE) {
      CheckSize();
      m_queueReader = std::make_unique<ShmReaderBoost>(m_registry, m_topic);
      if (!m_queueReader->IsValid()) throw std::runtime_error("Publisher not found");
      return;
    }
    if (m_type != common::shmif::SHM_RT) throw std::runtime_error("Unknown Shmif queue type");
    CheckSize();
    m_rtReader = std::make_unique<ShmReaderRT>(m_registry, m_topic);
    if (!m_rtReader->IsValid()) throw std::runtime_error("Publisher not found");
  }
  TelemSubscriber(const TelemSubscriber&) = delete;
  TelemSubscriber& operator=(const TelemSubscriber&) = delete;

  bool Receive(T& record, std::chrono::microseconds limit) {
    const bool received =
        m_queueReader ? m_queueReader->TimedReceive(&record, limit) : m_rtReader->TimedReceive(&record, limit);
    if (received) m_received.fetch_add(1, std::memory_order_relaxed);
    return received;
  }
  std::uint64_t Received() const noexcept { return m_received.load(std::memory_order_relaxed); }

  const std::string& GetTopic() const noexcept { return m_topic; }
  common::shmif::ShmType GetQueueType() const noexcept { return m_type; }

 private:
  void CheckSize() const {
    const std::size_t registered = m_registry.GetQueueSize(m_topic);
    if (registered != sizeof(T)) {
      throw std::runtime_error(fmt::format("Telemetry topic {}: the registry gives {} bytes, the record has {}",
                                           m_topic, registered, sizeof(T)));
    }
  }

  common::shmif::ShmIf m_registry;  // constructed first
  std::string m_topic;
  common::shmif::ShmType m_type;
  std::unique_ptr<common::shmif::ShmReaderBoost> m_queueReader;  // set for an SHM_QUEUE topic
  std::unique_ptr<common::shmif::ShmReaderRT> m_rtReader;        // set for an SHM_RT topic
  std::atomic<std::uint64_t> m_received{0};
};

}  // namespace vorn::app
