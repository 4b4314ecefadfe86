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
// A cut in the middle of a call: the queue library's checks of its header fail on the zeros; they
// are passed over (src/boostAssert.cpp), what the call wrote went to the wiped queue, and the look
// after the call reports the break. The lock's unlock does not take the wiped lock out of the
// thread's list of robust locks held (glibc's, through the mutexes' memory), whose next lock would
// write into the old queue's place once it is unmapped: each call sets the list back as it found it
// (src/robustList.hpp).
//
// The queue's lock is never waited for without a bound. A file cut and grown again (or a header
// written over) while one endpoint holds the lock and another sleeps waiting for it takes the lock's
// word, and with it the sleeper's wake-up: the holder's unlock finds no lock of its own and wakes
// nobody. The queue library is therefore built to wait for a lock kLockSlice at a time (the
// compile definitions of this library, which its users share); after each slice the endpoint looks
// at the queue again: broken, it is a break as below; intact, it waits another slice, until the lock
// has not been free for kLockBound, which throws "Boost exception: Message queue <name>: its lock
// was not free for <n> ms (a process holds it and does not go on)".
//
// Damaged queues: an existing queue's file is checked before the queue library maps it: one shorter
// than a queue's header, shorter than its header says, or marked failed by its maker is refused with
// std::runtime_error naming it and left as it is (one its maker has not finished is looked at again
// for up to 100 ms). The creator (ShmRole) makes such a queue of its deployment anew (a damaged
// queue is no queue a process can use; one WARN names it, what was wrong and the processes that still
// map it); one of a user outside the deployment is refused naming its owner, the process that holds
// it and the command that clears it. A queue created here is reserved whole; a /dev/shm
// without room for it throws the text of shmReserve.hpp, and what the failed creation made is
// removed.
//
// A queue damaged while attached kills no process and is found before it is used: its mapping is
// guarded (shmMappingGuard.hpp), and every call checks, before and after the queue library's
// operation, that the header still carries the mark of a made queue and the capacity and message
// size it had at the attach (a file cut and grown again at once reads as zeros without a fault; one
// made anew in place shows other sizes). From then on the topic is broken: a send drops its message,
// a receive brings nothing and waits out its time-out. At most every kAttachAgainInterval a send or
// receive tries again, without waiting: a user logs one ERROR naming the queue and what it found,
// and opens the queue its creator made anew under the name (or creates one when the name is gone),
// which ends the break (one WARN). The creator makes its broken queue anew (removes the name and
// creates it with the queue's capacity and message size, one WARN; its messages are lost). The
// breaks of an endpoint are written by the decade rule, refusals met meanwhile once per kind
// (shmTopicBreak.hpp).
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
#include "shmif/shmMappingGuard.hpp"
#include "shmif/shmTopicBreak.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::common::shmif {

class ShmBaseBoost {
 public:
  static constexpr std::size_t kMaxMessages = 100;
  static constexpr unsigned kPermissions = 0660;
  // The receive back-off: the first pause after an empty receive and the longest one.
  static constexpr std::chrono::microseconds kFirstPause{20};
  static constexpr std::chrono::microseconds kLongestPause{1000};
  // How often a broken queue's sends and receives try to attach again.
  static constexpr std::chrono::milliseconds kAttachAgainInterval{100};
  // The queue library's mark, in the first word of a queue's file, of a queue that is made.
  static constexpr std::uint32_t kQueueMade = 2;
  // How long the queue library waits for the queue's lock at a time, and how long an endpoint waits
  // for it in all before the call fails.
  static constexpr std::chrono::milliseconds kLockSlice{BOOST_INTERPROCESS_TIMEOUT_WHEN_LOCKING_DURATION_MS};
  static constexpr std::chrono::milliseconds kLockBound{1000};

  virtual ~ShmBaseBoost();
  ShmBaseBoost(const ShmBaseBoost&) = delete;
  ShmBaseBoost& operator=(const ShmBaseBoost&) = delete;

  // Holds an open queue.
  bool IsValid() const noexcept { return m_queue != nullptr; }
  const std::string& Name() const noexcept { return m_name; }
  std::size_t MessageSize() const noexcept { return m_msg_size; }
  // Messages lost with the queues that this endpoint found dead and replaced.
  std::uint64_t LostMessages() const noexcept { return m_lost; }
  // True from the moment a call found the queue's file cut short or its header damaged until it
  // attached again.
  bool Broken() const noexcept { return m_break.Broken(); }
  // Breaks met so far (each a cut or a damage found, ended by an attach again or a making anew).
  std::uint64_t Breaks() const noexcept { return m_break.Breaks(); }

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
  // an error naming it, its owner, group and mode, the process that holds it and the command that
  // clears it; so is a link, by that rule, as the entry it is (mode 0777, whatever it points to); a
  // FIFO or other file that is not a plain file with "Refusing the message queue <file>: it is not a
  // regular file". A damaged queue (too short, its maker failed or never finished) is refused, or made
  // anew by the creator when no live process holds it. Refusals are logged at ERROR and thrown as
  // ShmLoggedError (shmError.hpp). A replacement of a dead queue is checked the same way.
  void CreateOrOpenBoost(const std::string& prefix, const std::string& topic, std::size_t size);

  // Runs op on the queue. When the queue's lock was left by a dead holder, replaces the queue (or
  // re-opens the one that replaced it) and runs op once more. A lock not free within a slice is
  // waited for again while the queue is intact, for kLockBound in all. Queue errors throw
  // std::runtime_error "Boost exception: <text>".
  template <class Op>
  auto OnQueue(Op op) {
    namespace bip = boost::interprocess;
    // A lock whose file was cut under this thread's call is left in the thread's list of robust
    // locks held; the list is set back once the call is done (robustList.hpp).
    struct KeepLocksHeld {
      void* top = LocksHeldTop();
      ~KeepLocksHeld() {
        if (LocksHeldTop() != top) [[unlikely]] ForgetLeftLock(top);
      }
    } keep;
    try {
      std::chrono::steady_clock::time_point waiting{};
      for (;;) {
        try {
          return op(*m_queue);
        } catch (const bip::lock_exception& e) {
          if (e.get_error_code() != bip::not_recoverable) throw;
          break;
        } catch (const bip::interprocess_exception& e) {
          if (e.get_error_code() != bip::timeout_when_locking_error) throw;
          LockNotFree(waiting);
        }
      }
      ReplaceDeadQueue();
      return op(*m_queue);
    } catch (const bip::interprocess_exception& e) {
      ThrowQueueError(e);
    }
  }

  // As OnQueue, for a queue whose file may be cut short under it: a queue found broken before or
  // during op gives `broken` (the break reported once, an attach tried again at most every
  // kAttachAgainInterval). Hot path: two relaxed loads besides OnQueue.
  template <class Op, class R>
  R OnIntactQueue(Op op, R broken) {
    if (!Intact() && !Mend()) [[unlikely]] return broken;
    try {
      R result = OnQueue(op);
      if (!Intact()) [[unlikely]] {
        Mend();
        return broken;
      }
      return result;
    } catch (const std::runtime_error&) {
      if (Intact()) throw;
      Mend();
      return broken;
    }
  }

  // True while the queue this endpoint attached to is still there: its mapping did not fault, and
  // its header carries the mark of a made queue and the capacity and message size it had at the
  // attach. Three relaxed loads of the header.
  bool Intact() const noexcept {
    if (m_guard.Faulted()) return false;
    return std::atomic_ref<std::uint32_t>(*m_markWord).load(std::memory_order_relaxed) == kQueueMade &&
           std::atomic_ref<std::size_t>(*m_capacityWord).load(std::memory_order_relaxed) == m_capacity &&
           std::atomic_ref<std::size_t>(*m_sizeWord).load(std::memory_order_relaxed) == m_maxMessage;
  }

  bool m_creator = false;      // the topic's creator (ShmRole::kCreator)
  std::size_t m_msg_size = 0;  // the topic's message size from the registry
  std::string m_name;          // prefix + topic
  std::unique_ptr<boost::interprocess::message_queue> m_queue;
  ShmTopicBreak m_break{kAttachAgainInterval};  // reported by the decade rule; attached again or made anew

 private:
  // Makes `queue` this endpoint's, its mapping guarded; `fd` (given over; -1: opened here) is the
  // queue's file, kept to tell its size when it breaks.
  void Adopt(std::unique_ptr<boost::interprocess::message_queue> queue, int fd);
  // Called when the queue is not Intact: reports the break (decade rule) and, at most every
  // kAttachAgainInterval, tries to attach again (the creator: to make it anew). True when attached.
  bool Mend() noexcept;
  // The start of a break: notes what it found and, for a user, logs its ERROR.
  void StartBreak();
  // "its file shrank or was made anew under this endpoint: <n> bytes now, <m> expected", or that its
  // header was wiped or made anew.
  std::string BreakText() const;
  // Opens the queue now under the name (creating one when the name is gone; the creator makes a
  // damaged one anew), without waiting; a refusal is logged once per kind and break.
  bool AttachAgain();
  // Under the creation lock: removes the damaged queue (`damaged`: its file's status) from under the
  // name while the name still refers to it and creates the queue anew (with the broken queue's
  // capacity and message size when it is the endpoint's `own`). What to say of it (shmHolders.hpp,
  // MadeAnewText: the processes that still map the damaged file named), or nothing when another
  // endpoint made the name meanwhile.
  std::optional<std::string> MakeAnew(const struct stat& damaged, const std::string& reason, bool own);
  // Under the creation lock: re-opens the queue under the name when it works, else removes the
  // dead queue's name (counting its messages) and creates it anew.
  void ReplaceDeadQueue();
  // std::runtime_error "Boost exception: <text>".
  [[noreturn]] static void ThrowQueueError(const std::exception& e);
  // The first entry of this thread's list of robust locks held, and its setting back to `top`
  // (robustList.hpp).
  static void* LocksHeldTop() noexcept;
  static void ForgetLeftLock(void* top) noexcept;
  // Called when the queue's lock was not free within a slice; `since` is the start of the wait
  // (set by the first call). Returns to wait another slice; throws std::runtime_error when the queue
  // is no longer intact (the caller's break) or the lock has not been free for kLockBound.
  void LockNotFree(std::chrono::steady_clock::time_point& since);

  std::uint64_t m_lost = 0;  // messages of dead queues this endpoint replaced
  ShmMappingGuard m_guard;   // the queue's mapping
  std::size_t m_mapLength = 0;  // its length: the file's size when it was mapped
  int m_fileFd = -1;         // the queue's file
  std::string m_breakText;   // what the current break found
  // The header's mark and sizes in the mapping, and the sizes the queue had at the attach.
  std::uint32_t* m_markWord = nullptr;
  std::size_t* m_capacityWord = nullptr;
  std::size_t* m_sizeWord = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_maxMessage = 0;
};

class ShmWriterBoost : public ShmBaseBoost {
 public:
  // The registry is used during construction only. Throws as OpenTopic / CreateOrOpenBoost.
  ShmWriterBoost(const ShmIf& registry, const std::string& topic, ShmRole role = ShmRole::kUser);
  ~ShmWriterBoost() override = default;

  // Sends MessageSize() bytes at priority 0 without waiting. False when the queue is full (the
  // message is dropped; nothing is logged). A queue error (a message larger than the queue's
  // maximum, a failure of its lock) throws std::runtime_error "Boost exception: <text>".
  bool TrySend(const void* data);
};

class ShmReaderBoost : public ShmBaseBoost {
 public:
  // A reader creates the queue when it comes first. Throws as OpenTopic / CreateOrOpenBoost.
  ShmReaderBoost(const ShmIf& registry, const std::string& topic, ShmRole role = ShmRole::kUser);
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

// Removes, under the creation lock, those of the named queues (full names, the prefix included) that
// this process created and that their names still refer to; returns how many. For a process whose
// start failed: what it made goes again, while a queue another process made (or made anew since)
// stays. Takes no lock when this process created none of them.
std::size_t RemoveQueuesCreatedHere(const std::vector<std::string>& names);

}  // namespace vorn::common::shmif
