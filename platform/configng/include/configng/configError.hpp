// Errors of the configuration documents. Every error carries the file, line and function where it
// was raised and a stack of messages (the first is the what() text; callers may add context).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace juv::configng {

class PykConfigError : public std::runtime_error {
 public:
  explicit PykConfigError(const std::string& message, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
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

// The node is not of the kind the operation needs (not a map, not a sequence, ...).
class PykConfigTypeError : public PykConfigError {
 public:
  using PykConfigError::PykConfigError;
};
// A key or an index that the node does not have.
class PykConfigNotFoundError : public PykConfigError {
 public:
  using PykConfigError::PykConfigError;
};
// A scalar that does not convert to the requested type, or a non-scalar read as a value.
class PykConfigValueError : public PykConfigError {
 public:
  using PykConfigError::PykConfigError;
};
// Iteration over a scalar or an undefined node.
class PykConfigIterationError : public PykConfigError {
 public:
  using PykConfigError::PykConfigError;
};

}  // namespace juv::configng
