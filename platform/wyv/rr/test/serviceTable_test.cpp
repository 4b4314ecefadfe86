// The service table's judgement of a request's wait: from the span within which it reached this
// host, against the time its caller waits. Known to be past: refused, saying its caller no longer
// waits; possibly past (the span crosses the caller's wait): refused, saying its caller may no
// longer wait, never that it does not; within the wait however it is dated: taken on (here, to a
// table without services, which answers that the service is unknown).
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/serviceTable.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::ServiceTable;
using Clock = std::chrono::steady_clock;

TEST(ServiceTable, ARequestIsJudgedFromTheSpanItReachedThisHostInAndItsRefusalSaysWhatIsKnown) {
  struct Case {
    const char* what;
    Clock::duration earliestAgo;  // the span it came in, before the dispatch
    Clock::duration latestAgo;
    std::uint32_t timeout;
    const char* refusal;  // a pattern of the refusal ((\d+) for each ms figure); nullptr: taken on
  };
  const Case cases[] = {
      {"dated exactly, within the wait", 100ms, 100ms, 5000, nullptr},
      {"dated exactly, past the wait", 6000ms, 6000ms, 5000,
       R"(Cmds\.Keep not carried out: its turn came (\d+) ms after it reached this host, past the 5000 ms its caller )"
       R"(waits for the reply \(its caller no longer waits for the reply\))"},
      {"a span within the wait", 3000ms, 100ms, 5000, nullptr},
      {"a span across the wait (a server stopped while its client sent on)", 6200ms, 300ms, 5000,
       R"(Cmds\.Keep not carried out: its turn came (\d+) to (\d+) ms after it reached this host, and its caller )"
       R"(waits 5000 ms for the reply \(its bytes waited unread with later ones, so when it came is not known more )"
       R"(closely: its caller may no longer wait for the reply\))"},
      {"a span wholly past the wait", 7000ms, 6000ms, 5000,
       R"(Cmds\.Keep not carried out: its turn came (\d+) to (\d+) ms after it reached this host, past the 5000 ms )"
       R"(its caller waits for the reply \(its caller no longer waits for the reply\))"},
  };
  const ServiceTable table("hmq.rr://127.0.0.1:1/app/");
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = juv::wyv::rr::envelope::EncodeRequest(++id, "/app/Cmds", "Keep",
                                                                        nlohmann::json::array(), std::nullopt, c.timeout);
    const auto now = Clock::now();
    const auto outcome = table.Dispatch(request, ServiceTable::Arrival{now - c.earliestAgo, now - c.latestAgo});
    EXPECT_EQ(outcome.id, id);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(outcome.expired) << outcome.refusal;
      EXPECT_TRUE(outcome.badRequest) << "taken on: the table has no service to call";
      continue;
    }
    ASSERT_TRUE(outcome.expired);
    EXPECT_FALSE(outcome.badRequest);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.refusal, m, std::regex(c.refusal))) << outcome.refusal;
    // The figures are the span's ends as the dispatch measured them (a test host may take a while).
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const auto near = [&](const std::string& shown, Clock::duration ago) {
      const auto v = std::stoll(shown);
      return v >= ms(ago) && v <= ms(ago) + 2000;
    };
    if (m.size() == 2) {
      EXPECT_TRUE(near(m[1], c.latestAgo)) << outcome.refusal;
    } else {
      EXPECT_TRUE(near(m[1], c.latestAgo)) << outcome.refusal;
      EXPECT_TRUE(near(m[2], c.earliestAgo)) << outcome.refusal;
    }
    const auto reply = juv::wyv::rr::envelope::DecodeReply(*outcome.reply);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.errorKind, "expired");
    EXPECT_EQ(reply.errorMessage, outcome.refusal);
  }
}

}  // namespace
