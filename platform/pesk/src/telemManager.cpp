#include "telem/telemManager.hpp"

#include "backend.hpp"

#include "skolt/logger.hpp"

namespace pyk::telem {

namespace {

struct Encoded {
  std::string type;
  std::string text;
};

Encoded Encode(const TsValue& value) {
  return std::visit(
      [](const auto& v) -> Encoded {
        using T = std::decay_t<decltype(v)>;
        return {juv::pesk::PykPeskType<T>::kName, juv::pesk::PykPeskType<T>::ToText(v)};
      },
      value);
}

template <class T>
bool DecodeAs(const std::string& text, TsValue& out) {
  T v{};
  if (!juv::pesk::PykPeskType<T>::FromText(text, v)) return false;
  out = std::move(v);
  return true;
}

bool Decode(const std::string& type, const std::string& text, TsValue& out) {
  if (type == "bool") return DecodeAs<bool>(text, out);
  if (type == "int64") return DecodeAs<std::int64_t>(text, out);
  if (type == "double") return DecodeAs<double>(text, out);
  if (type == "string") return DecodeAs<std::string>(text, out);
  return false;
}

std::string DescriptionText(const TsDescription& d) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &d.id},           {"path", &d.path},     {"system", &d.system},
      {"subsystem", &d.subsystem}, {"component", &d.component}, {"device", &d.device},
      {"property", &d.property},   {"name", &d.name},   {"unit", &d.unit}};
  std::string text;
  for (const auto& [key, value] : fields) {
    if (value->empty()) continue;
    if (!text.empty()) text += "; ";
    text += std::string(key) + "=" + *value;
  }
  return text;
}

}  // namespace

TelemSeries::TelemSeries(std::shared_ptr<juv::pesk::PykPesk> database, std::string source, TsDescription description)
    : m_database(std::move(database)), m_source(std::move(source)), m_description(std::move(description)) {}

bool TelemSeries::Send(const TsPoint& point) {
  juv::pesk::detail::SeriesRecord record;
  record.timestamp = point.timestamp != 0 ? point.timestamp : juv::pesk::PykPeskUtil::Now();
  const Encoded encoded = Encode(point.value);
  record.type = encoded.type;
  record.value = encoded.text;
  try {
    m_database->GetConnection()->Use(juv::pesk::detail::Connection::Access::Write, [&](juv::pesk::detail::Backend& b) {
      b.AppendSeriesPoint(m_source, m_description.name, record);
    });
    ++m_sent;
    return true;
  } catch (const std::exception& e) {
    const auto failures = ++m_failed;
    if (juv::pesk::detail::IsLogCount(failures)) {
      VORN_LOG_WARN("Telemetry point of series '{}/{}' not stored ({} so far): {}", m_source, m_description.name,
                    failures, e.what());
    }
    return false;
  }
}

std::vector<TsPoint> TelemSeries::Read(std::size_t limit) const {
  const auto records = m_database->GetConnection()->Use(
      juv::pesk::detail::Connection::Access::Read,
      [&](juv::pesk::detail::Backend& b) { return b.ReadSeries(m_source, m_description.name, limit); });
  std::vector<TsPoint> points;
  points.reserve(records.size());
  for (const auto& r : records) {
    TsPoint p;
    p.timestamp = r.timestamp;
    if (!Decode(r.type, r.value, p.value)) {
      throw juv::pesk::PykPeskException("telemetry series '" + m_source + "/" + m_description.name +
                                        "': stored value '" + r.value + "' is not a valid " + r.type);
    }
    points.push_back(std::move(p));
  }
  return points;
}

TelemSource::TelemSource(std::shared_ptr<juv::pesk::PykPesk> database, std::string name)
    : m_database(std::move(database)), m_name(std::move(name)) {}

std::shared_ptr<TelemSeries> TelemSource::DeclareSeries(const TsDescription& description) {
  if (description.name.empty()) {
    throw TelemException("Telemetry source '" + m_name + "': a series needs a name (the eighth description text)");
  }
  try {
    m_database->GetConnection()->Use(juv::pesk::detail::Connection::Access::Write, [&](juv::pesk::detail::Backend& b) {
      b.DeclareSeries(m_name, description.name, DescriptionText(description));
    });
  } catch (const std::exception& e) {
    VORN_LOG_WARN("Telemetry series '{}/{}' declared without its description in the database: {}", m_name,
                  description.name, e.what());
  }
  auto series = std::make_shared<TelemSeries>(m_database, m_name, description);
  std::lock_guard lock(m_mutex);
  m_series[description.name] = series;
  return series;
}

std::shared_ptr<TelemSeries> TelemSource::GetSeries(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  auto it = m_series.find(name);
  if (it == m_series.end()) throw TelemException("Telemetry source '" + m_name + "' has no series '" + name + "'");
  return it->second;
}

TelemManager& TelemManager::GetInstance() {
  static TelemManager manager;
  return manager;
}

std::shared_ptr<TelemSource> TelemManager::GetSource(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  auto it = m_sources.find(name);
  if (it == m_sources.end()) throw TelemException("No telemetry source named '" + name + "'");
  return it->second;
}

std::shared_ptr<TelemSource> TelemManager::CreateSource(const std::string& name) {
  if (name.empty()) throw TelemException("A telemetry source needs a name");
  std::lock_guard lock(m_mutex);
  if (auto it = m_sources.find(name); it != m_sources.end()) return it->second;
  if (!m_database) m_database = std::make_shared<juv::pesk::PykPesk>(m_address, m_timeout);
  auto source = std::make_shared<TelemSource>(m_database, name);
  m_sources[name] = source;
  return source;
}

void TelemManager::SetDatabase(const std::string& address, std::chrono::milliseconds timeout) {
  auto database = std::make_shared<juv::pesk::PykPesk>(address, timeout);
  std::lock_guard lock(m_mutex);
  m_address = address;
  m_timeout = timeout;
  m_database = std::move(database);
}

void TelemManager::Reset() {
  std::lock_guard lock(m_mutex);
  m_sources.clear();
}

}  // namespace pyk::telem
