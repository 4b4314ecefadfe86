// Quality-of-service settings of request/reply clients.
//
// ReplyTime: how long a synchronous call waits for its reply. A call without one waits
// kDefaultReplyTime. A reply time of 0 or less is refused at construction.
// CarryOutTime: how long after the call its caller still wants the request carried out (the
// request's timeout, docs/request-reply.md "Deadlines"); without one, the reply time. For a caller
// that asks again within a longer wait of its own (a probe of a starting service): a probe taken up
// late within that wait is then answered, not refused. Below the reply time, the reply time.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace juv::wyv::rr::qos {

class QoS {
 public:
  virtual ~QoS();
};

class ReplyTime : public QoS {
 public:
  // Throws std::invalid_argument "Reply time must be above 0 ms, got <n> ms" for n <= 0.
  explicit ReplyTime(std::chrono::milliseconds time);
  std::chrono::milliseconds getTime() const noexcept { return m_time; }

 private:
  std::chrono::milliseconds m_time;
};

class CarryOutTime : public QoS {
 public:
  // Throws std::invalid_argument "Carry-out time must be above 0 ms, got <n> ms" for n <= 0.
  explicit CarryOutTime(std::chrono::milliseconds time);
  std::chrono::milliseconds getTime() const noexcept { return m_time; }

 private:
  std::chrono::milliseconds m_time;
};

using QosList = std::vector<std::shared_ptr<QoS>>;

inline constexpr std::chrono::milliseconds kDefaultReplyTime{5000};

// The reply time in the list (the last ReplyTime wins), else kDefaultReplyTime.
std::chrono::milliseconds ReplyTimeOf(const QosList& qos);

// The carry-out time in the list (the last CarryOutTime wins), at least the reply time.
std::chrono::milliseconds CarryOutTimeOf(const QosList& qos);

}  // namespace juv::wyv::rr::qos
