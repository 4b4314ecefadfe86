// Quality-of-service settings of publishers and subscribers, given as a list at creation. The list
// applies after the entity's profile (the "dds.qos.profile.*" properties, docs/publish-subscribe.md);
// QoS::DEFAULT is the empty list: the profile alone decides. MaxSampleSize is the binding's own.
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

// The largest sample a subscriber converts, in bytes of its serialized (CDR) form. A larger one is
// taken from the reader and dropped before it is converted, and counted (oversizeSamples of the
// subscriber), so that an oversized sample costs the subscriber neither the conversion nor the
// memory of its converted form. Readers only; a publisher ignores it. Cyclone DDS 0.10 has no such
// policy: the binding applies it when it takes the samples. What Cyclone holds until then is bounded
// by the reader's history depth (keep last n samples of the topic's one instance, a keyless topic).
class MaxSampleSize : public QoS {
 public:
  explicit MaxSampleSize(std::uint32_t bytes) : m_bytes(bytes) {}
  std::uint32_t GetBytes() const noexcept { return m_bytes; }

 private:
  std::uint32_t m_bytes;
};

}  // namespace juv::wyv::ps::qos
