// The application framework's error type and its assertion.
//
// Exception carries the file, line and function where it was raised and a stack of messages (the
// first is the what() text; callers may add context as it travels up).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sek {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                     const char* function = __builtin_FUNCTION())
      : std::runtime_error(message), m_file(file), m_line(line), m_function(function), m_messages{message} {}

  const std::string& File() const noexcept { return m_file; }
  int Line() const noexcept { return m_line; }
  const std::string& Function() const noexcept { return m_function; }
  const std::vector<std::string>& Messages() const noexcept { return m_messages; }
  void AddMessage(std::string message) { m_messages.push_back(std::move(message)); }

 private:
  std::string m_file;
  int m_line;
  std::string m_function;
  std::vector<std::string> m_messages;
};

// A condition the framework relies on: when it does not hold, "Assertion failed: <text>" is
// logged at ERROR on the framework's logger and thrown as Exception.
void Assert(bool condition, const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
            const char* function = __builtin_FUNCTION());

}  // namespace sek
