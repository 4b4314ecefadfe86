// An event of the state-machine engine: an identifier that transitions match exactly.
//
// Programs derive their own events (the application framework wraps its events in one subclass);
// actions find out what triggered them by testing the dynamic type of the context's last event.
// Events are immutable once made and are shared between the queues and the context by
// shared pointers, so they may be made in one thread and handled in another.
#pragma once

#include <memory>
#include <string>

namespace drelm {

class Event {
 public:
  explicit Event(std::string id) : m_id(std::move(id)) {}
  virtual ~Event();
  Event(const Event&) = default;
  Event& operator=(const Event&) = delete;

  const std::string& getId() const noexcept { return m_id; }

 private:
  const std::string m_id;
};

using EventPtr = std::shared_ptr<const Event>;

}  // namespace drelm
