// The online-database points of one telemetry object, described by a table: one row per leaf, in
// the order the points are connected and written, with the function that takes the leaf's value
// from a record. The value's type is the point's type (bool, int32, uint32, float, text, or a vector
// of floats).
//
//   constexpr TelemLeaf<WavefrontMetric> kLeaves[] = {
//       {"centering_err_x", [](const WavefrontMetric& r) -> PointValue { return r.centering_err_x; }}, ...};
//   TelemPoints<WavefrontMetric> points(kLeaves);
//   points.Connect(client, prefix + name + "/");      // every point got, or created from a zero record
//   points.Write(record, timestamp, quality, onError); // every point, in table order
//
// Connect holds all the points or none: a point that does not come back (or an error part-way)
// leaves the set unconnected. Errors of the database pass to the caller; when the database failed
// (PykPeskUnavailable), the client and base are kept and the set is pending: Write fetches the
// points again first. Write tries every point and hands each database error to onError.
//
// Threads: Connect before the object is shared; Write from any thread afterwards (the set's own
// mutex orders a fetch again against the writes).
#pragma once

#include "pesk/pykPesk.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorn::app {

using PointValue = std::variant<bool, std::int32_t, std::uint32_t, float, std::string, std::vector<float>>;

template <class Record>
struct TelemLeaf {
  const char* leaf;
  PointValue (*value)(const Record&);
};

// The point at the URI: got when it exists, else created holding `initial`.
template <class T>
std::shared_ptr<juv::pesk::PykPeskDataPoint<T>> GetOrCreateDataPoint(juv::pesk::PykPesk& client, const network::uri& uri,
                                                                    const T& initial) {
  if (client.DataPointExists(uri)) return client.GetDataPoint<T>(uri);
  return client.CreateDataPointByValue<T>(uri, initial);
}

namespace detail {

template <class T>
using PointOf = std::shared_ptr<juv::pesk::PykPeskDataPoint<T>>;
using AnyPoint = std::variant<PointOf<bool>, PointOf<std::int32_t>, PointOf<std::uint32_t>, PointOf<float>,
                              PointOf<std::string>, PointOf<std::vector<float>>>;

// The point of the value's type at the URI, got or created holding the value.
AnyPoint GetOrCreatePoint(juv::pesk::PykPesk& client, const std::string& uri, const PointValue& initial);
bool IsEmpty(const AnyPoint& point) noexcept;
// Writes the value through the point (both of one type).
void WritePoint(const AnyPoint& point, const PointValue& value, juv::pesk::PykPeskTimestamp timestamp,
                juv::pesk::PykPeskDpQuality quality);

}  // namespace detail

template <class Record>
class TelemPoints {
 public:
  explicit TelemPoints(std::span<const TelemLeaf<Record>> leaves) : m_leaves(leaves) {}

  // Gets or creates every point below base (prefix + object name + "/"); answers the leaves whose
  // point did not come back (then none is held).
  std::vector<std::string> Connect(std::shared_ptr<juv::pesk::PykPesk> client, const std::string& base) {
    std::lock_guard lock(m_mutex);
    m_points.clear();
    m_client = std::move(client);
    m_base = base;
    m_pending = false;
    return FetchLocked();
  }
  bool IsConnected() const {
    std::lock_guard lock(m_mutex);
    return !m_points.empty();
  }
  // Connected to a client whose database failed before the points were had.
  bool IsPending() const {
    std::lock_guard lock(m_mutex);
    return m_pending;
  }
  // Writes every point from the record, after fetching them again when pending; false when a
  // point was not written (each error of the database given to onError) or none is held.
  template <class OnError>
  bool Write(const Record& record, juv::pesk::PykPeskTimestamp timestamp, juv::pesk::PykPeskDpQuality quality,
             OnError&& onError) {
    std::lock_guard lock(m_mutex);
    if (m_points.empty() && m_pending) {
      try {
        FetchLocked();
      } catch (const juv::pesk::PykPeskException& e) {
        onError(e);
        return false;
      }
    }
    if (m_points.empty()) return false;
    bool written = true;
    for (std::size_t i = 0; i < m_points.size(); ++i) {
      try {
        detail::WritePoint(m_points[i], m_leaves[i].value(record), timestamp, quality);
      } catch (const juv::pesk::PykPeskException& e) {
        onError(e);
        written = false;
      }
    }
    return written;
  }
  std::span<const TelemLeaf<Record>> Leaves() const noexcept { return m_leaves; }

 private:
  std::vector<std::string> FetchLocked() {
    std::vector<detail::AnyPoint> points;
    std::vector<std::string> missing;
    const Record zero{};
    try {
      for (const auto& leaf : m_leaves) {
        points.push_back(detail::GetOrCreatePoint(*m_client, m_base + leaf.leaf, leaf.value(zero)));
        if (detail::IsEmpty(points.back())) missing.emplace_back(leaf.leaf);
      }
    } catch (const juv::pesk::PykPeskUnavailable&) {
      m_pending = true;
      throw;
    }
    m_pending = false;
    if (missing.empty()) m_points = std::move(points);
    return missing;
  }

  std::span<const TelemLeaf<Record>> m_leaves;
  mutable std::mutex m_mutex;                      // guards the members below
  std::vector<detail::AnyPoint> m_points;          // one per leaf, or none
  std::shared_ptr<juv::pesk::PykPesk> m_client;    // empty until Connect
  std::string m_base;
  bool m_pending = false;                          // the database failed in the last fetch
};

}  // namespace vorn::app
