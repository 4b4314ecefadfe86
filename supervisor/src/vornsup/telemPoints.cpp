/*
 * Bridges values whose type is known only at run time to the typed points of the database client,
 * by visiting the variants.
 */
#include "vornsup/telemPoints.hpp"

namespace vorn::app::detail {

AnyPoint GetOrCreatePoint(juv::pesk::PykPesk& client, const std::string& uri, const PointValue& initial) {
  const network::uri address(uri);
  // The alternative held by the initial value, not its content, selects the point's type.
  return std::visit([&](const auto& value) -> AnyPoint { return GetOrCreateDataPoint(client, address, value); },
                    initial);
}

bool IsEmpty(const AnyPoint& point) noexcept {
  return std::visit([](const auto& p) { return p == nullptr; }, point);
}

void WritePoint(const AnyPoint& point, const PointValue& value, juv::pesk::PykPeskTimestamp timestamp,
                juv::pesk::PykPeskDpQuality quality) {
  std::visit(
      [&](const auto& p, const auto& v) {
        using Value = std::decay_t<decltype(v)>;
        // The visit is compiled for every pairing of point and value types; a pair that does not
        // match writes nothing and raises no error.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, PointOf<Value>>) {
          p->WriteValue(v, timestamp, quality, false, nullptr);
        }
      },
      point, value);
}

}  // namespace vorn::app::detail
