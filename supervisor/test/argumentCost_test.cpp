// What a request's arguments may cost the supervisor's event loop: 1 MiB of them (the most a request
// carries) adds at most 50 ms to the command without them. In the test's process, on the shipped
// chart after Init, with a simulated switch block as shipped; each request
// from the handler's call to its reply with the loop drained after it. A time past the bound counts
// only where a witness thread ran on time meanwhile (vorn/testing/stallWitness.hpp): a host that
// stalled the witness too is said so, not blamed on the supervisor; a sanitizer's build makes the
// requests without judging their time.
#include "harness.hpp"
#include "supervisorTestSupport.hpp"

#include "sek/events.hpp"
#include "vorn/testing/stallWitness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace vorn_argumentCost_test {
namespace {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::testing::StallWitness;

constexpr std::size_t kArgumentBytes = (std::size_t{1} << 20) - 1024;
constexpr auto kBound = 50ms;
constexpr int kAttempts = 3;
// A sanitizer's build runs the code several times slower: the requests are made and answered the
// same, but their time is the optimised build's to judge.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimesJudged = false;
#else
constexpr bool kTimesJudged = true;
#endif

// Blank-separated words over and over, whole words only, to kArgumentBytes.
std::string KeyList(const std::string& words) {
  std::string list;
  while (list.size() + words.size() <= kArgumentBytes) list += words;
  list.pop_back();
  return list;
}

struct Request {
  std::function<juv::wyv::future<std::string>()> call;
  const char* answer;  // the start of its reply, or of its error
};

// One request's span, from the handler's call to the loop drained after its reply.
struct Span {
  Clock::time_point from;
  Clock::time_point to;
  Clock::duration Length() const { return to - from; }
};

// The fastest of kAttempts requests.
Span Fastest(vornsup_test::InProcessSupervisor& sup, const Request& request) {
  std::optional<Span> fastest;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto t0 = Clock::now();
    auto reply = request.call();
    std::string text;
    if (reply.wait_for(boost::chrono::seconds(30)) != boost::future_status::ready) {
      ADD_FAILURE() << "no reply within 30 s";
      return {t0, Clock::now()};
    }
    try {
      text = reply.get();
    } catch (const std::exception& e) {
      text = e.what();
    }
    sup.Drain();
    const Span span{t0, Clock::now()};
    EXPECT_EQ(text.rfind(request.answer, 0), 0u) << text.substr(0, 200);
    if (!fastest || span.Length() < fastest->Length()) fastest = span;
  }
  return *fastest;
}

TEST(VornsupArgumentCost, AMebibyteOfArgumentsAddsAtMost50MsToTheEventLoop) {
  StallWitness witness;
  vornsup_test::InProcessSupervisor sup(vornsup_test::NoLaunchLines() +
                                            "  ps_endpoint: \"\"\n  switch_blocks:\n"
                                            "    - {ignore: false, block: tt_err_tel, shm_topic: tt_err_tel, sim: true,\n"
                                            "       switches: [{switch: camera, index: 0, default_value: 0}]}\n",
                                        true, VORNSUP_CONFIG_ROOT "/config/vornsup/sm.xml");
  sup.dc.ConfigureSwitches();
  auto init = std::make_shared<EventsStd::Init>();
  auto initReply = init->GetRequest().GetReplyFuture();
  sup.app.GetSMAdapter().PostEvent(init);
  ASSERT_EQ(sup.Reply(std::move(initReply)), "OK");

  auto& cmds = *sup.cmds;
  const auto block = [](std::vector<std::uint32_t> values) {
    auto args = vornif::BlockArgs::Create();
    args->setName("tt_err_tel");
    args->setValues(std::move(values));
    return args;
  };
  const auto oneValue = block({0});
  const auto mebibyteOfValues = block(std::vector<std::uint32_t>(kArgumentBytes / 4, 4294967295u));
  std::string everyKey;
  for (const char* key : {"cfg/req_endpoint", "cfg/log_level", "cfg/localsim", "cfg/pesk_db", "cfg/sm_scxml",
                          "cfg/pesk_async_period", "cfg/vorn_start_params"}) {
    everyKey += std::string(key) + " ";
  }
  const std::string repeatedKey = KeyList("cfg/localsim ");
  const std::string everyKeyList = KeyList(everyKey);
  const std::string longKey(kArgumentBytes, 'k');
  const std::string tooLarge = "reply of more than 1048576 bytes exceeds the bound of 1048576";

  struct Case {
    const char* what;
    Request none;
    Request mebibyte;
  };
  const Request getOneKey{[&] { return cmds.GetConfig("cfg/localsim"); }, "cfg/localsim : 0\n"};
  const Case cases[] = {
      {"GetConfig, one key repeated", getOneKey, {[&] { return cmds.GetConfig(repeatedKey); }, tooLarge.c_str()}},
      {"GetConfig, several keys over and over", getOneKey,
       {[&] { return cmds.GetConfig(everyKeyList); }, tooLarge.c_str()}},
      {"GetConfig, one key of 1 MiB", getOneKey,
       {[&] { return cmds.GetConfig(longKey); }, "Error while retrieving config: key 1 of 1047552 bytes"}},
      {"SetSwitchBlock, 1 MiB of values", {[&] { return cmds.SetSwitchBlock(oneValue); }, "OK"},
       {[&] { return cmds.SetSwitchBlock(mebibyteOfValues); }, "OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Span none = Fastest(sup, c.none);
    const Span mebibyte = Fastest(sup, c.mebibyte);
    const auto added = std::chrono::duration_cast<std::chrono::milliseconds>(mebibyte.Length() - none.Length());
    if (added <= kBound) continue;
    if (!kTimesJudged) {
      // By design, not for a stall of the host: not a note that CI counts.
      std::cout << "not judged in a sanitizer's build: " << c.what << ": 1 MiB of arguments added " << added.count()
                << " ms at best" << std::endl;
      continue;
    }
    // Excused only when the witness was late, within the request's own span, by as much as it went
    // past what the command takes without its arguments and the bound.
    const auto judged = witness.Judge({mebibyte.from, mebibyte.to, mebibyte.Length(), none.Length() + kBound});
    if (judged.hostStalled) {
      vorn::testing::NoteHostStalled(fmt::format("left_out_{}", &c - cases),
                                     fmt::format("left out: {}: 1 MiB of arguments added {} ms at best, not judged: "
                                                 "the host stalled ({})",
                                                 c.what, added.count(), judged.text));
      continue;
    }
    ADD_FAILURE() << "1 MiB of arguments added " << added.count() << " ms at best ("
                  << std::chrono::duration_cast<std::chrono::microseconds>(none.Length()).count()
                  << " us without them): " << judged.text;
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_argumentCost_test
