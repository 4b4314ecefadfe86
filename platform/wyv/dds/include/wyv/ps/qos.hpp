// Quality-of-service settings of publishers and subscribers, given as a list at creation. The list
// applies after the entity's profile (the "dds.qos.profile.*" properties, docs/publish-subscribe.md);
// QoS::DEFAULT is the empty list: the profile alone decides.
#pragma once

#include "wyv/wyv.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace juv::wyv::ps::qos {

class QoS {
 public:
  virtual ~QoS() = default;
  static const QoSList DEFAULT;
};

class Reliability : public QoS {
 public:
  enum class Kind { RELIABLE, BEST_EFFORT };
  explicit Reliability(Kind kind) : m_kind(kind) {}
  Kind GetKind() const noexcept { return m_kind; }

 private:
  Kind m_kind;
};

class Durability : public QoS {
 public:
  enum class Kind { VOLATILE, TRANSIENT_LOCAL };
  explicit Durability(Kind kind) : m_kind(kind) {}
  Kind GetKind() const noexcept { return m_kind; }

 private:
  Kind m_kind;
};

// Keep the last `depth` samples (1 or more).
class History : public QoS {
 public:
  explicit History(std::int32_t depth) : m_depth(depth) {}
  std::int32_t GetDepth() const noexcept { return m_depth; }

 private:
  std::int32_t m_depth;
};

}  // namespace juv::wyv::ps::qos
