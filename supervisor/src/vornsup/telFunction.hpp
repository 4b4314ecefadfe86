// One controllable function of the supervisor as operators' displays see it: a small group of
// online-database points below prefix + name + "/" and, for the four functions of the status
// sample, a part of the VORN_STATUS publish/subscribe sample.
//
// Leaves of every object: "enabled" (bool), "active" (bool), "status", "message" and
// "message_time" (texts). Subclasses add their own (TelInterface, AOCmd, TelTTFunction,
// VornSelectorComponent, VornControlComponent).
//
// ConnectToGZO attaches the object to a database client under a prefix (joined unchanged: it must
// end in "/") and to the publish/subscribe interface; each point is got when it exists and created
// with its initial value when it does not, so the supervisor starts on an empty database. A client
// that is empty or an empty prefix leaves the object unconnected (logged at DEBUG). A point of
// another type and a malformed URI pass to the caller, the points fetched before the error staying.
// A database that fails (PykPeskUnavailable: unreachable, locked, read-only, full, damaged) leaves
// the object connected with the points it could fetch: the next PublishToGZO(true) fetches them
// again before it writes.
//
// PublishToGZO(true) writes the fields to their points with one time stamp and quality GOOD, and
// answers false when the object is not connected or a point could not be written; in every case it
// refreshes the object's part of the status sample when a set-up publish/subscribe interface is
// held. It never throws a database error: a write that fails is skipped; a failing database is
// logged by the client (docs/online-database.md), any other database error at WARN, at the 1st,
// 10th, 100th ... failure of the object. SetMessage sets the message and stamps its time (UTC,
// "{:%FT%T}" with nine fractional digits); it writes nothing.
//
// With a point writer (SetPointWriter; the data context gives its own) and held by a shared
// pointer, an object whose points were not all written (the database failed, or the wait budget of
// the command that wrote them was spent) is written again by the writer each second, until the
// database takes them: the fields as they then are, with the time stamp of the newest publication.
// The object's writes go through the writer, keyed by its prefix and name: while one waits, a newer
// publication takes its place instead of writing at once, so an older value never lands after a
// newer one.
//
// Threads: the fields are read and written under the object's own lock, so actions (main thread)
// and the telemetry sampler may set and publish one object at the same time; PublishToGZO takes a
// copy under the lock and writes outside it (in the caller's thread, or the point writer's). No
// operation holds the object's lock while it takes the publish/subscribe interface's mutex.
#pragma once

#include "vornsup/telemPoints.hpp"

#include "pesk/pykPesk.hpp"
#include "sek/pointWriter.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::app {

class PubSubInterface;

class TelFunction : public std::enable_shared_from_this<TelFunction> {
 public:
  template <class T>
  using Point = std::shared_ptr<juv::pesk::PykPeskDataPoint<T>>;

  // The fields that owners set; not written to the database: command_simulated (the function's
  // shared-memory command path is simulated, and the control-state telemetry leaves it alone).
  struct State {
    bool enabled = false;
    bool active = false;
    bool command_simulated = false;
    std::string status;
    std::string message;
    std::string message_time;
  };

  explicit TelFunction(const std::string& name);
  virtual ~TelFunction();
  TelFunction(const TelFunction&) = delete;
  TelFunction& operator=(const TelFunction&) = delete;

  virtual void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> client, const std::string& prefix,
                            std::shared_ptr<PubSubInterface> pubSub);
  virtual bool PublishToGZO(bool write);
  // Reads nothing; false.
  virtual bool ReadFromPesk();
  // The writer that writes again what the database did not take (see above); none by default.
  void SetPointWriter(std::weak_ptr<sek::PointWriter> writer);

  const std::string& GetName() const noexcept { return m_name; }
  // The prefix of the last accepted connection; empty while unconnected.
  std::string GetPrefix() const;
  bool IsConnected() const;

  State GetState() const;
  // Runs f(State&) under the object's lock: several fields change together.
  template <class F>
  void UpdateState(F&& f) {
    std::lock_guard lock(m_mutex);
    f(m_state);
  }
  void SetEnabled(bool enabled);
  void SetActive(bool active);
  void SetStatus(const std::string& status);
  void SetCommandSimulated(bool simulated);
  // The message and the current time as its time.
  void SetMessage(const std::string& message);

  // The point prefix + name + "/" + leaf: got when it exists, else created holding `initial`; an
  // empty handle while unconnected.
  template <class T>
  Point<T> GetCreateDataPoint(const std::string& leaf, const T& initial);

  // A system-clock time as "{:%FT%T}": UTC, date, "T", time with nine fractional digits
  // ("2026-03-05T14:07:09.123456789"); NowText of the current time.
  static std::string TimeText(std::chrono::system_clock::time_point time);
  static std::string NowText();

 protected:
  // The client and prefix of the current connection, taken together.
  struct Connection {
    std::shared_ptr<juv::pesk::PykPesk> client;
    std::string prefix;
  };
  Connection GetConnection() const;
  // Refreshes the object's part of the status sample when the interface held is set up.
  void RefreshStatusSample();
  // Gets or creates every point of the object (GetCreateInto each handle); subclasses with leaves
  // of their own call the base first. Runs while connected, from ConnectToGZO and again from
  // PublishToGZO(true) after a database failure.
  virtual void GetCreatePoints();
  // Writes the subclass's own leaves with the time stamp; answers whether every write went through.
  virtual bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now);
  // The writing of a publication: through the point writer when there is one (see above), else at
  // once. With `base` the five leaves of every object and then the own ones, else the own ones only;
  // points a failing database left unfetched are fetched first. False when a write failed.
  bool WritePublication(juv::pesk::PykPeskTimestamp now, bool base);
  // GetCreateDataPoint, then the handle is kept (under the lock) before the next point is fetched,
  // so that an error part-way leaves the handles fetched before it.
  template <class T>
  void GetCreateInto(Point<T>& handle, const std::string& leaf, const T& initial) {
    auto point = GetCreateDataPoint<T>(leaf, initial);
    std::lock_guard lock(m_mutex);
    handle = std::move(point);
  }
  // Writes through the handle when there is one; false when the database refused the write
  // (counted and logged, see above).
  template <class T>
  bool Write(const Point<T>& point, const T& value, juv::pesk::PykPeskTimestamp timestamp) {
    if (!point) return true;
    try {
      point->WriteValue(value, timestamp, juv::pesk::PykPeskDpQuality::GOOD, false, nullptr);
      return true;
    } catch (const juv::pesk::PykPeskException& e) {
      DatabaseFailed(e);
      return false;
    }
  }
  // Counts and logs an error of the database (see above).
  void DatabaseFailed(const juv::pesk::PykPeskException& e);
  // When a database failure left points unfetched: fetches them again; false when it failed again.
  bool FetchPendingPoints();

  // Guards m_state, the connection, the handles, the writer and the subclasses' own fields and
  // handles.
  mutable std::mutex m_mutex;

 private:
  struct BasePoints {
    Point<std::string> message;
    Point<std::string> message_time;
    Point<bool> enabled;
    Point<bool> active;
    Point<std::string> status;
  };

  // The writes of WritePublication, in the thread that runs them.
  bool WritePoints(juv::pesk::PykPeskTimestamp now, bool base);

  const std::string m_name;
  std::shared_ptr<juv::pesk::PykPesk> m_client;  // empty while unconnected
  std::shared_ptr<PubSubInterface> m_pubSub;     // may stay empty
  std::weak_ptr<sek::PointWriter> m_writer;      // may stay empty
  std::string m_prefix;                          // empty while unconnected
  bool m_pointsPending = false;                  // connected, but the database failed while fetching
  State m_state;
  BasePoints m_points;
  std::atomic<std::uint64_t> m_databaseErrors{0};  // other than a failing database, for the log
};

template <class T>
TelFunction::Point<T> TelFunction::GetCreateDataPoint(const std::string& leaf, const T& initial) {
  const Connection connection = GetConnection();
  if (!connection.client) return {};
  return GetOrCreateDataPoint<T>(*connection.client, network::uri(connection.prefix + m_name + "/" + leaf), initial);
}

}  // namespace vorn::app
