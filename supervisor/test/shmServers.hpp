// Stand-ins of the command servers outside the system that the supervisor is the client of: switch
// servers (one single-slot topic pair <base>_cmd / <base>_reply each) and the telescope-interface
// server ("telif_cmd" / "telif_reply", message queues), all in one child process under the test's
// shared-memory prefix. They speak the records of shmif/commandRecords.hpp.
//
// A switch server keeps its block's five values: a write stores the command's values (at most
// five) and reports them, a read reports what it holds; "other" reports 1 + each stored value
// instead, "other at the last" 1 + the stored value at the last position (4) only, "silent" never
// answers. The telescope-interface server answers each command with the
// status set by the test, or not at all when silent. Every command received is copied into a log
// that the test reads: the state lives in an anonymous shared mapping made before the fork, and a
// server writes a command into the log before it answers, so a reply the client has seen means the
// command is in the log.
//
// Threads: the test's thread sets modes and reads the log; the child serves until Stop (or 120 s).
#pragma once

#include "shmif/commandRecords.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/testing/testSupport.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornsup_test {

enum class ServerMode : std::uint32_t { kAnswer = 0, kReportOther = 1, kSilent = 2, kReportOtherAtTheLast = 3 };

class ShmServers {
 public:
  static constexpr std::size_t kMaxSwitches = 4;
  static constexpr std::size_t kLogSize = 64;

  // Serves the switch bases (at most four, each a switch pair of the registry) and, with telif,
  // the telescope-interface topics, under the prefix. Returns once every endpoint is attached.
  ShmServers(const std::string& prefix, const std::vector<std::string>& switchBases, bool telif) {
    if (switchBases.size() > kMaxSwitches) throw std::invalid_argument("too many switch servers");
    void* p = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    m_state = new (p) State();
    m_bases = switchBases;
    m_child = std::make_unique<vorn::testing::ChildProcess>([this, prefix, telif] { return Serve(prefix, telif); });
    if (!vorn::testing::WaitFor([this] { return m_state->ready.load() != 0; }, std::chrono::seconds(10))) {
      throw std::runtime_error("the command servers did not attach within 10 s");
    }
  }
  ~ShmServers() {
    Stop();
    m_state->~State();
    munmap(m_state, sizeof(State));
  }
  ShmServers(const ShmServers&) = delete;
  ShmServers& operator=(const ShmServers&) = delete;

  // Ends the child (at once; bounded by 10 s, then killed).
  void Stop() {
    if (!m_child) return;
    m_state->stop.store(1);
    m_child->Wait(std::chrono::seconds(10));
    m_child.reset();
  }

  void SetSwitchMode(std::size_t server, ServerMode mode) { m_state->switches[server].mode.store(static_cast<std::uint32_t>(mode)); }
  void SetTelIfMode(ServerMode mode) { m_state->telifMode.store(static_cast<std::uint32_t>(mode)); }
  void SetTelIfStatus(std::uint32_t status) { m_state->telifStatus.store(status); }

  std::vector<vorn::common::shmif::ArrayUInt32Command> SwitchCommands(std::size_t server) const {
    const auto& s = m_state->switches[server];
    const auto n = std::min<std::size_t>(s.commands.load(), kLogSize);
    return {s.log, s.log + n};
  }
  std::vector<vorn::common::shmif::TelescopeDataInterfaceCommand> TelIfCommands() const {
    const auto n = std::min<std::size_t>(m_state->telifCommands.load(), kLogSize);
    return {m_state->telifLog, m_state->telifLog + n};
  }

 private:
  struct SwitchState {
    std::atomic<std::uint32_t> mode{0};
    std::atomic<std::uint32_t> commands{0};
    vorn::common::shmif::ArrayUInt32Command log[kLogSize];
  };
  struct State {
    std::atomic<std::uint32_t> ready{0};
    std::atomic<std::uint32_t> stop{0};
    SwitchState switches[kMaxSwitches];
    std::atomic<std::uint32_t> telifMode{0};
    std::atomic<std::uint32_t> telifStatus{0};
    std::atomic<std::uint32_t> telifCommands{0};
    vorn::common::shmif::TelescopeDataInterfaceCommand telifLog[kLogSize];
  };

  int Serve(const std::string& prefix, bool telif) {
    using namespace vorn::common::shmif;
    using namespace std::chrono;
    ShmIf::Setup(prefix);
    ShmIf registry;
    struct Switch {
      std::unique_ptr<ShmReaderRT> commands;
      std::unique_ptr<ShmWriterRT> replies;
      std::uint32_t values[ArrayUInt32Command::kMaxValues] = {};
    };
    std::vector<Switch> switches(m_bases.size());
    for (std::size_t i = 0; i < m_bases.size(); ++i) {
      switches[i].commands = std::make_unique<ShmReaderRT>(registry, m_bases[i] + "_cmd");
      switches[i].replies = std::make_unique<ShmWriterRT>(registry, m_bases[i] + "_reply");
    }
    std::unique_ptr<ShmReaderBoost> telifCommands;
    std::unique_ptr<ShmWriterBoost> telifReplies;
    if (telif) {
      telifCommands = std::make_unique<ShmReaderBoost>(registry, "telif_cmd");
      telifReplies = std::make_unique<ShmWriterBoost>(registry, "telif_reply");
    }
    m_state->ready.store(1);
    // One endpoint alone waits in its receive; several take turns with short waits.
    const auto wait = (switches.size() + (telif ? 1 : 0)) > 1 ? microseconds(500) : milliseconds(20);
    const auto end = steady_clock::now() + seconds(120);
    while (m_state->stop.load() == 0 && steady_clock::now() < end) {
      for (std::size_t i = 0; i < switches.size(); ++i) {
        auto& sw = switches[i];
        auto& shared = m_state->switches[i];
        ArrayUInt32Command command{};
        if (!sw.commands->TimedReceive(&command, wait)) continue;
        const auto n = shared.commands.load();
        if (n < kLogSize) shared.log[n] = command;
        shared.commands.store(n + 1);
        const auto mode = static_cast<ServerMode>(shared.mode.load());
        if (command.read == 0) {
          for (std::uint32_t k = 0; k < std::min<std::uint32_t>(command.num_values, 5); ++k) sw.values[k] = command.values[k];
        }
        if (mode == ServerMode::kSilent) continue;
        ArrayUInt32Reply reply{};
        reply.num_values = ArrayUInt32Command::kMaxValues;
        for (std::size_t k = 0; k < ArrayUInt32Command::kMaxValues; ++k) {
          const bool other = mode == ServerMode::kReportOther ||
                             (mode == ServerMode::kReportOtherAtTheLast && k + 1 == ArrayUInt32Command::kMaxValues);
          reply.values[k] = sw.values[k] + (other ? 1 : 0);
        }
        sw.replies->TimedSend(&reply, seconds(1));
      }
      if (telif) {
        TelescopeDataInterfaceCommand command{};
        if (!telifCommands->TimedReceive(&command, wait)) continue;
        const auto n = m_state->telifCommands.load();
        if (n < kLogSize) m_state->telifLog[n] = command;
        m_state->telifCommands.store(n + 1);
        if (static_cast<ServerMode>(m_state->telifMode.load()) == ServerMode::kSilent) continue;
        SimpleReply reply{};
        reply.status = m_state->telifStatus.load();
        telifReplies->TrySend(&reply);
      }
    }
    return 0;
  }

  State* m_state = nullptr;
  std::vector<std::string> m_bases;
  std::unique_ptr<vorn::testing::ChildProcess> m_child;
};

}  // namespace vornsup_test
