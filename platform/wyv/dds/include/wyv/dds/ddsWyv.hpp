// The "dds" middleware binding: publish/subscribe over Cyclone DDS. Loading the library registers
// the binding's loader with the middleware core, so that loadWyv("dds", properties) makes one.
//
// A binding is one DDS participant; its publishers and subscribers each own one writer or reader
// on the topic named by their URI ("dds.ps:///VORN_STATUS" is the topic "VORN_STATUS") and keep
// the binding alive. Properties (docs/publish-subscribe.md): "dds.domain.id", "dds.config" (a
// Cyclone DDS configuration; without it Cyclone's own, from CYCLONEDDS_URI),
// "dds.qos.participant.name", "dds.qos.profile.library" and "dds.qos.profile.name.<entity>".
// The participant's sockets are on the one network interface the configuration names (Cyclone alone
// would listen on every interface; docs/publish-subscribe.md, "Where the participant listens"),
// read as Cyclone reads it; where they cannot be put there, the participant is made as Cyclone
// makes it, with one WARN saying that it listens on every interface and why. Where the
// configuration names no interface (no CYCLONEDDS_URI, or one without an interface), Cyclone listens
// on every interface: the first such participant of the process says so once, at INFO.
//
// Threads: a binding may be used from any thread. A writer's Write and a reader's Take may be
// called from any thread; Close must not run concurrently with them.
// Errors: WyvException naming the URI, property or topic; a participant that Cyclone refuses
// without "dds.config" also names CYCLONEDDS_URI, its value and whether its files can be read.
#pragma once

#include "wyv/ps/typeSupport.hpp"
#include "wyv/wyv.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace juv::wyv::dds {

// One writer of the wire form of one type.
class DdsWriter {
 public:
  virtual ~DdsWriter() = default;
  // Converts the sample and writes it; waits at most `timeout` for room in the writer's history
  // (unacknowledged samples of a reliable writer). WyvException on time-out, failure or after Close.
  virtual void Write(const void* sample, std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual const std::string& Topic() const = 0;
};

// One reader of the wire form of one type.
class DdsReader {
 public:
  virtual ~DdsReader() = default;
  // Takes every sample waiting, oldest first, handing each wire sample to `onSample`; when none is
  // waiting, waits up to `timeout` for one. Returns the number handed on. A sample whose serialized
  // form is larger than the reader's MaxSampleSize is taken, not converted, not handed on and
  // counted (Oversize). WyvException after Close.
  virtual std::size_t Take(std::chrono::milliseconds timeout, const std::function<void(const void* wire)>& onSample) = 0;
  // Samples dropped for their size since the reader was made; readable from any thread.
  virtual std::uint64_t Oversize() const = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual const std::string& Topic() const = 0;
};

class DdsWyv : public Wyv, public std::enable_shared_from_this<DdsWyv> {
 public:
  // Creates the participant; WyvException for a property that is malformed or names an unknown
  // profile, or when DDS refuses.
  explicit DdsWyv(const Properties& properties);
  ~DdsWyv() override;

  const std::string& GetParticipantName() const noexcept;

  // `properties` are the entity's (defaults merged with the caller's); `qos` applies after them.
  // This binding makes a writer or throws; a derived binding that does not serve a topic or sample
  // type may answer with no writer, and the factory then gives no publisher.
  virtual std::unique_ptr<DdsWriter> CreateWriter(const std::string& uri, const ps::TypeSupport& type,
                                          const ps::qos::QoSList& qos, const Properties& properties);
  std::unique_ptr<DdsReader> CreateReader(const std::string& uri, const ps::TypeSupport& type,
                                          const ps::qos::QoSList& qos, const Properties& properties);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The "dds" binding registered for the URI's scheme; WyvException when none is registered or the
// binding offers no publish/subscribe.
std::shared_ptr<DdsWyv> PublishSubscribeBindingFor(const std::string& uri);

// The topic of a publish/subscribe URI: scheme "dds.ps", no host, a path of one name of letters,
// digits and '_' ("dds.ps:///VORN_STATUS" -> "VORN_STATUS"). WyvException naming the URI otherwise.
std::string TopicOfUri(const std::string& uri);

// A Cyclone DDS configuration for one host: the loopback interface, unicast discovery to
// 127.0.0.1, no multicast. For tests and single-host set-ups, as "dds.config" or CYCLONEDDS_URI.
std::string LoopbackUnicastConfig();

}  // namespace juv::wyv::dds
