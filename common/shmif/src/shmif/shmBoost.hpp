// A message queue (topic kind SHM_QUEUE): a Boost.Interprocess message_queue in POSIX shared
// memory named prefix + topic, created for 100 messages of the topic's size with permissions 0660.
// A writer never waits (a full queue drops the message); a reader waits for one message with a
// deadline. Messages of equal priority arrive in sending order; every sender uses priority 0.
//
// Killed peers: our endpoints never wait inside the queue's process-shared conditions. A receiver
// polls (a non-blocking receive, then sleeps that grow from kFirstPause to kLongestPause) instead of
// registering as a waiter, so a process of ours killed while it waits leaves nothing in the queue
// that could block a sender. A queue whose lock was left by a process that died holding it (every
// call then fails) is replaced: the endpoint that meets it first logs one ERROR naming the queue,
// removes the name and creates the queue anew under the creation lock; the messages it held are
// lost and counted (LostMessages). Every other endpoint re-opens the queue by its name on its next
// call. The call that met the dead lock is carried out on the new queue.
//
// Lifetime: whichever endpoint finds no queue creates it; no endpoint removes it, so a name outlives
// the restart of any endpoint and a restarted endpoint re-opens the same queue (with what was left
// in it: stale messages are the reader's to discard). The process that owns a prefix's topics
// removes its queues at its clean shutdown with ShmIf::RemoveQueues.
// Threads: each endpoint is used by one thread; the queue itself is guarded by its own
// process-shared mutex, so any number of endpoints in any processes may use it at once.
// Hot path: TrySend never waits for room and allocates nothing (the replacement of a dead queue
// excepted, which takes the creation lock).
#pragma once

#include "shmif/shmIf.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::common::shmif {

class ShmBaseBoost {
 public:
  static constexpr std::size_t kMaxMessages = 100;
  static constexpr unsigned kPermissions = 0660;
  // The receive back-off: the first pause after an empty receive and the longest one.
  static constexpr std::chrono::microseconds kFirstPause{20};
  static constexpr std::chrono::microseconds kLongestPause{1000};

  virtual ~ShmBaseBoost();
  ShmBaseBoost(const ShmBaseBoost&) = delete;
  ShmBaseBoost& operator=(const ShmBaseBoost&) = delete;

  // Holds an open queue.
  bool IsValid() const noexcept { return m_queue != nullptr; }
  const std::string& Name() const noexcept { return m_name; }
  std::size_t MessageSize() const noexcept { return m_msg_size; }
  // Messages lost with the queues that this endpoint found dead and replaced.
  std::uint64_t LostMessages() const noexcept { return m_lost; }

 protected:
  ShmBaseBoost() = default;

  // Checks that the registry gives the topic the kind SHM_QUEUE (else std::invalid_argument naming
  // the topic, logged at ERROR), then opens or creates the queue with the registry's size and prefix.
  void OpenTopic(const ShmIf& registry, const std::string& topic);

  // Opens the queue prefix + topic, or creates it for 100 messages of size bytes. When both fail:
  // std::runtime_error "Unable to create or open boost message queue " + name. A missing queue is
  // created exclusively; an existing one (also one that appears while we create ours) is checked on a
  // descriptor opened without following a link, and is opened with whatever capacity and message size
  // it has. One made by a user outside the deployment (shmOwnership.hpp) is refused, unmapped, with
  // std::runtime_error naming it, its owner, group and mode; so is a link, by that rule, as the entry
  // it is (mode 0777, whatever it points to); a FIFO or other file that is not a plain file with
  // "Refusing the message queue <file>: it is not a regular file". A replacement of a dead queue is
  // checked the same way.
  void CreateOrOpenBoost(const std::string& prefix, const std::string& topic, std::size_t size);

  // Runs op on the queue. When the queue's lock was left by a dead holder, replaces the queue (or
  // re-opens the one that replaced it) and runs op once more. Queue errors throw std::runtime_error
  // "Boost exception: <text>".
  template <class Op>
  auto OnQueue(Op op) {
    namespace bip = boost::interprocess;
    try {
      try {
        return op(*m_queue);
      } catch (const bip::lock_exception& e) {
        if (e.get_error_code() != bip::not_recoverable) throw;
      }
      ReplaceDeadQueue();
      return op(*m_queue);
    } catch (const bip::interprocess_exception& e) {
      ThrowQueueError(e);
    }
  }

  std::size_t m_msg_size = 0;  // the topic's message size from the registry
  std::string m_name;          // prefix + topic
  std::unique_ptr<boost::interprocess::message_queue> m_queue;

 private:
  // Under the creation lock: re-opens the queue under the name when it works, else removes the
  // dead queue's name (counting its messages) and creates it anew.
  void ReplaceDeadQueue();
  // std::runtime_error "Boost exception: <text>".
  [[noreturn]] static void ThrowQueueError(const std::exception& e);

  std::uint64_t m_lost = 0;  // messages of dead queues this endpoint replaced
};

class ShmWriterBoost : public ShmBaseBoost {
 public:
  // The registry is used during construction only. Throws as OpenTopic / CreateOrOpenBoost.
  ShmWriterBoost(const ShmIf& registry, const std::string& topic);
  ~ShmWriterBoost() override = default;

  // Sends MessageSize() bytes at priority 0 without waiting. False when the queue is full (the
  // message is dropped; nothing is logged). A queue error (a message larger than the queue's
  // maximum, a failure of its lock) throws std::runtime_error "Boost exception: <text>".
  bool TrySend(const void* data);
};

class ShmReaderBoost : public ShmBaseBoost {
 public:
  // A reader creates the queue when it comes first. Throws as OpenTopic / CreateOrOpenBoost.
  ShmReaderBoost(const ShmIf& registry, const std::string& topic);
  ~ShmReaderBoost() override = default;

  // Receives one message into the buffer (MessageSize() bytes), polling while the queue is empty
  // until now + the time-out cut to whole milliseconds (under 1 ms tries once and does not wait).
  // True when a message of exactly MessageSize() bytes was taken; a message of another length is
  // taken and reported as false. A queue error (such as a queue whose maximum message size exceeds
  // ours) throws std::runtime_error "Boost exception: <text>".
  bool TimedReceive(void* buffer, std::chrono::microseconds timeout);
  // The number of messages waiting in the queue (a snapshot: senders may add meanwhile).
  std::size_t NumMessages();
};

}  // namespace vorn::common::shmif
