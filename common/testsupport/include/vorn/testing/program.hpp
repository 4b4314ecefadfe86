// Runs one of this build's programs as a child process, its standard output and error going to
// files, with bounded waits on what it prints and on its exit. The child has the test's environment
// with the "NAME=value" entries of `env` laid over it. With an output descriptor (a pipe the test
// reads when it chooses), standard output and error both go into it instead, and Out() reads the
// file "<name>.out" that the test fills from it.
#pragma once

#include "vorn/testing/testSupport.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vorn::testing {

class Program {
 public:
  // prepare, when given, runs in the child before it executes the program (a fault of the test's own:
  // a resource limit, a capability dropped); it may call only what is safe after a fork.
  Program(const std::string& path, const std::vector<std::string>& args, const std::filesystem::path& dir,
          const std::string& name, const std::vector<std::string>& env = {}, std::function<void()> prepare = {},
          int output = -1)
      : m_out(dir / (name + ".out")), m_err(dir / (name + ".err")) {
    // Everything the child needs is prepared before the fork: it only redirects and executes.
    m_words.push_back(path);
    m_words.insert(m_words.end(), args.begin(), args.end());
    for (auto& w : m_words) m_argv.push_back(w.data());
    m_argv.push_back(nullptr);
    m_environment = env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto named = [&](const std::string& added) {
        return added.substr(0, added.find('=')) == text.substr(0, text.find('='));
      };
      if (std::none_of(env.begin(), env.end(), named)) m_environment.push_back(text);
    }
    for (auto& e : m_environment) m_envp.push_back(e.data());
    m_envp.push_back(nullptr);
    const std::string out = m_out.string(), err = m_err.string();
    char* const* argv = m_argv.data();
    char* const* envp = m_envp.data();
    m_child = std::make_unique<ChildProcess>([argv, envp, out, err, prepare, output] {
      if (prepare) prepare();
      const int o = output >= 0 ? output : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = output >= 0 ? output : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv, envp);
      return 127;
    });
  }

  // Waits for the exit: its code, or -1 when it did not end in time (or ended by a signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto code = m_child->Wait(timeout);
    return code ? *code : -1;
  }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&] { return Out().find(text) != std::string::npos; }, timeout);
  }
  void Kill(int signal) { m_child->Kill(signal); }
  int Signal() const { return m_child->Signal(); }
  pid_t Pid() const { return m_child->Pid(); }
  std::string Out() const { return Read(m_out); }
  std::string Err() const { return Read(m_err); }

 private:
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path m_out, m_err;
  std::vector<std::string> m_words;
  std::vector<char*> m_argv;
  std::vector<std::string> m_environment;
  std::vector<char*> m_envp;
  std::unique_ptr<ChildProcess> m_child;
};

}  // namespace vorn::testing
