/*
 * Holds the parts of a command/reply client that need no message type: the check of its two topics
 * against the topic table, the exceptions it throws and the warning about stale replies.
 * CheckClientTopics returns the registry it was given, so the check can stand inside an
 * expression.
 */
#include "shmif/shmCmdReplyClient.hpp"

#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vorn::common::shmif::detail {

const ShmIf& CheckClientTopics(const ShmIf& registry, const std::string& commandTopic, const std::string& replyTopic,
                               ShmType kind, std::size_t commandSize, std::size_t replySize) {
  // Kind comes before size: an unlisted topic has type 0, while GetQueueSize would throw its own
  // text for it.
  if (registry.GetQueueType(commandTopic) != kind || registry.GetQueueType(replyTopic) != kind) {
    ThrowClientNotOpen(commandTopic, replyTopic);
  }
  const std::size_t commandTable = registry.GetQueueSize(commandTopic);
  const std::size_t replyTable = registry.GetQueueSize(replyTopic);
  // Sizes must match exactly: for s_1_cmd the table holds 48, so a 40-byte record is refused.
  if (commandTable != commandSize || replyTable != replySize) {
    const std::string text = fmt::format(
        "Unable to create client: {} holds {} bytes and {} holds {}, the client's records {} and {}", commandTopic,
        commandTable, replyTopic, replyTable, commandSize, replySize);
    VORN_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  }
  return registry;
}

void ThrowClientNotOpen(const std::string& commandTopic, const std::string& replyTopic) {
  throw std::runtime_error("Unable to create client: SHM topics not found (in shmif): " + commandTopic + ", " +
                           replyTopic);
}

void ThrowCommandNotWritten() { throw std::runtime_error("Error writing to command queue"); }

void ThrowNoReply() { throw std::runtime_error("Error waiting for/reading reply"); }

// Keeps the repeat state between calls of LogDiscardedReplies.
class DiscardedReplyLines {
 public:
  RepeatingCondition condition;
};

std::shared_ptr<DiscardedReplyLines> MakeDiscardedReplyLines() { return std::make_shared<DiscardedReplyLines>(); }

void LogDiscardedReplies(DiscardedReplyLines& lines, const std::string& replyTopic, std::size_t count) {
  // Seen runs on each call, before the decision to stay quiet; the count of a quiet call is not
  // carried into a later line.
  const RepeatingCondition::Report r = lines.condition.Seen();
  if (r.line == RepeatingCondition::Line::kNone) return;
  VORN_LOG_WARN("{}: discarded {} stale {} before a command{}", replyTopic, count, count == 1 ? "reply" : "replies",
                RepeatNote(r));
}

}  // namespace vorn::common::shmif::detail
