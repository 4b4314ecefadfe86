// The client side of a command/reply topic pair: the client writes one command record on
// base + "_cmd" and takes one reply record from base + "_reply"; the server is a process outside
// the system. Two transports share the interface:
//
//   ShmCmdReplyClient<ArrayUInt32Command, ArrayUInt32Reply, ShmReaderRT, ShmWriterRT>   single-slot
//       segments (one per data-flow switch block);
//   ShmCmdReplyClient<TelescopeDataInterfaceCommand or GnuRadioBlockCommand, SimpleReply,
//       ShmReaderBoost, ShmWriterBoost>                                               message queues
//       ("telif", "m1_offload", "block_control").
//
// Construction opens (creating when missing) a writer on the command topic and a reader on the
// reply topic, so a client can be made before its server runs. Both topics must be in the registry
// with the transport of the instantiation and the sizes of its records, else std::runtime_error
// "Unable to create client: SHM topics not found (in shmif): <cmd topic>, <reply topic>" (or a text
// naming the sizes); a segment of another data size gives "Data size mismatch in shared memory";
// the transport's own failures pass through. The command record (GetCommand) is made with the
// client, all zero (an ArrayUInt32Command with one value), and is sent as the caller left it.
//
// SendCommand(promise, time-out) answers one command:
//  1. Single-slot only: with no server attached to the command segment it fails at once with
//     "Error waiting for/reading reply", having sent and consumed nothing.
//  2. Replies that wait from earlier commands (a server that answered after its command timed out)
//     are taken and discarded, so they are never taken as this command's answer; counted
//     (DiscardedReplies) and logged at WARN as a repeating condition (the first time, then at most
//     once a minute with the count since the line before), so that a server that keeps writing
//     replies of its own cannot make a line of every command.
//  3. The command is placed without waiting: "Error writing to command queue" when the server has
//     not taken the previous command (single slot) or the queue holds 100 commands.
//  4. The first reply within the time-out (whole microseconds; the queue's deadline counts whole
//     milliseconds) is given to the promise; none in time, or a queue message of another length
//     (taken), gives "Error waiting for/reading reply". A time-out of 0 does not wait.
// Every failure is std::runtime_error and leaves the promise unset; queue errors are "Boost
// exception: <text>". A reply that arrives after step 2 of the next command is still taken as that
// command's reply: the records carry no field that ties a reply to its command.
//
// Lifetime: destruction detaches the reader, then the writer; no endpoint removes a queue, and a
// segment's name goes with its last endpoint (shmRt.hpp).
// Threads: no lock; one thread at a time (the supervisor's main thread). SendCommand blocks up to
// its time-out.
#pragma once

#include "shmif/commandRecords.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace vorn::common::shmif {

namespace detail {

// Throws the construction error unless both topics are in the registry with the kind and the
// record sizes; returns the registry.
const ShmIf& CheckClientTopics(const ShmIf& registry, const std::string& commandTopic, const std::string& replyTopic,
                               ShmType kind, std::size_t commandSize, std::size_t replySize);
// Throws "Unable to create client: SHM topics not found (in shmif): <cmd>, <reply>".
[[noreturn]] void ThrowClientNotOpen(const std::string& commandTopic, const std::string& replyTopic);
[[noreturn]] void ThrowCommandNotWritten();  // "Error writing to command queue"
[[noreturn]] void ThrowNoReply();            // "Error waiting for/reading reply"
// The pace of a client's line about discarded replies (a repeating condition, kept in the source
// file so that this header needs nothing of the logging library).
class DiscardedReplyLines;
std::shared_ptr<DiscardedReplyLines> MakeDiscardedReplyLines();
// WARN: "<reply topic>: discarded <n> stale reply/replies before a command", when the pace lets
// it through, with the repeating condition's note.
void LogDiscardedReplies(DiscardedReplyLines& lines, const std::string& replyTopic, std::size_t count);

}  // namespace detail

template <class Cmd, class Reply, class Reader, class Writer>
class ShmCmdReplyClient {
  static constexpr bool kSingleSlot = std::is_same_v<Writer, ShmWriterRT>;
  static_assert(kSingleSlot ? std::is_same_v<Reader, ShmReaderRT>
                            : std::is_same_v<Reader, ShmReaderBoost> && std::is_same_v<Writer, ShmWriterBoost>,
                "the reader and the writer use one transport");
  static_assert(std::is_trivially_copyable_v<Cmd> && std::is_trivially_copyable_v<Reply>);

 public:
  // At most this many waiting replies are discarded before one command.
  static constexpr std::size_t kMaxDiscarded = ShmBaseBoost::kMaxMessages;

  explicit ShmCmdReplyClient(const std::string& base)
      : m_base(base),
        m_commandTopic(base + "_cmd"),
        m_replyTopic(base + "_reply"),
        m_writer(detail::CheckClientTopics(m_registry, m_commandTopic, m_replyTopic, kSingleSlot ? SHM_RT : SHM_QUEUE,
                                           sizeof(Cmd), sizeof(Reply)),
                 m_commandTopic),
        m_reader(m_registry, m_replyTopic),
        m_command(std::make_shared<Cmd>(InitialCommand())) {
    if (!m_writer.IsValid() || !m_reader.IsValid()) detail::ThrowClientNotOpen(m_commandTopic, m_replyTopic);
  }
  ShmCmdReplyClient(const ShmCmdReplyClient&) = delete;
  ShmCmdReplyClient& operator=(const ShmCmdReplyClient&) = delete;

  // The record that SendCommand sends; callers fill it before each send.
  std::shared_ptr<Cmd> GetCommand() const { return m_command; }

  template <class Rep, class Period>
  void SendCommand(std::promise<Reply>& promise, std::chrono::duration<Rep, Period> timeout) {
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    if constexpr (kSingleSlot) {
      if (std::atomic_ref<std::uint32_t>(m_writer.Header()->reader_count).load() == 0) detail::ThrowNoReply();
    }
    DiscardWaitingReplies();
    if constexpr (kSingleSlot) {
      switch (m_writer.TimedWrite(m_command.get(), std::chrono::microseconds(0))) {
        case ShmWriterRT::WriteResult::kWritten: break;
        case ShmWriterRT::WriteResult::kTimedOut: detail::ThrowCommandNotWritten();
        case ShmWriterRT::WriteResult::kNoReader: detail::ThrowNoReply();  // the server left meanwhile
      }
    } else {
      if (!m_writer.TrySend(m_command.get())) detail::ThrowCommandNotWritten();
    }
    Reply reply{};
    if (!m_reader.TimedReceive(&reply, limit)) detail::ThrowNoReply();
    promise.set_value(reply);
  }

  const std::string& GetBaseName() const noexcept { return m_base; }
  const std::string& GetCommandTopic() const noexcept { return m_commandTopic; }
  const std::string& GetReplyTopic() const noexcept { return m_replyTopic; }
  // Replies discarded before commands since construction.
  std::uint64_t DiscardedReplies() const noexcept { return m_discarded; }

 private:
  static constexpr Cmd InitialCommand() noexcept {
    if constexpr (requires { Cmd::Initial(); }) {
      return Cmd::Initial();
    } else {
      return Cmd{};
    }
  }

  void DiscardWaitingReplies() {
    Reply scratch;
    std::size_t count = 0;
    if constexpr (kSingleSlot) {
      while (count < kMaxDiscarded && m_reader.TimedReceive(&scratch, std::chrono::microseconds(0))) ++count;
    } else {
      while (count < kMaxDiscarded && m_reader.NumMessages() > 0) {
        m_reader.TimedReceive(&scratch, std::chrono::microseconds(0));  // a message of another length goes too
        ++count;
      }
    }
    if (count > 0) {
      m_discarded += count;
      detail::LogDiscardedReplies(*m_discardedLines, m_replyTopic, count);
    }
  }

  // Declared in the order of construction; destroyed in reverse (command, reader, writer, registry).
  std::string m_base;
  std::string m_commandTopic;
  std::string m_replyTopic;
  ShmIf m_registry;
  Writer m_writer;
  Reader m_reader;
  std::shared_ptr<Cmd> m_command;
  std::uint64_t m_discarded = 0;
  std::shared_ptr<detail::DiscardedReplyLines> m_discardedLines = detail::MakeDiscardedReplyLines();
};

}  // namespace vorn::common::shmif
