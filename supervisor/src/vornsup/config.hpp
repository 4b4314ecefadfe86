// The supervisor's configuration: the framework's configuration (typed parameters by slash key
// below the node "cfg") with the supervisor's fourteen defaults registered at construction, in
// this order:
//
//   cfg/version            the build's version
//   cfg/modname            "vornsup"
//   cfg/procname           "vornsup"
//   cfg/filename           "config/vornsup/config.yaml"
//   cfg/log_level          "INFO"
//   cfg/log_properties     "config/vornsup/log.properties"
//   cfg/sm_scxml           "config/vornsup/sm.xml"
//   cfg/sm_scxml_append    ""
//   cfg/req_endpoint       "hmq.rr://127.0.0.1:14001/vornsup/"
//   cfg/pesk_uri_prefix    "pyk.pesk:///juv/cs/vorn/"
//   cfg/pesk_conn_timeout  2 (seconds)
//   cfg/pesk_async_period  1000 (milliseconds)
//   cfg/trs_health_enabled false
//   cfg/ps_endpoint        "dds.ps:///"
//
// Its --help names CYCLONEDDS_URI (publish/subscribe) beside the framework's environment.
//
// The framework's start loads "cfg/filename" over them: a key in the file replaces its default.
// Every other key comes from the file: "cfg/localsim" (required at start-up), the service's
// endpoint and launch keys, "cfg/vorn_stop_timeout_ms", "cfg/pesk_db", the shared-memory switches
// ("cfg/shmifenabled_<name>"), the switch blocks and the tasks.
//
// These are the supervisor's keys (sek::Config::DeclareKeys): a configuration with another key
// (the service's "publish_period_ms" or library sections, a misspelt key), without "cfg/localsim",
// with a value of the wrong kind, a "cfg/vorn_stop_timeout_ms" that is not positive, or a
// "cfg/pesk_uri_prefix" ending in the service's folder "zarn" (CheckPointPrefix: the supervisor's
// points never lie among the service's) is refused whole, at the start and by a reload. A reload
// takes the "shmifenabled_" keys (read at each Enable); every other key waits for a restart.
//
// ConfigureSwitches and ConfigureTasks turn the sequences "cfg/switch_blocks" and "cfg/tasks" into
// control objects, added to the caller's map under the block or task name:
//
//   cfg/switch_blocks: - ignore: false         required; true skips the entry
//                        block: name           required; 1 to nameLimit characters, else skipped
//                        shm_topic: base       required unless skipped
//                        sim: false            required unless skipped
//                        default_value: 0      optional (0)
//                        switches:             optional sequence; each switch:
//                          - switch: name        required
//                            index: 0            required, 0 to 4
//                            default_value: 0    required
//   cfg/tasks:         - ignore: false         required
//                        task: name            required; 1 to nameLimit characters, else skipped
//                        params: text          required unless skipped
//
// A block becomes VornSelectorComponent "switch_blocks/<block>" (enabled, value and default value
// from "default_value"), a task VornControlComponent "tasks/<task>". A name already in the map
// keeps its first object. A missing list is a warning; a missing or ill-typed required value
// throws the configuration library's error naming the key (objects added before stay); a switch
// whose index or default value cannot be read, or whose index is above 4, is left out with the
// ERROR line "Error parsing index for switch '<switch>' in block '<block>': <reason>".
//
// Threads: as sek::Config (every operation from any thread).
#pragma once

#include "sek/config.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace vorn::app {

class VornSelectorComponent;
class VornControlComponent;

using SwitchBlockMap = std::map<std::string, std::shared_ptr<VornSelectorComponent>>;
using TaskMap = std::map<std::string, std::shared_ptr<VornControlComponent>>;

class Config : public sek::Config {
 public:
  // The longest block or task name accepted.
  static constexpr std::size_t kNameLimit = 255;

  Config();
  ~Config() override;

  void ConfigureSwitches(SwitchBlockMap& blocks, std::size_t nameLimit);
  void ConfigureTasks(TaskMap& tasks, std::size_t nameLimit);

  // std::invalid_argument naming "cfg/pesk_uri_prefix" when the prefix ends in the service's folder.
  static void CheckPointPrefix(const std::string& prefix);
};

}  // namespace vorn::app
