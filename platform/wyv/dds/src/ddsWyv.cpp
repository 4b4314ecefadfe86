/*
 * Carries publish/subscribe over Cyclone DDS, with one participant per binding object and writers
 * and readers made from it by topic URI. The constructor settles the domain and its configuration,
 * and opens a bind scope before the Cyclone calls that make sockets. A named profile, then the
 * caller's list, fill the DDS settings of an entity, and its topic comes from a table kept under a
 * mutex. Samples are converted to a wire form to be written; on reading they are taken serialized,
 * measured, converted and handed to a callback. Writers and readers share ownership of the
 * binding, so the participant outlives them.
 */
#include "wyv/dds/ddsWyv.hpp"

#include "bindAddress.hpp"
#include "network/uri.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logText.hpp"
#include "skolt/logger.hpp"
#include "wireConversion.hpp"
#include "wyv/ps/qos.hpp"

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace juv::wyv::ps::qos {
// Empty, so MakeQos finds nothing to override and the profile's values stand.
const QoSList QoS::DEFAULT{};
}  // namespace juv::wyv::ps::qos

namespace juv::wyv::dds {
namespace {

// ---- properties -----------------------------------------------------------------------------

constexpr const char* kDomainKey = "dds.domain.id";
// A non-empty value takes the place of CYCLONEDDS_URI and makes the binding create the DDS domain
// itself; an empty one counts as not set.
constexpr const char* kConfigKey = "dds.config";
constexpr const char* kParticipantKey = "dds.qos.participant.name";
constexpr const char* kLibraryKey = "dds.qos.profile.library";
constexpr const char* kProfileLibrary = "gzo";

// The fallback is for an absent key alone: a key that is present with an empty value gives the
// empty string.
std::string PropertyOr(const Properties& p, const std::string& key, const std::string& fallback) {
  auto it = p.find(key);
  return it == p.end() ? fallback : it->second;
}

// The profiles of the library "gzo": what each gives a writer, a reader or a topic.
struct Profile {
  // False means best effort.
  bool reliable;
  // False means volatile: a reader that joins late gets none of the earlier samples.
  bool transientLocal;
  // Used for topics as well as writers (see MakeQos).
  int32_t writerDepth;
  int32_t readerDepth;
};
// ProfileOf hands out references into this map, so it has to stay static and unchanged once built.
const std::map<std::string, Profile>& Profiles() {
  static const std::map<std::string, Profile> profiles = {
      {"default", {true, false, 8, 32}},
      {"best_effort", {false, false, 1, 32}},
      {"state", {true, true, 1, 1}},
  };
  return profiles;
}

// Throws for an unknown library or profile name, so a misspelt property stops the creation instead
// of falling back to the defaults. The library is checked first, since profile names have a
// meaning only within it.
const Profile& ProfileOf(const Properties& p, const std::string& entity) {
  const std::string library = PropertyOr(p, kLibraryKey, kProfileLibrary);
  if (library != kProfileLibrary) {
    throw WyvException(fmt::format("Property '{}': unknown quality-of-service profile library '{}' (known: {})",
                                   kLibraryKey, library, kProfileLibrary));
  }
  // The entity is the last part of the key: for "reader" the property is
  // "dds.qos.profile.name.reader", and without it the profile is "default".
  const std::string key = "dds.qos.profile.name." + entity;
  const std::string name = PropertyOr(p, key, "default");
  auto it = Profiles().find(name);
  if (it == Profiles().end()) {
    throw WyvException(fmt::format(
        "Property '{}': unknown quality-of-service profile '{}' (library {} has default, best_effort, state)", key, name,
        kProfileLibrary));
  }
  return it->second;
}

// Ownership by QosPtr frees the settings on the throwing paths of MakeQos and of the creating
// methods too.
struct QosDeleter {
  void operator()(dds_qos_t* q) const noexcept { dds_delete_qos(q); }
};
using QosPtr = std::unique_ptr<dds_qos_t, QosDeleter>;

enum class Entity { Writer, Reader, Topic };

// The profile is written first and the list over it in order, so the list beats the profile and a
// later item beats an earlier one. A reader with profile "best_effort" and a Reliability of
// RELIABLE in its list ends up reliable, volatile and with depth 32.
QosPtr MakeQos(const Properties& p, Entity entity, const ps::qos::QoSList& list) {
  const char* name = entity == Entity::Writer ? "writer" : entity == Entity::Reader ? "reader" : "topic";
  const Profile& profile = ProfileOf(p, name);
  QosPtr qos(dds_create_qos());
  // A reliable writer never blocks inside DDS: Write waits for acknowledgements itself, bounded by
  // the caller's time-out.
  dds_qset_reliability(qos.get(), profile.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_durability(qos.get(), profile.transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  // A topic takes the writer's side: with "default" a topic and a writer get depth 8, a reader
  // gets 32.
  const int32_t depth = entity == Entity::Reader ? profile.readerDepth : profile.writerDepth;
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
  for (const auto& item : list) {
    if (auto r = std::dynamic_pointer_cast<const ps::qos::Reliability>(item)) {
      dds_qset_reliability(qos.get(),
                           r->GetKind() == ps::qos::Reliability::Kind::RELIABLE ? DDS_RELIABILITY_RELIABLE
                                                                                : DDS_RELIABILITY_BEST_EFFORT,
                           0);
    } else if (auto d = std::dynamic_pointer_cast<const ps::qos::Durability>(item)) {
      dds_qset_durability(qos.get(), d->GetKind() == ps::qos::Durability::Kind::TRANSIENT_LOCAL
                                         ? DDS_DURABILITY_TRANSIENT_LOCAL
                                         : DDS_DURABILITY_VOLATILE);
    } else if (auto h = std::dynamic_pointer_cast<const ps::qos::History>(item)) {
      // A depth of 0 or less is refused here, with the number in the message, before it is put
      // into the DDS settings.
      if (h->GetDepth() < 1) throw WyvException(fmt::format("History depth {} is not 1 or more", h->GetDepth()));
      dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, h->GetDepth());
    } else if (std::dynamic_pointer_cast<const ps::qos::MaxSampleSize>(item)) {
      // The binding's own, applied by the reader when it takes samples (MaxSampleSizeOf).
    } else if (item) {
      // A null item matches none of the casts and is skipped; a non-null one of another type ends
      // here, so that no setting is dropped in silence.
      throw WyvException("Unknown quality-of-service setting in the list");
    }
  }
  return qos;
}

// Takes a code of either sign: the API returns errors as negative numbers, and the magnitude is
// what is looked up.
std::string DdsError(dds_return_t rc) { return dds_strretcode(rc < 0 ? -rc : rc); }

// The last MaxSampleSize of the list; without one, no bound.
std::uint32_t MaxSampleSizeOf(const ps::qos::QoSList& list) {
  // The largest 32-bit value stands for "no bound": the reader drops a sample whose size is
  // greater than the limit, and no 32-bit size is greater than this.
  std::uint32_t bytes = std::numeric_limits<std::uint32_t>::max();
  for (const auto& item : list) {
    if (auto m = std::dynamic_pointer_cast<const ps::qos::MaxSampleSize>(item)) bytes = m->GetBytes();
  }
  return bytes;
}

// ---- Cyclone's own messages ------------------------------------------------------------------

// Cyclone DDS writes its errors and warnings to standard error and its trace to a file its
// configuration names, past the program's log and its output queue (a reader that stalls would stall
// the thread that writes). Both go into the log instead, on the logger "dds", escaped (they may carry
// what a peer sent): fatal and error at ERROR, warning at WARN, info at INFO, each bounded as lines
// from outside are (skolt/boundedLine.hpp: a peer sending malformed packets cannot flood the log);
// the trace categories its configuration turns on (Tracing/Verbosity) at TRACE.
log4cplus::Logger CycloneLogger() {
  // Made on the first message rather than when the library is loaded; the initialisation of a
  // local static is safe from several threads.
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("dds");
  return logger;
}

std::string CycloneText(const dds_log_data_t* data) {
  // The length comes from the size field, not from a search for a terminator. A null message gives
  // empty text whatever the size says.
  std::string_view text(data->message != nullptr ? data->message : "", data->message != nullptr ? data->size : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  // Escaped after the trim, so the line end that closes a message is gone before escaping, while
  // control characters inside the text are still handled.
  return vorn::common::EscapeLogText(text);
}

// Called from Cyclone's C code, which an exception must not cross; as the function is noexcept,
// one that escaped would end the process.
void OnCycloneLog(void*, const dds_log_data_t* data) noexcept {
  try {
    const auto logger = CycloneLogger();
    // The priority is a set of bits, tested from the gravest down: a message carrying both an
    // error and a warning bit is logged as an error.
    if ((data->priority & (DDS_LC_FATAL | DDS_LC_ERROR)) != 0) {
      VORN_LOG_BOUNDED_AT(logger, log4cplus::ERROR_LOG_LEVEL, "Cyclone DDS: {}", CycloneText(data));
    } else if ((data->priority & DDS_LC_WARNING) != 0) {
      VORN_LOG_BOUNDED_AT(logger, log4cplus::WARN_LOG_LEVEL, "Cyclone DDS: {}", CycloneText(data));
    } else {
      VORN_LOG_BOUNDED_AT(logger, log4cplus::INFO_LOG_LEVEL, "Cyclone DDS: {}", CycloneText(data));
    }
  } catch (...) {
    // Out of memory: the message is lost.
  }
}

void OnCycloneTrace(void*, const dds_log_data_t* data) noexcept {
  if ((data->priority & DDS_LOG_MASK) != 0) return;  // the log sink's, given to both
  try {
    VORN_LOG_AT(CycloneLogger(), log4cplus::TRACE_LOG_LEVEL, "Cyclone DDS: {}", CycloneText(data));
  } catch (...) {
  }
}

// Before the process's first call into Cyclone that may write.
void RouteCycloneMessages() {
  // The sinks belong to the whole process, not to a participant. A second constructor running at
  // the same time waits here until both are in place, so it cannot go on to call Cyclone with the
  // sinks half set.
  static std::once_flag once;
  std::call_once(once, [] {
    dds_set_log_sink(&OnCycloneLog, nullptr);
    dds_set_trace_sink(&OnCycloneTrace, nullptr);
  });
}

// ---- domains made with a configuration of our own -------------------------------------------

class Domain {
 public:
  // Takes over a handle that was created successfully, and deletes it when the last binding using
  // the domain lets go. The configuration text is kept to compare with that of later requests.
  Domain(dds_entity_t handle, std::string config) : m_handle(handle), m_config(std::move(config)) {}
  ~Domain() { dds_delete(m_handle); }
  const std::string& Config() const noexcept { return m_config; }

 private:
  dds_entity_t m_handle;
  std::string m_config;
};

// Gives bindings with the same domain id and the same configuration one shared Domain. The lock is
// held through the creation, so two threads asking for the same id cannot both try to create it.
std::shared_ptr<Domain> DomainWithConfig(dds_domainid_t id, const std::string& config) {
  static std::mutex mutex;
  // Weak pointers, so the table does not keep a domain running: once the last binding has gone the
  // entry is expired, and the next request creates the domain anew, possibly with another
  // configuration.
  static std::map<dds_domainid_t, std::weak_ptr<Domain>> domains;
  std::lock_guard lock(mutex);
  if (auto existing = domains[id].lock()) {
    // Compared as plain text: two configurations that mean the same but differ in a blank count as
    // different.
    if (existing->Config() != config) {
      throw WyvException(fmt::format("DDS domain {} already runs with another '{}'", id, kConfigKey));
    }
    return existing;
  }
  // Reached when the domain has to be created; one that is already running does not have its files
  // checked again.
  if (!detail::EveryFileCanBeRead(config)) {
    throw WyvException(fmt::format("Cannot create DDS domain {} with the configuration of '{}': a file it names cannot "
                                   "be read; {}",
                                   id, kConfigKey, detail::DescribeConfigurationVariable(kConfigKey, config.c_str())));
  }
  // Cyclone refuses an id that already runs in this process, for instance one started by a
  // participant without "dds.config".
  const dds_entity_t handle = dds_create_domain(id, config.c_str());
  if (handle < 0) {
    throw WyvException(fmt::format("Cannot create DDS domain {} with the configuration of '{}': {}", id, kConfigKey,
                                   DdsError(handle)));
  }
  auto domain = std::make_shared<Domain>(handle, config);
  domains[id] = domain;
  return domain;
}

// Without a number the choice is left to Cyclone, except when the binding makes the domain itself:
// creating a domain takes a definite id, so 0 is used.
dds_domainid_t DomainOf(const Properties& p, bool hasConfig) {
  const auto it = p.find(kDomainKey);
  if (it == p.end() || it->second.empty()) return hasConfig ? 0 : DDS_DOMAIN_DEFAULT;
  uint32_t id = 0;
  const auto& text = it->second;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be the number. "7" gives 7; "7x" leaves the end pointer before the x;
  // "-1" and " 7" do not parse as unsigned; "231" is over the limit; a number too large for 32
  // bits sets the error code.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || id > 230) {
    throw WyvException(fmt::format("Property '{}': '{}' is not a DDS domain number (0 to 230)", kDomainKey, text));
  }
  return id;
}

// ---- writers and readers --------------------------------------------------------------------

class AlignedBuffer {
 public:
  // Allocates align bytes more than needed and moves the start up to the next boundary. With align
  // 8 and storage at 0x1004 the data begins at 0x1008. Less than align bytes are skipped, so size
  // bytes still fit behind them. The alignment must be a power of two, as std::align requires. The
  // storage starts zeroed.
  AlignedBuffer(std::size_t size, std::size_t align)
      : m_storage(new std::byte[size + align]()), m_data(m_storage.get()) {
    std::size_t space = size + align;
    void* p = m_storage.get();
    m_data = std::align(align, size, p, space);
  }
  void* get() const noexcept { return m_data; }

 private:
  std::unique_ptr<std::byte[]> m_storage;
  void* m_data;
};

// Owns one DDS writer entity, and one wire buffer and arena that are reused from sample to sample.
// The mutex therefore lets one Write run at a time, and a Close from another thread waits for it,
// for up to that Write's time-out.
class Writer final : public DdsWriter {
 public:
  Writer(std::shared_ptr<DdsWyv> binding, dds_entity_t writer, std::string topic, const ps::TypeSupport& type)
      : m_binding(std::move(binding)), m_writer(writer), m_topic(std::move(topic)), m_type(type),
        m_wire(type.wireSize, type.wireAlign) {}
  ~Writer() override { Close(); }

  // Tries to write at least once, even with a time-out of 0. DDS itself may not block (MakeQos
  // sets a blocking time of 0), so a full writer answers TIMEOUT at once; the loop then waits for
  // acknowledgements and tries again until the deadline. Other errors are thrown without a retry.
  void Write(const void* sample, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(m_mutex);
    if (m_writer <= 0) throw WyvException(fmt::format("Publish on topic '{}': the publisher is closed", m_topic));
    // Cleared at the start of a Write, not at its end: what the conversion puts in the arena has
    // to last through the retries below.
    m_arena.Clear();
    m_type.toWire(sample, m_wire.get(), m_arena);
    // Taken after the conversion, so the time-out covers the writing alone. The steady clock is
    // not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const dds_return_t rc = dds_write(m_writer, m_wire.get());
      if (rc == DDS_RETCODE_OK) return;
      if (rc != DDS_RETCODE_TIMEOUT) {
        throw WyvException(fmt::format("Publish on topic '{}' failed: {}", m_topic, DdsError(rc)));
      }
      const auto remaining = deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::nanoseconds(0)) {
        throw WyvException(fmt::format("Publish on topic '{}' timed out after {} ms: the readers do not acknowledge",
                                       m_topic, timeout.count()));
      }
      // Waits for what is left: with a time-out of 100 ms of which 30 have passed, at most 70 ms.
      // The result is not needed, because the next dds_write shows whether there is room, and the
      // check above ends the loop once the time is used up.
      dds_wait_for_acks(m_writer, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count());
    }
  }

  void Close() override {
    std::lock_guard lock(m_mutex);
    if (m_writer > 0) dds_delete(m_writer);
    // Zero marks the writer as closed: a second Close, such as the destructor's, deletes nothing,
    // and Write throws.
    m_writer = 0;
  }
  bool IsClosed() const override {
    std::lock_guard lock(m_mutex);
    return m_writer <= 0;
  }
  const std::string& Topic() const override { return m_topic; }

 private:
  std::shared_ptr<DdsWyv> m_binding;  // keeps the participant
  mutable std::mutex m_mutex;         // guards the members below
  dds_entity_t m_writer;
  const std::string m_topic;
  // Held by reference, so the type support must outlive the writer.
  const ps::TypeSupport& m_type;
  AlignedBuffer m_wire;
  ps::ConversionArena m_arena;
};

// Owns the DDS reader, a read condition on it and the waitset that waits for that condition. The
// mutex is held for the whole of Take, its wait and callbacks included, so Close and IsClosed from
// another thread wait for it.
class Reader final : public DdsReader {
 public:
  Reader(std::shared_ptr<DdsWyv> binding, dds_entity_t participant, dds_entity_t reader, std::string topic,
         const ps::TypeSupport& type, std::uint32_t maxSampleSize)
      : m_binding(std::move(binding)), m_reader(reader), m_topic(std::move(topic)), m_type(type),
        m_descriptor(static_cast<const dds_topic_descriptor_t*>(type.descriptor)), m_maxSampleSize(maxSampleSize),
        m_wire(type.wireSize, type.wireAlign) {
    m_waitset = dds_create_waitset(participant);
    // Any state triggers it, so a change of an instance that carries no data ends a wait as well.
    m_condition = dds_create_readcondition(reader, DDS_ANY_STATE);
    // The attach is tried after both entities are known to be valid. Close has to be called by
    // hand: the destructor does not run for a constructor that throws, and the DDS reader handed
    // in already belongs to this object.
    if (m_waitset < 0 || m_condition < 0 || dds_waitset_attach(m_waitset, m_condition, 0) < 0) {
      Close();
      throw WyvException(fmt::format("Cannot wait for samples of topic '{}'", m_topic));
    }
  }
  ~Reader() override { Close(); }

  // Returns how many samples reached the callback. The callback runs with the mutex held, so it
  // must not call Take, Close or IsClosed on the same reader. A time-out of 0 looks once and does
  // not wait.
  std::size_t Take(std::chrono::milliseconds timeout, const std::function<void(const void*)>& onSample) override {
    std::lock_guard lock(m_mutex);
    if (m_reader <= 0) throw WyvException(fmt::format("Read of topic '{}': the subscriber is closed", m_topic));
    std::size_t taken = TakeWaiting(onSample);
    if (taken == 0 && timeout.count() > 0) {
      // Whether the wait ended by data or by time-out is not looked at, as the second take finds
      // out. It waits once, so Take can return 0 before the time-out, when what arrived was
      // oversized or had no data.
      dds_waitset_wait(m_waitset, nullptr, 0, DDS_MSECS(timeout.count()));
      taken = TakeWaiting(onSample);
    }
    return taken;
  }
  // Read without the mutex, so that a Take waiting in another thread does not hold up the caller;
  // as a plain count it needs no ordering with other data.
  std::uint64_t Oversize() const override { return m_oversize.load(std::memory_order_relaxed); }

  void Close() override {
    std::lock_guard lock(m_mutex);
    // The waitset was created under the participant, so deleting the reader would leave it behind.
    if (m_waitset > 0) dds_delete(m_waitset);
    if (m_reader > 0) dds_delete(m_reader);  // deletes its read condition too
    m_waitset = m_reader = m_condition = 0;
  }
  bool IsClosed() const override {
    std::lock_guard lock(m_mutex);
    return m_reader <= 0;
  }
  const std::string& Topic() const override { return m_topic; }

 private:
  // Samples are taken in their serialized form, so that one's size is known before it is converted:
  // an oversized one is let go unconverted. The others are converted into the reader's own wire
  // buffer, handed on and freed again.
  std::size_t TakeWaiting(const std::function<void(const void*)>& onSample) {
    constexpr int kBatch = 16;
    std::size_t taken = 0;
    // Goes on until a batch comes back short: 40 waiting samples are taken as 16, 16 and 8. With
    // exactly 16 a second, empty take ends the loop.
    while (true) {
      ddsi_serdata* samples[kBatch] = {};
      dds_sample_info_t infos[kBatch];
      const dds_return_t n = dds_takecdr(m_reader, samples, kBatch, infos, 0);
      if (n < 0) throw WyvException(fmt::format("Read of topic '{}' failed: {}", m_topic, DdsError(n)));
      // Each sample taken comes with a reference that has to be given back. The destructor does so
      // at the end of a batch and also when the conversion or the callback throws; the samples not
      // yet reached then have already left the reader and are released unseen.
      struct References {
        ddsi_serdata** samples;
        int32_t n;
        ~References() {
          for (int32_t i = 0; i < n; ++i) {
            if (samples[i] != nullptr) ddsi_serdata_unref(samples[i]);
          }
        }
      } references{samples, n};
      for (int i = 0; i < n; ++i) {
        // Without valid data the entry reports a change of the instance's state, and there is no
        // content to hand on.
        if (!infos[i].valid_data || samples[i] == nullptr) continue;
        // The limit itself is allowed: with 1000, a sample of 1000 bytes is converted and one of
        // 1001 is counted and skipped.
        if (ddsi_serdata_size(samples[i]) > m_maxSampleSize) {
          m_oversize.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // The conversion may reuse buffers that the target already points to. Those of the
        // previous sample have been freed, so their pointers must be wiped first.
        std::memset(m_wire.get(), 0, m_type.wireSize);
        // Set up before the conversion, so that a sample filled only in part is freed too. It is
        // freed at the end of each pass, which means the pointer given to onSample holds for that
        // call alone; a callback that keeps data must copy it.
        struct Contents {
          void* wire;
          const dds_topic_descriptor_t* descriptor;
          ~Contents() { dds_sample_free(wire, descriptor, DDS_FREE_CONTENTS); }
        } contents{m_wire.get(), m_descriptor};
        if (!ddsi_serdata_to_sample(samples[i], m_wire.get(), nullptr, nullptr)) {
          throw WyvException(fmt::format("Read of topic '{}' failed: a sample cannot be converted", m_topic));
        }
        onSample(m_wire.get());
        ++taken;
      }
      if (n < kBatch) return taken;
    }
  }

  std::shared_ptr<DdsWyv> m_binding;
  mutable std::mutex m_mutex;  // guards the entities and the wire buffer
  dds_entity_t m_reader;
  dds_entity_t m_waitset = 0;
  dds_entity_t m_condition = 0;
  const std::string m_topic;
  const ps::TypeSupport& m_type;
  const dds_topic_descriptor_t* m_descriptor;
  const std::uint32_t m_maxSampleSize;
  AlignedBuffer m_wire;
  std::atomic<std::uint64_t> m_oversize{0};
};

}  // namespace

// ---- the binding ----------------------------------------------------------------------------

namespace {
std::atomic<bool> g_toldEveryInterface{false};  // set by the first participant that names no interface
}  // namespace

// The DDS state of one binding. The participant has to be deleted before the domain is let go,
// which the destructor of DdsWyv sees to.
struct DdsWyv::Impl {
  std::shared_ptr<Domain> domain;  // set when the binding made its domain from "dds.config"
  dds_entity_t participant = 0;
  std::string participantName;
  std::mutex mutex;  // guards the topic table
  std::map<std::string, dds_entity_t> topics;

  // Finds the topic by name alone: a writer and a reader of one name share the entity, and the
  // type and properties of the first call decide how it is made. The lock spans lookup and
  // creation, so a name is not created twice. Topics are not deleted singly; they go with the
  // participant.
  dds_entity_t Topic(const std::string& name, const ps::TypeSupport& type, const Properties& p) {
    std::lock_guard lock(mutex);
    auto it = topics.find(name);
    if (it != topics.end()) return it->second;
    QosPtr qos = MakeQos(p, Entity::Topic, {});
    const dds_entity_t topic = dds_create_topic(participant, static_cast<const dds_topic_descriptor_t*>(type.descriptor),
                                                name.c_str(), qos.get(), nullptr);
    if (topic < 0) {
      throw WyvException(fmt::format("Cannot create topic '{}' of type {}: {}", name, type.name, DdsError(topic)));
    }
    // Stored after the error check, so a failed creation leaves no entry and the next call tries
    // again.
    topics[name] = topic;
    return topic;
  }
};

DdsWyv::DdsWyv(const Properties& properties) : Wyv("dds"), m_impl(std::make_unique<Impl>()) {
  RouteCycloneMessages();
  const std::string config = PropertyOr(properties, kConfigKey, "");
  const dds_domainid_t domain = DomainOf(properties, !config.empty());
  // These three calls are made for their exceptions; the profiles they return are not used. They
  // come before any domain or participant exists, so a bad name leaves nothing to undo.
  ProfileOf(properties, "participant");
  ProfileOf(properties, "publisher");
  ProfileOf(properties, "subscriber");
  // The sockets Cyclone makes for the domain go to the interface its configuration names.
  const char* environment = std::getenv("CYCLONEDDS_URI");
  // Looks at the same source Cyclone will use: "dds.config" when it is set, else the environment
  // variable.
  const detail::InterfaceChoice choice =
      detail::ConfiguredInterface(config.empty() ? (environment ? environment : "") : config,
                                  domain == DDS_DOMAIN_DEFAULT ? -1 : static_cast<long>(domain));
  // Open before the domain and the participant are created, since it acts on binds made while it
  // lives, and kept to the end of the constructor because the warnings below read its counts.
  detail::BindScope scope(choice.address);
  if (!config.empty()) m_impl->domain = DomainWithConfig(domain, config);
  m_impl->participantName = PropertyOr(properties, kParticipantKey, "");
  if (config.empty() && environment != nullptr && !detail::EveryFileCanBeRead(environment)) {
    // Cyclone would go on without what the file says, on every interface.
    throw WyvException(fmt::format("Cannot create the DDS participant '{}': a file of its configuration cannot be "
                                   "read; {}",
                                   m_impl->participantName,
                                   detail::DescribeConfigurationVariable("CYCLONEDDS_URI", environment)));
  }
  QosPtr qos(dds_create_qos());
  if (!m_impl->participantName.empty()) dds_qset_entity_name(qos.get(), m_impl->participantName.c_str());
  // Joins the domain made above if there is one; otherwise Cyclone starts the domain itself and
  // reads CYCLONEDDS_URI. On failure the destructor does not run, but m_impl is still destroyed
  // and lets go of its share of the domain.
  m_impl->participant = dds_create_participant(domain, qos.get(), nullptr);
  if (m_impl->participant < 0) {
    // Cyclone's own reason is seldom more than "Error": without "dds.config" its configuration is
    // CYCLONEDDS_URI, which the error names, with whether its files can be read.
    std::string text = fmt::format("Cannot create the DDS participant '{}': {}", m_impl->participantName,
                                   DdsError(m_impl->participant));
    if (config.empty()) text += "; " + detail::DescribeConfigurationVariable("CYCLONEDDS_URI", environment);
    throw WyvException(text);
  }
  // Where the participant listens, when that is not where the configuration puts it.
  if (choice.address && scope.Binds() == 0 && !detail::BindHookSeen()) {
    // No bind during this scope is not enough to say the hook is missing: a domain that already
    // ran has its sockets, and another participant adds none. So the process-wide flag is asked as
    // well.
    VORN_LOG_WARN("DDS participant '{}': its sockets may listen on every interface, not only on {}: the binding's "
                  "bind hook is not in effect (wyv-dds must be loaded before Cyclone DDS)",
                  m_impl->participantName, detail::ToText(*choice.address));
  } else if (choice.address && scope.LeftOnEveryInterface() > 0) {
    VORN_LOG_WARN("DDS participant '{}': {} of its sockets listen on every interface, as Cyclone DDS binds them: "
                  "their address family is not that of {}",
                  m_impl->participantName, scope.LeftOnEveryInterface(), detail::ToText(*choice.address));
  } else if (!choice.cannotApply.empty()) {
    VORN_LOG_WARN("DDS participant '{}': its sockets listen on every interface, as Cyclone DDS binds them: {}",
                  m_impl->participantName, choice.cannotApply);
  } else if (choice.namesNone && !g_toldEveryInterface.exchange(true)) {
    // Told once per process, by whichever participant comes first; the reasons follow the same
    // order of sources as the choice above.
    const char* why = !config.empty() ? "\"dds.config\" names no network interface"
                      : environment == nullptr || *environment == '\0'
                          ? "CYCLONEDDS_URI is not set, so no network interface is named"
                          : "CYCLONEDDS_URI names no network interface";
    VORN_LOG_INFO("DDS participant '{}': its sockets listen on every interface, as Cyclone DDS binds them: {}",
                  m_impl->participantName, why);
  }
  setDefaultProperties(properties);
}

DdsWyv::~DdsWyv() {
  // This runs before m_impl is destroyed, so the participant is gone when the domain is released.
  // No Writer or Reader is left by then, as each holds a share of the binding.
  if (m_impl->participant > 0) dds_delete(m_impl->participant);
}

const std::string& DdsWyv::GetParticipantName() const noexcept { return m_impl->participantName; }

// The settings are built before the topic, so an invalid one throws without creating a topic. The
// binding must be owned by a shared_ptr, because the writer takes its share through
// shared_from_this.
std::unique_ptr<DdsWriter> DdsWyv::CreateWriter(const std::string& uri, const ps::TypeSupport& type,
                                                const ps::qos::QoSList& qos, const Properties& properties) {
  const std::string name = TopicOfUri(uri);
  QosPtr writerQos = MakeQos(properties, Entity::Writer, qos);
  const dds_entity_t topic = m_impl->Topic(name, type, properties);
  const dds_entity_t writer = dds_create_writer(m_impl->participant, topic, writerQos.get(), nullptr);
  if (writer < 0) throw WyvException(fmt::format("Cannot create a writer of topic '{}': {}", name, DdsError(writer)));
  return std::make_unique<Writer>(shared_from_this(), writer, name, type);
}

std::unique_ptr<DdsReader> DdsWyv::CreateReader(const std::string& uri, const ps::TypeSupport& type,
                                                const ps::qos::QoSList& qos, const Properties& properties) {
  const std::string name = TopicOfUri(uri);
  QosPtr readerQos = MakeQos(properties, Entity::Reader, qos);
  const dds_entity_t topic = m_impl->Topic(name, type, properties);
  const dds_entity_t reader = dds_create_reader(m_impl->participant, topic, readerQos.get(), nullptr);
  if (reader < 0) throw WyvException(fmt::format("Cannot create a reader of topic '{}': {}", name, DdsError(reader)));
  // The participant is passed along for the waitset. From here the Reader owns the DDS reader and
  // deletes it even if its own constructor fails. The size limit goes in separately, as it is no
  // DDS setting.
  return std::make_unique<Reader>(shared_from_this(), m_impl->participant, reader, name, type, MaxSampleSizeOf(qos));
}

// Does not return null: a binding of another kind is refused with an exception. The caller gets a
// share of the binding.
std::shared_ptr<DdsWyv> PublishSubscribeBindingFor(const std::string& uri) {
  auto binding = std::dynamic_pointer_cast<DdsWyv>(PykFactory::getInstance().getWyvOrThrow(uri));
  if (!binding) throw WyvException("The middleware binding for '" + uri + "' offers no publish/subscribe");
  return binding;
}

std::string TopicOfUri(const std::string& uri) {
  auto fail = [&](const std::string& why) -> void {
    throw WyvException(fmt::format("Malformed publish/subscribe URI '{}': {}", uri, why));
  };
  network::uri parsed;
  try {
    parsed = network::uri(uri);
  } catch (const network::uri_syntax_error& e) {
    // Turned into a WyvException, so that a URI that does not parse reaches the caller as the same
    // type as the other refusals.
    throw WyvException(e.what());
  }
  if (parsed.scheme() != "dds.ps") fail("the scheme must be dds.ps");
  if (!parsed.host().empty() || !parsed.port().empty()) fail("a topic URI names no host (dds.ps:///TOPIC)");
  if (parsed.has_query() || parsed.has_fragment()) fail("a topic URI has no query or fragment");
  const std::string& path = parsed.path();
  const std::string topic = path.empty() ? path : path.substr(1);
  if (topic.empty()) fail("no topic name");
  for (char c : topic) {
    // Written out as ranges, so the answer does not depend on the locale, and the bytes of a
    // non-ASCII letter are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) fail("the topic name may hold only letters, digits and '_'");
  }
  return topic;
}

std::string LoopbackUnicastConfig() {
  // With multicast off, participants cannot find each other by announcement, so the loopback
  // address is listed as a peer. The automatic index gives participants on this host ports of
  // their own, and its maximum bounds how many are tried. The Id "any" makes it fit whichever
  // domain number is used.
  return "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
         "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
         "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>100</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
}

namespace {
// Loading the library makes the binding available to loadWyv("dds", ...).
const bool kRegistered = [] {
  // Registered while the library's statics are initialised; the loader itself runs later, when a
  // binding is asked for. It uses make_shared because CreateWriter and CreateReader need
  // shared_from_this.
  RegisterBindingLoader("dds", [](const Properties& p) -> std::shared_ptr<Wyv> { return std::make_shared<DdsWyv>(p); });
  return true;
}();
}  // namespace

}  // namespace juv::wyv::dds
