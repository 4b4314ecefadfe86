// Telemetry time series: named sources, each with declared series, each series a sequence of
// time-stamped points whose value is a bool, an int64, a double or a text.
//
// Points are kept in the online database (pesk, the same database as the data points: PykPesk's
// address), the newest 10000 of each series; docs/online-database.md says how to read them with
// sqlite3 or redis-cli. TelemSeries::Read gives them back to programs and tests.
//
// Threads: the manager, its sources and series may be used from any thread.
// Errors: GetSource of an unknown name and a series without a name throw TelemException. A point
// that cannot be stored is not thrown at the sender: Send logs it at WARN (the 1st, 10th, 100th ...
// failure), counts it and returns false, so that telemetry never stops the code that sends it.
#pragma once

#include "pesk/pykPesk.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace pyk::telem {

class TelemException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TsValue = std::variant<bool, std::int64_t, double, std::string>;

// One point: its time (nanoseconds since 1970-01-01 UTC; 0 means the time of sending) and value.
struct TsPoint {
  std::int64_t timestamp = 0;
  TsValue value;
};

// The nine description texts of a series; `name` is the series' name within its source.
struct TsDescription {
  std::string id;
  std::string path;
  std::string system;
  std::string subsystem;
  std::string component;
  std::string device;
  std::string property;
  std::string name;
  std::string unit;
};

class TelemSeries {
 public:
  TelemSeries(std::shared_ptr<juv::pesk::PykPesk> database, std::string source, TsDescription description);

  const TsDescription& GetDescription() const noexcept { return m_description; }
  const std::string& GetName() const noexcept { return m_description.name; }

  // Stores the point; false (logged, counted) when the database refuses it.
  bool Send(const TsPoint& point);
  // The newest `limit` points, oldest first; throws juv::pesk::PykPeskException when the database
  // cannot be read.
  std::vector<TsPoint> Read(std::size_t limit = 100) const;

  std::uint64_t PointsSent() const noexcept { return m_sent.load(); }
  std::uint64_t PointsFailed() const noexcept { return m_failed.load(); }

 private:
  std::shared_ptr<juv::pesk::PykPesk> m_database;
  std::string m_source;
  TsDescription m_description;
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<std::uint64_t> m_failed{0};
};

class TelemSource {
 public:
  TelemSource(std::shared_ptr<juv::pesk::PykPesk> database, std::string name);

  const std::string& GetName() const noexcept { return m_name; }

  // Declares (or declares again, with the new description) the series named by description.name
  // and returns it; the description is stored with the series. TelemException when the name is
  // empty. A database that cannot be reached is logged at WARN; the series is declared all the same.
  std::shared_ptr<TelemSeries> DeclareSeries(const TsDescription& description);
  // A declared series; TelemException when none has the name.
  std::shared_ptr<TelemSeries> GetSeries(const std::string& name) const;

 private:
  std::shared_ptr<juv::pesk::PykPesk> m_database;
  const std::string m_name;
  mutable std::mutex m_mutex;  // guards m_series
  std::map<std::string, std::shared_ptr<TelemSeries>> m_series;
};

class TelemManager {
 public:
  static TelemManager& GetInstance();

  // The source of that name; TelemException when none was created.
  std::shared_ptr<TelemSource> GetSource(const std::string& name) const;
  // Creates the source (or returns the one of that name). TelemException when the name is empty.
  std::shared_ptr<TelemSource> CreateSource(const std::string& name);

  // The database of sources created from now on: the address (empty: PykPesk's default) and the
  // time-out of its operations.
  void SetDatabase(const std::string& address, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Forgets every source (for tests).
  void Reset();

 private:
  TelemManager() = default;
  mutable std::mutex m_mutex;  // guards the members below
  std::string m_address;
  std::chrono::milliseconds m_timeout{1000};
  std::shared_ptr<juv::pesk::PykPesk> m_database;  // made with the first source
  std::map<std::string, std::shared_ptr<TelemSource>> m_sources;
};

}  // namespace pyk::telem
