// The data context's side of the service: the launch description built from configuration (argument
// words, the endpoint from the service's own file, the invalid and the not-runnable cases), its
// stop and rebuild, the launch points, and the service client made from the endpoint.
#include "vornsup/childProcess.hpp"
#include "vornsup/zarnClient.hpp"

#include "configng/configError.hpp"
#include "skolt/logCapture.hpp"
#include "supervisorTestSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn_serviceLaunch_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vornsup_test::DataContextFixture;

// The fixture drives the service's launch through configuration alone. MakeLaunch writes the keys,
// GetVornLaunchProcess turns them into a launch description, and the tests compare that
// description with the points under mon/vorn_start. WaitForPointWriter comes before those points
// are read with Value, so that a read does not run ahead of the write.
class VornsupServiceLaunch : public DataContextFixture {
 protected:
  // The four launch keys (each a YAML scalar written as given) and more lines.
  std::unique_ptr<vorn::app::DataContext> MakeLaunch(const std::string& command, const std::string& params,
                                                    const std::string& script, const std::string& nwcfg,
                                                    const std::string& more = "") {
    // The values go into the YAML unquoted, so a caller brings its own quotes: "\"\"" gives an
    // empty string. `more` is appended as it stands, so its lines need the two-blank indent of the
    // other keys and a closing newline.
    return Make(fmt::format("  vorn_start_command: {}\n  vorn_start_params: {}\n  vorn_start_script: {}\n"
                            "  vorn_start_nwcfg: {}\n{}",
                            command, params, script, nwcfg, more));
  }
  // `cfgBody` holds lines already indented to sit under "cfg:". The counter gives each call a new
  // file name, so one table of cases can hold several service files side by side.
  std::string ServiceFile(const std::string& cfgBody) {
    const auto path = dir.Path() / fmt::format("zarn{}.yaml", ++serviceFiles);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path) << "cfg:\n" << cfgBody;
    return path.string();
  }
  int serviceFiles = 0;
};

// Params and script are split, while nwcfg stays one word whatever blanks it holds. An empty value
// adds no word at all, but a separator at either end, or two in a row, leaves an empty word.
TEST_F(VornsupServiceLaunch, ArgumentWordsAreSplitAtEveryBlankAndTab) {
  struct Case {
    std::string params, script, nwcfg;
    std::vector<std::string> arguments;
  };
  // Two blanks in "a  b" give "a", "", "b", and a lone blank gives two empty words. Quote
  // characters do not group: "two words" in quotes becomes two words, each keeping its quote. The
  // YAML escape \t becomes a tab and splits x from y, whereas a newline stays inside its word.
  const Case cases[] = {
      {"\"\"", "\"\"", "\"\"", {}},
      {"\"a  b\"", "\"\"", "\"\"", {"a", "", "b"}},
      {"\" \"", "\"\"", "\"\"", {"", ""}},
      {"\"-c\"", "\"x\\ty\"", "\"my file.yaml\"", {"-c", "x", "y", "my file.yaml"}},
      {"'\"two words\"'", "\"\"", "\"\"", {"\"two", "words\""}},
      {"\"a\\nb\\\\c\"", "\"\"", "\"\"", {"a\nb\\c"}},
      {"\" lead trail \"", "\"s1 s2\"", "\"cfg.yaml\"", {"", "lead", "trail", "", "s1", "s2", "cfg.yaml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + " | " + c.script + " | " + c.nwcfg);
    // With the endpoint given here, the description does not depend on a service file, so nwcfg
    // can be empty or name a file that does not exist.
    auto dc = MakeLaunch("prog", c.params, c.script, c.nwcfg, "  req_endpoint_zarn: simulated\n");
    const auto launch = dc->GetVornLaunchProcess(false);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->GetCommand(), "prog");
    EXPECT_EQ(launch->GetArguments(), c.arguments);
    EXPECT_TRUE(launch->IsRunnable());
    WaitForPointWriter(*dc);
    EXPECT_EQ(Value("mon/vorn_start/cmd"), launch->GetCommandLine());
    // Building the description publishes its points without starting anything: not running, pid 0
    // and exit code 0.
    EXPECT_EQ(Value("mon/vorn_start/running"), "false");
    EXPECT_EQ(Value("mon/vorn_start/pid"), "0");
    EXPECT_EQ(Value("mon/vorn_start/last_exit_code"), "0");
  }
}

TEST_F(VornsupServiceLaunch, TheEndpointComesFromTheServicesFileOnceAndStays) {
  const std::string file = ServiceFile("  req_endpoint: \"hmq.rr://127.0.0.1:15002/\"\n");
  auto dc = MakeLaunch("prog", "\"-c\"", "\"\"", file);
  EXPECT_FALSE(dc->GetConfig().HasParam("cfg/req_endpoint_zarn"));
  const auto first = dc->GetVornLaunchProcess(false);
  ASSERT_TRUE(first);
  // The endpoint read from the service's file is now held in the context's own configuration under
  // the supervisor's key, which was absent before the call. The rebuild below rests on this.
  EXPECT_EQ(dc->GetConfigParamString("cfg/req_endpoint_zarn"), "hmq.rr://127.0.0.1:15002/");
  EXPECT_EQ(first->GetArguments(), (std::vector<std::string>{"-c", file}));
  EXPECT_EQ(dc->GetVornLaunchProcess(false), first) << "kill false returns the held description";

  std::filesystem::remove(file);
  const auto second = dc->GetVornLaunchProcess(true);
  ASSERT_TRUE(second) << "the endpoint is held now: the file is not read again";
  EXPECT_NE(second, first);
}

TEST_F(VornsupServiceLaunch, TheServicesFileIsFoundUnderCfgpathLikeTheServiceFindsIt) {
  std::filesystem::create_directories(dir.Path() / "config" / "zarn");
  std::ofstream(dir.Path() / "config" / "zarn" / "config.yaml") << "cfg:\n  req_endpoint: \"hmq.rr://127.0.0.1:15003/\"\n";
  // The value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  const std::string oldPath = std::getenv("CFGPATH") ? std::getenv("CFGPATH") : "";
  ::setenv("CFGPATH", dir.Path().c_str(), 1);
  auto dc = MakeLaunch("prog", "\"-c\"", "\"\"", "config/zarn/config.yaml");
  // The relative path has to be looked up while CFGPATH still names the test's directory. A
  // non-fatal EXPECT lets the line after it restore the variable even when the lookup fails.
  EXPECT_TRUE(dc->GetVornLaunchProcess(false));
  ::setenv("CFGPATH", oldPath.c_str(), 1);
  EXPECT_EQ(dc->GetZARNEndpoint(), "hmq.rr://127.0.0.1:15003/");
}

TEST_F(VornsupServiceLaunch, ACommandWithoutAKnownEndpointIsNoDescription) {
  const std::string missing = (dir.Path() / "missing.yaml").string();
  struct Case {
    const char* name;
    std::string nwcfg;
    std::vector<std::string> errors;  // the ERROR lines before the invalid-configuration line
  };
  // Without a service file nothing is loaded, so only the closing invalid-configuration line is
  // expected. A file lacking the key logs two errors before that line, and one with an empty key
  // logs just the second of them.
  const Case cases[] = {
      {"no service file", "", {}},
      {"missing file", missing, {"Loading config file " + missing + ": "}},
      {"no req_endpoint", ServiceFile("  log_level: INFO\n"),
       {"No req_endpoint found in loaded configuration file: ", "req_endpoint not found/empty in loaded configuration file: "}},
      {"empty req_endpoint", ServiceFile("  req_endpoint: \"\"\n"),
       {"req_endpoint not found/empty in loaded configuration file: "}},
      {"req_endpoint a map", ServiceFile("  req_endpoint: {a: 1}\n"), {"Loading config file "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps the errors of earlier cases out of the count.
    vorn::common::LogCapture log;
    auto dc = MakeLaunch("prog", "\"-s  x\"", "\"\"", c.nwcfg.empty() ? "\"\"" : c.nwcfg);
    EXPECT_FALSE(dc->GetVornLaunchProcess(false));
    std::vector<std::string> errors;
    for (const auto& record : log.Records()) {
      if (record.level == log4cplus::ERROR_LOG_LEVEL) errors.push_back(record.message);
    }
    // The extra one is the closing invalid-configuration line. The assertion is fatal because the
    // loop below indexes `errors` by the expected count.
    ASSERT_EQ(errors.size(), c.errors.size() + 1) << log.Dump();
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    for (std::size_t i = 0; i < c.errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    // The message joins the words without separators: "-s  x" splits into "-s", "" and "x", which
    // read "-sx", followed directly by the nwcfg value. The endpoint at the end is empty.
    EXPECT_EQ(errors.back(), "Invalid command configuration for ZARN/GNUR launch: cmd: prog args:  -sx" + c.nwcfg +
                                 " req_endpoint: ");
    EXPECT_FALSE(dc->GetVornLaunchProcess(false)) << "nothing is held: the next call tries again";
  }
}

// The nwcfg file is missing on purpose: an attempt to load it would log an ERROR, as in the
// missing-file case above. Its path is still handed to the service as the last argument.
TEST_F(VornsupServiceLaunch, AnEndpointInTheSupervisorsConfigurationIsTakenWithoutReadingTheServicesFile) {
  vorn::common::LogCapture log;
  auto dc = MakeLaunch("prog", "\"\"", "\"\"", (dir.Path() / "missing.yaml").string(),
                       "  req_endpoint_zarn: \"hmq.rr://127.0.0.1:15004/\"\n");
  const auto launch = dc->GetVornLaunchProcess(false);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->GetArguments().back(), (dir.Path() / "missing.yaml").string());
  EXPECT_EQ(log.CountAtLevel(log4cplus::ERROR_LOG_LEVEL), 0u) << log.Dump();
}

// No endpoint is configured here either, yet the result is a description and not null: the
// endpoint is demanded only when there is a command to run.
TEST_F(VornsupServiceLaunch, AnEmptyCommandIsADescriptionThatLaunchesNothing) {
  vorn::common::LogCapture log;
  auto dc = MakeLaunch("\"\"", "\"a b\"", "\"\"", "\"\"");
  const auto launch = dc->GetVornLaunchProcess(false);
  ASSERT_TRUE(launch);
  EXPECT_FALSE(launch->IsRunnable());
  WaitForPointWriter(*dc);
  // The command line is the command followed by a blank and a word for each argument, so an empty
  // command leaves the leading blank.
  EXPECT_EQ(Value("mon/vorn_start/cmd"), " a b");
  EXPECT_EQ(log.CountAtLevel(log4cplus::ERROR_LOG_LEVEL), 0u) << log.Dump();
}

TEST_F(VornsupServiceLaunch, ConfigurationFaultsAreRaisedNamingTheKey) {
  struct Case {
    std::string lines;
    std::string text;
  };
  const Case cases[] = {
      {"  vorn_start_params: \"\"\n  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n",
       "Member vorn_start_command not defined in node cfg"},
      {"  vorn_start_command: prog\n  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n",
       "Member vorn_start_params not defined in node cfg"},
      {"  vorn_start_command: prog\n  vorn_start_params: \"\"\n  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n"
       "  vorn_stop_timeout_ms: 0\n",
       "cfg/vorn_stop_timeout_ms: 0 is not a positive number of milliseconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Make is called directly because MakeLaunch writes all four launch keys and could not leave
    // one out.
    auto dc = Make(c.lines + "  req_endpoint_zarn: simulated\n");
    // Loading such a configuration succeeds; the fault is raised when the launch description is
    // asked for.
    EXPECT_EQ(vorn::testing::ThrownText<std::exception>([&] { dc->GetVornLaunchProcess(false); }), c.text);
  }
}

TEST_F(VornsupServiceLaunch, AStopDisconnectsTheClientEndsTheChildAndKeepsItsExitCode) {
  const auto report = dir.Path() / "child";
  // The params value splits into two arguments for the child, the report path and the mode "term".
  auto dc = MakeLaunch(VORNSUP_TEST_CHILD, fmt::format("\"{} term\"", report.string()), "\"\"", "\"\"",
                       "  req_endpoint_zarn: simulated\n");
  // Never launched: the client is dropped, nothing is signalled, a new description is built.
  const auto first = dc->GetVornLaunchProcess(false);
  ASSERT_TRUE(dc->ConnectZarnClient());
  const auto rebuilt = dc->GetVornLaunchProcess(true);
  EXPECT_NE(rebuilt, first);
  EXPECT_FALSE(dc->GetZarnClient());

  rebuilt->Launch();
  // This call brings the points up to date with the process; after Launch they are checked only
  // once it has run.
  dc->SetGnurHealthToPesk();
  WaitForPointWriter(*dc);
  EXPECT_EQ(Value("mon/vorn_start/pid"), std::to_string(rebuilt->GetPid()));
  EXPECT_EQ(Value("mon/vorn_start/running"), "true");
  // The report shows that the child has got as far as running its own code before it is killed.
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return std::filesystem::exists(report); }, 10s)) << "no report";

  ::kill(rebuilt->GetPid(), SIGKILL);  // it ends by itself, as far as the supervisor knows
  // Each attempt publishes the health again, since the point turns to "false" only through a call
  // made after the child's end was noticed.
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        dc->SetGnurHealthToPesk();
        WaitForPointWriter(*dc);
        return Value("mon/vorn_start/running") == "false";
      },
      10s));
  // A child ended by a signal is given the code 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(Value("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  const auto third = dc->GetVornLaunchProcess(true);
  // The replaced description stays usable through the test's pointer and shows that its process
  // was let go.
  EXPECT_EQ(rebuilt->GetPid(), 0);
  EXPECT_EQ(third->GetLastExitCode(), 128 + SIGKILL) << "the new description carries the stopped child's code";
  WaitForPointWriter(*dc);
  EXPECT_EQ(Value("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_EQ(Value("mon/vorn_start/pid"), "0");
}

TEST_F(VornsupServiceLaunch, TheServiceClientIsMadeFromTheTrimmedEndpoint) {
  struct Case {
    const char* line;  // the endpoint key, or none
    bool simulated;
    std::string zarnUri;
    std::string stdUri;
  };
  const Case cases[] = {
      {"", true, "SIM_URI/ZarnCmds", "SIM_URI/StdCmds"},
      {"  req_endpoint_zarn: \"\"\n", true, "SIM_URI/ZarnCmds", "SIM_URI/StdCmds"},
      {"  req_endpoint_zarn: \" \\t \"\n", true, "SIM_URI/ZarnCmds", "SIM_URI/StdCmds"},
      {"  req_endpoint_zarn: \" simulated \"\n", true, "SIM_URI/ZarnCmds", "SIM_URI/StdCmds"},
      {"  req_endpoint_zarn: Simulated\n", false, "SimulatedZarnCmds", "SimulatedStdCmds"},
      {"  req_endpoint_zarn: \"nomw://host/x \"\n", false, "nomw://host/xZarnCmds", "nomw://host/xStdCmds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vorn::common::LogCapture log;
    auto dc = Make(c.line);
    EXPECT_EQ(dc->ConnectZarnClient(), c.simulated) << "a real client of an unknown middleware cannot connect";
    // A failed connection still leaves its client in place, so its addresses can be checked in the
    // failing cases too.
    const auto client = dc->GetZarnClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->IsSim(), c.simulated);
    EXPECT_EQ(client->GetZarnCmdsUri(), c.zarnUri);
    EXPECT_EQ(client->GetStdCmdsUri(), c.stdUri);
    EXPECT_EQ(dc->IsZarnClientConnected(), c.simulated);
    // The warning is expected once for each simulated case, the one that names "simulated"
    // outright included. It is counted before the second connection below.
    EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "DataContext::ConnectZarnClient: no ZARN end point configured"),
              c.simulated ? 1u : 0u);
    EXPECT_TRUE(dc->ConnectZarnClient() == c.simulated);
    EXPECT_NE(dc->GetZarnClient(), client) << "a second connection replaces the client";
    EXPECT_TRUE(dc->DisconnectZarnClient());
    EXPECT_FALSE(dc->GetZarnClient());
    EXPECT_FALSE(dc->IsZarnClientConnected());
    EXPECT_TRUE(dc->DisconnectZarnClient()) << "without a client";
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_serviceLaunch_test
