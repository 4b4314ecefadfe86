// The telemetry objects: each turns the records of one shared-memory telemetry topic (or, for the
// stream statistics, of one stream) into online-database points and its part of a
// publish/subscribe sample.
//
//   TelemObject      the interface the data context and the telemetry sampler use: the two
//                    updates, PublishToGZO, ConnectToGZO, the name;
//   BaseTelem<T>     the latest record (the sample), the reader, and the two updates:
//     UpdateFromSubscriber: reads records until one wait of 1 ms brings none (each overwrites the
//       sample), then, when at least one came, PublishToGZO(true) when more than 1 s (steady clock)
//       passed since the last update that passed true, else PublishToGZO(false). Without a reader
//       it returns at once.
//     UpdateFromSimulatedSubscriber (local simulation): RandomizeSample, then the same one-second
//       rule.
//   PointTelem<T>    the common connection: the object's points (a TelemPoints table) below
//                    prefix + name + "/", got or created, all or none, and the publish/subscribe
//                    interface it keeps. A failing database neither fails the connection nor a
//                    write: the points are fetched again by the next write, a write that fails is
//                    skipped, and the sampler goes on. With a point writer (SetPointWriter) and held
//                    by a shared pointer, the object's writes go through the writer, keyed by its
//                    prefix and name: a write that the database did not take is made again each
//                    second with the same record, time and quality until it goes through or a newer
//                    write of the object takes its place (sek/pointWriter.hpp).
//
// The name is the one given with every "." replaced by "/" (the stream "m4.inbound" is m4/inbound);
// the points and the log lines use it.
//
// Lifetime: the data context makes an object, stores its reader into it and connects it before it
// hands it to the sampler; the object shares the reader with the data context.
// Threads: the updates and PublishToGZO run on the telemetry sampler's thread; ConnectToGZO and
// SetPointWriter on the thread that connects the data context, before the object is shared; a
// write the point writer makes again on the writer's thread, with a copy of the record. The object has no lock of its
// own (CommsInterfaceTelem, which the main thread also publishes, guards its sample); the samples
// of the publish/subscribe interface are written under its mutex.
#pragma once

#include "vornsup/logger.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/telemPoints.hpp"
#include "vornsup/telemTime.hpp"
#include "vornsup/telemSubscriber.hpp"

#include "pesk/pykPesk.hpp"
#include "sek/pointWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

namespace vorn::app {

class TelemObject : public std::enable_shared_from_this<TelemObject> {
 public:
  virtual ~TelemObject() = default;
  TelemObject(const TelemObject&) = delete;
  TelemObject& operator=(const TelemObject&) = delete;

  virtual void UpdateFromSubscriber() = 0;
  virtual void UpdateFromSimulatedSubscriber() = 0;
  // Writes the points from the sample when writePesk is true (false when that was asked and the
  // object holds no points) and fills the object's part of its publish/subscribe sample.
  virtual bool PublishToGZO(bool writePesk) = 0;
  // Finds or creates the points below prefix + name + "/" and keeps the interface (which may be
  // empty); an empty client or prefix connects no point.
  virtual void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                            std::shared_ptr<PubSubInterface> pubSub) = 0;

  // The writer that writes again what the database did not take; none by default. Given before
  // ConnectToGZO.
  virtual void SetPointWriter(std::weak_ptr<sek::PointWriter> writer) { m_writer = std::move(writer); }

  const std::string& GetName() const noexcept { return m_name; }

 protected:
  explicit TelemObject(std::string name) : m_name(std::move(name)) {
    std::replace(m_name.begin(), m_name.end(), '.', '/');
  }
  std::shared_ptr<sek::PointWriter> GetPointWriter() const { return m_writer.lock(); }

 private:
  std::string m_name;
  std::weak_ptr<sek::PointWriter> m_writer;
};

// One generated value of local simulation: rand() % 10000 (0 to 9999) times the scale, in single
// precision.
inline float SimulatedValue(float scale) { return static_cast<float>(std::rand() % 10000) * scale; }

// A frozen vector of publish/subscribe sample fields holding the floats given.
inline vornif::FloatVector FrozenVector(std::span<const float> values) {
  juv::wyv::shared_vector<float> vector(values.size());
  std::copy(values.begin(), values.end(), vector.begin());
  return juv::wyv::freeze(std::move(vector));
}
inline vornif::FloatVector FrozenPair(float first, float second) {
  const float values[] = {first, second};
  return FrozenVector(values);
}

template <class T>
class BaseTelem : public TelemObject {
 public:
  using Record = T;
  using Subscriber = TelemSubscriber<T>;
  using Clock = std::chrono::steady_clock;
  // The wait of one read in an update, and the least time between two writes of the points.
  static constexpr std::chrono::microseconds kReceiveLimit{1000};
  static constexpr Clock::duration kPeskWritePeriod = std::chrono::seconds(1);

  void UpdateFromSubscriber() override {
    const auto subscriber = m_subscriber;
    if (!subscriber) return;
    std::int32_t count = 0;
    T record;
    while (subscriber->Receive(record, kReceiveLimit)) {
      *GetSample() = record;
      ++count;
    }
    VORNSUP_LOG_TRACE("UpdateFromSubscriber: {}: read {} samples.", GetName(), count);
    if (count == 0) {
      VORNSUP_LOG_TRACE("Telem {}: no new sample.", GetName());
      return;
    }
    VORNSUP_LOG_TRACE("Telem {}: read sample.", GetName());
    PublishAfterUpdate(Clock::now());
  }

  void UpdateFromSimulatedSubscriber() override {
    if (!RandomizeSample()) {
      VORNSUP_LOG_TRACE("UpdateFromSimulatedSubscriber: {}: no new sim sample.", GetName());
      return;
    }
    VORNSUP_LOG_TRACE("UpdateFromSimulatedSubscriber: {}: updated from sim sample.", GetName());
    PublishAfterUpdate(Clock::now());
  }

  // The latest record read or generated; the updates copy each record here.
  virtual T* GetSample() { return &m_sample; }
  // Leaves the sample as it is; the classes that simulate records fill it with generated values.
  virtual bool RandomizeSample() { return true; }

  void SetSubscriber(std::shared_ptr<Subscriber> subscriber) { m_subscriber = std::move(subscriber); }
  std::shared_ptr<Subscriber> GetSubscriber() const { return m_subscriber; }

  // The step after an update that brought a record: PublishToGZO(true) when more than
  // kPeskWritePeriod passed since the last such call (always the first time), else false.
  void PublishAfterUpdate(Clock::time_point now) {
    const bool write = now - m_lastPeskWrite > kPeskWritePeriod;
    if (write) m_lastPeskWrite = now;
    PublishToGZO(write);
  }
  Clock::time_point LastPeskWrite() const noexcept { return m_lastPeskWrite; }

 protected:
  explicit BaseTelem(const std::string& name) : TelemObject(name) {}

  T m_sample{};  // all zero until the first record
  std::shared_ptr<Subscriber> m_subscriber;
  Clock::time_point m_lastPeskWrite{};  // the epoch: the first update writes
};

template <class T>
class PointTelem : public BaseTelem<T> {
 public:
  void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                    std::shared_ptr<PubSubInterface> pubSub) override {
    const std::string& name = this->GetName();
    VORNSUP_LOG_BOUNDED_DEBUG("Connect to Pesk: {}{}", prefix, name);
    if (!pesk || prefix.empty()) {
      VORNSUP_LOG_BOUNDED_WARN("Topic not connected to PESK: [{}]: handle: {}, prefix: {}", name, pesk ? 1 : 0, prefix);
    } else {
      m_writerKey = prefix + name;
      try {
        const auto missing = m_points.Connect(std::move(pesk), prefix + name + "/");
        if (m_logMissingPoints) {
          for (const auto& leaf : missing) VORNSUP_LOG_BOUNDED_ERROR("Failed to get data point: {}", leaf);
        }
      } catch (const juv::pesk::PykPeskUnavailable& e) {
        // The client logs the failing database; the first write fetches the points again.
        VORNSUP_LOG_BOUNDED_DEBUG("The points of {}{} wait for the online database: {}", prefix, name, e.what());
      }
    }
    m_pubSub = std::move(pubSub);
  }

  bool IsPeskConnected() const { return m_points.IsConnected(); }

 protected:
  PointTelem(const std::string& name, std::span<const TelemLeaf<T>> leaves, bool logMissingPoints = false)
      : BaseTelem<T>(name), m_points(leaves), m_logMissingPoints(logMissingPoints) {}

  // Writes every point from the record (fetching them first when a failing database left them
  // unfetched); false, with the DEBUG line "No PESK write, not connected: <name>", when the object
  // holds no points and waits for none. A database error is not thrown: it is logged (a failing
  // database by the client, anything else at WARN at the 1st, 10th, 100th ... error) and answered
  // false.
  // With a point writer, through it (see above).
  bool WritePoints(const T& record, juv::pesk::PykPeskTimestamp timestamp, juv::pesk::PykPeskDpQuality quality) {
    if (!m_points.IsConnected() && !m_points.IsPending()) {
      VORNSUP_LOG_DEBUG("No PESK write, not connected: {}", this->GetName());
      return false;
    }
    const auto writer = this->GetPointWriter();
    const auto self = this->weak_from_this().lock();
    if (!writer || !self) return WritePointsNow(record, timestamp, quality);
    // The job keeps the object and a copy of the record.
    return writer->Write(m_writerKey, [self, object = this, record, timestamp, quality] {
      return object->WritePointsNow(record, timestamp, quality);
    });
  }
  // The writes of WritePoints, in the thread that runs them.
  bool WritePointsNow(const T& record, juv::pesk::PykPeskTimestamp timestamp, juv::pesk::PykPeskDpQuality quality) {
    return m_points.Write(record, timestamp, quality, [this](const juv::pesk::PykPeskException& e) {
      if (dynamic_cast<const juv::pesk::PykPeskUnavailable*>(&e) != nullptr) {
        VORNSUP_LOG_TRACE("No PESK write of {}: {}", this->GetName(), e.what());
        return;
      }
      const std::uint64_t errors = ++m_databaseErrors;
      if (juv::pesk::detail::IsLogCount(errors)) {
        VORNSUP_LOG_WARN("No PESK write of {} ({} so far): {}", this->GetName(), errors, e.what());
      }
    });
  }
  // WritePoints of the sample with its own time (converted to UTC, unchanged when not positive) and
  // its quality; true without writing when writePesk is false.
  bool WriteSamplePoints(bool writePesk) {
    const T& r = this->m_sample;
    return !writePesk || WritePoints(r, TaiToUtcNanoseconds(r.timestamp), QualityOf(r.valid));
  }
  // The interface when one is held and set up, else empty.
  std::shared_ptr<PubSubInterface> SetUpInterface() const {
    return m_pubSub && m_pubSub->IsSetup() ? m_pubSub : nullptr;
  }
  // SetUpInterface, with the DEBUG line "No publishing, not connected: <name>" when there is none.
  std::shared_ptr<PubSubInterface> SetUpInterfaceOrSay() const {
    auto pubSub = SetUpInterface();
    if (!pubSub) VORNSUP_LOG_DEBUG("No publishing, not connected: {}", this->GetName());
    return pubSub;
  }

  TelemPoints<T> m_points;
  std::shared_ptr<PubSubInterface> m_pubSub;  // may stay empty

 private:
  bool m_logMissingPoints;
  std::string m_writerKey;  // the object's key in the point writer: prefix + name
  std::atomic<std::uint64_t> m_databaseErrors{0};  // other than a failing database, for the log
};

}  // namespace vorn::app
