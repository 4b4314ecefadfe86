/*
 * Checks the way from a URI to a binding: the scheme up to its first dot gives a name, the loader
 * registered under that name makes the binding, and the factory hands it out until it is
 * unregistered. The loaders here are lambdas, so no real middleware takes part. The factory is a
 * single shared instance, and the tests register their loaders under different names.
 */
#include "wyv/wyv.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/thrownText.hpp"

namespace vorn_wyv_test {
namespace {

namespace {

using juv::wyv::Properties;

class TestBinding : public juv::wyv::Wyv {
 public:
  using Wyv::Wyv;
};

TEST(Wyv, BindingNamesComeFromTheSchemeUpToTheFirstDot) {
  struct Case { const char* uri; const char* name; };
  const Case cases[] = {{"hmq.rr://127.0.0.1:14002/", "hmq"}, {"dds.ps:///VORN_STATUS", "dds"}, {"x://h", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(juv::wyv::BindingNameOfUri(c.uri), c.name);
  }
  EXPECT_THROW(juv::wyv::BindingNameOfUri("no-scheme"), juv::wyv::WyvException);
  EXPECT_THROW(juv::wyv::BindingNameOfUri("://h"), juv::wyv::WyvException);
}

TEST(Wyv, LoadedBindingsServeTheirUrisWithMergedProperties) {
  int loads = 0;
  juv::wyv::RegisterBindingLoader("tst", [&](const Properties& p) {
    ++loads;
    auto b = std::make_shared<TestBinding>("tst");
    b->setDefaultProperties(p);
    return b;
  });
  auto& factory = juv::wyv::PykFactory::getInstance();
  // Registering a loader makes no binding yet: the lambda first runs in the load below, which
  // brings loads to 1.
  EXPECT_EQ(factory.getWyv("tst.rr://h:1/"), nullptr);

  auto binding = juv::wyv::loadWyvForUri("tst.rr://h:1/", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(juv::wyv::loadWyvForUri("tst.rr://other:2/", {}), binding);  // loaded once
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(factory.getWyv("tst"), binding);
  // The caller's value wins over the default: b goes from 2 to 3, a stays and c is added.
  EXPECT_EQ(binding->mergedProperties({{"b", "3"}, {"c", "4"}}), (Properties{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

  factory.unregisterWyv("tst");
  EXPECT_EQ(factory.getWyv("tst.rr://h:1/"), nullptr);
  EXPECT_THROW(factory.getWyvOrThrow("tst.rr://h:1/"), juv::wyv::WyvException);
}

TEST(Wyv, UnknownOrFailingBindingsThrowTheMiddlewareException) {
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([] { juv::wyv::loadWyv("nope", {}); }),
            "No middleware binding named 'nope' is available");
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to the loader's shared_ptr result.
  juv::wyv::RegisterBindingLoader("bad", [](const Properties&) -> std::shared_ptr<juv::wyv::Wyv> {
    throw std::runtime_error("no participant");
  });
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([] { juv::wyv::loadWyv("bad", {}); }),
            "Loading middleware binding 'bad' failed: no participant");
}

}  // namespace

}  // namespace
}  // namespace vorn_wyv_test
