/*
 * Exercises the registry that turns resampler definitions from YAML into resampler objects shared
 * between units. Load puts a configuration into the process-wide instance. A unit's node then
 * names a definition, which is built on the first request and kept under sample type, definition
 * id and instance number for later requests. Because that instance outlives a test, every test
 * that queries it calls Load first. Failures are checked by exception type or text, by captured
 * log lines, and by looking for entries left behind.
 */
#include "zarnlib/resamplerManager.hpp"

#include "zarnlib/msOutputSample.hpp"
#include "zarnlib/pfsData.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorn_resamplerManager_test {
namespace {

using namespace vorn::zarn;
using namespace std::chrono_literals;
namespace sp = vorn::signal_processing;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::defs::CentroidError;
using CentroidAccessor = sp::NoDataAccessor<CentroidError>;
using PfsIn = vorn::defs::SampleData<PfsInputData>;
using PfsOut = vorn::defs::SampleData<PfsOutputData>;

namespace {

// Loads the registry from a configuration whose "cfg" holds the given YAML lines.
void Load(const std::string& cfgBody, const std::string& key = "resamplers") {
  sek::Config config("zarn", "ERROR");
  // The body is pasted below "cfg:", so its lines must be indented by at least two spaces to nest
  // there: "  resamplers: []" becomes the child "resamplers" of "cfg".
  config.CreateDefaultConfig("cfg:\n" + cfgBody);
  // This replaces the previous set-up, resamplers included. The config object dies when Load
  // returns, yet tests read definitions afterwards, so the registry has to hold them itself.
  ResamplerManager::CreateInstance(config, key);
}

// A unit's configuration node.
juv::configng::PykConfigInstanceNode Unit(const std::string& yaml) {
  // The text follows "unit: " on one line, so maps and lists need flow style: "{a: b}" gives a map
  // node, a bare word a scalar node.
  return juv::configng::PykConfigDocument::FromText("unit: " + yaml + "\n").Instances()["unit"];
}

// Requests a resampler as a unit would, without waiting support (the last argument). Exceptions
// from the lookup or the build pass through to the test.
std::shared_ptr<sp::Resampler<CentroidError>> Centroids(const std::string& unitYaml, int instance) {
  return ResamplerManager::GetInstance().GetOrRegisterResampler<CentroidError, CentroidAccessor>(
      Unit(unitYaml), "cent_err_resampler", instance, false);
}

// Must name the same type, id and instance as the matching Centroids call. With a different key,
// the checks that expect nullptr would pass without proving anything.
ResamplerId CentroidKey(const std::string& id, int instance) {
  return {std::type_index(typeid(CentroidError)), id, instance};
}

template <class T, class P>
bool Is(const std::shared_ptr<P>& p) {
  // A null pointer casts to null, so an empty p gives false just as a wrong type does.
  return dynamic_cast<T*>(p.get()) != nullptr;
}

using CentroidIdentity = sp::IdentityResampler<CentroidError, CentroidAccessor>;

// "up" has a single component and raises the rate fourfold (250 to 1000), while "chain" has two
// and is therefore built as a container. The leading spaces fit the nesting Load needs.
const char* kTwoDefinitions =
    "  resamplers:\n"
    "    - id: up\n"
    "      definition:\n"
    "        - {type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000}\n"
    "    - id: chain\n"
    "      definition:\n"
    "        - {type: identity, name: identity}\n"
    "        - {type: downsampler, name: decimation, input_sample_rate: 1000, outut_sample_rate: 250}\n";

}  // namespace

TEST(ResamplerManager, DefinitionsAreReadFromTheConfiguration) {
  struct Case {
    const char* name;
    std::string cfgBody;
    const char* defaultKind;  // what "default_resampler" builds: "identity" or "upsampler"
    // Ids that must be both logged as found and stored; the ids in unknown must make the lookup
    // throw.
    std::vector<std::string> known;
    std::vector<std::string> unknown;
    // True when the key is missing or holds something other than a sequence. An empty sequence
    // still counts as a configuration, so that row expects no message.
    bool logsNoConfiguration;
  };
  // In the last row the first entry builds the same kind as the built-in default, so only an
  // upsampler shows that the second entry replaced both.
  const Case cases[] = {
      {"no key", "  other: 1\n", "identity", {}, {"up"}, true},
      {"a map under the key", "  resamplers:\n    id: up\n", "identity", {}, {"up"}, true},
      {"an empty sequence", "  resamplers: []\n", "identity", {}, {"up"}, false},
      {"two definitions", kTwoDefinitions, "identity", {"up", "chain"}, {"down"}, false},
      {"malformed entries are skipped, later ones kept",
       "  resamplers:\n"
       "    - just-a-scalar\n"
       "    - {id: no-definition}\n"
       "    - {definition: [{type: identity, name: identity}]}\n"
       "    - {id: kept, definition: [{type: identity, name: identity}]}\n",
       "identity",
       {"kept"},
       {"no-definition"},
       false},
      {"the later of two entries with one id wins, the built-in one included",
       "  resamplers:\n"
       "    - {id: default_resampler, definition: [{type: identity, name: identity}]}\n"
       "    - {id: default_resampler, definition: [{type: upsampler, name: lerp, input_sample_rate: 1, "
       "outut_sample_rate: 2}]}\n",
       "upsampler",
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before Load, because the messages checked below are logged while
    // the configuration is read.
    vorn::common::LogCapture log;
    Load(c.cfgBody);
    EXPECT_EQ(log.Contains(kDebugLevel, "ResamplerManager: found no resampler configuration"), c.logsNoConfiguration)
        << log.Dump();
    for (const auto& id : c.known) {
      EXPECT_TRUE(log.Contains(kDebugLevel, "ResamplerManager: found resampler configuration: " + id)) << id;
      EXPECT_NO_THROW((void)ResamplerManager::GetInstance().GetConfigurationOrThrow(id)) << id;
    }
    for (const auto& id : c.unknown) {
      try {
        (void)ResamplerManager::GetInstance().GetConfigurationOrThrow(id);
        // ADD_FAILURE records the failure and carries on, so the remaining ids and rows are still
        // checked.
        ADD_FAILURE() << id << " is stored";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ResamplerManager: configuration not found: id: " + id);
      }
    }
    // A unit without its own key gets the default definition.
    auto r = Centroids("{}", 0);
    ASSERT_NE(r, nullptr);
    // Wrapping in std::string compares the characters; comparing two char pointers would compare
    // addresses.
    if (std::string(c.defaultKind) == "identity") {
      // Stops the test on a wrong type, since the reference cast on the next line would throw
      // std::bad_cast.
      ASSERT_TRUE(Is<CentroidIdentity>(r));
      EXPECT_EQ(dynamic_cast<CentroidIdentity&>(*r).GetStopInterval(), 0ns);
    } else {
      // The extra parentheses keep the macro from splitting its argument at the comma between the
      // template arguments.
      EXPECT_TRUE((Is<sp::LerpUpsampler<CentroidError, CentroidAccessor>>(r)));
    }
  }
}

TEST(ResamplerManager, UnknownDefinitionFailsAndIsLogged) {
  Load(kTwoDefinitions);
  // Created after Load, so the count below covers only what the failed request logs.
  vorn::common::LogCapture log;
  try {
    (void)Centroids("{cent_err_resampler: missing}", 2);
    FAIL() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ResamplerManager: configuration not found: id: missing");
  }
  EXPECT_EQ(log.Count(kErrorLevel, "ResamplerManager: configuration not found: id: missing"), 1u);
  // The lookup uses the same instance number, 2, as the request, and shows that the failure left
  // no entry behind.
  EXPECT_EQ(ResamplerManager::GetInstance().GetResampler(CentroidKey("missing", 2)), nullptr);
}

// Loading accepts a definition without checking that it is a list; the form is only judged when a
// resampler is built from it.
TEST(ResamplerManager, ASingleMapDefinitionIsStoredButFailsWhenFirstAskedFor) {
  Load("  resamplers:\n    - {id: flat, definition: {type: identity, name: identity}}\n");
  EXPECT_NO_THROW((void)ResamplerManager::GetInstance().GetConfigurationOrThrow("flat"));
  try {
    (void)Centroids("{cent_err_resampler: flat}", 0);
    FAIL() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CreateResampler could not recognize configuration");
  }
  EXPECT_EQ(ResamplerManager::GetInstance().GetResampler(CentroidKey("flat", 0)), nullptr)
      << "nothing is registered after a failed build";
}

// Unlike the malformed entries that are skipped, a list as id throws out of Load. Entries are
// stored in order, so the one before it is already in place. No other test here defines "first",
// so finding it cannot be a leftover.
TEST(ResamplerManager, IdThatIsNotTextFailsAndKeepsEarlierDefinitions) {
  try {
    Load("  resamplers:\n"
         "    - {id: first, definition: [{type: identity, name: identity}]}\n"
         "    - {id: [a, b], definition: [{type: identity, name: identity}]}\n");
    FAIL() << "loaded";
  } catch (const juv::configng::PykConfigValueError&) {
  }
  EXPECT_NO_THROW((void)ResamplerManager::GetInstance().GetConfigurationOrThrow("first"));
}

TEST(ResamplerManager, KeySelectsTheDefinition) {
  struct Case {
    const char* unit;
    const char* id;
  };
  // Only a map that has the key can select a definition. The list row contains the key's text but
  // is no map, so it falls back to the default instead of throwing.
  const Case cases[] = {
      {"{cent_err_resampler: up}", "up"},
      {"{cent_err_resampler: ''}", "default_resampler"},
      {"{other: up}", "default_resampler"},
      {"[cent_err_resampler, up]", "default_resampler"},
      {"cent_err_resampler", "default_resampler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(ResamplerManager::SelectConfigurationId(Unit(c.unit), "cent_err_resampler"), c.id);
  }
}

// Producer and consumer of one camera share one resampler; another instance, another definition or
// another sample type gets its own.
TEST(ResamplerManager, SharingByTypeDefinitionAndInstance) {
  Load(kTwoDefinitions);
  auto producer = Centroids("{cent_err_resampler: up}", 4);
  auto consumer = Centroids("{cent_err_resampler: up}", 4);
  ASSERT_NE(producer, nullptr);
  EXPECT_EQ(producer, consumer);
  EXPECT_TRUE((Is<sp::LerpUpsampler<CentroidError, CentroidAccessor>>(producer)));
  EXPECT_NE(Centroids("{cent_err_resampler: up}", 5), producer);
  auto chain = Centroids("{cent_err_resampler: chain}", 4);
  EXPECT_NE(chain, producer);
  EXPECT_TRUE(Is<sp::ResamplerContainer<CentroidError>>(chain));
  // Same definition and instance as producer, so only the sample type in the key separates the
  // two.
  auto pfs = ResamplerManager::GetInstance().GetOrRegisterResampler<PfsIn, sp::NoDataAccessor<PfsIn>>(
      Unit("{cent_err_resampler: up}"), "cent_err_resampler", 4, false);
  // The two pointers have unrelated types, so both go through void* to be compared by address.
  EXPECT_NE(static_cast<void*>(pfs.get()), static_cast<void*>(producer.get()));

  // What the producer adds, the consumer takes.
  CentroidError e;
  e.timestamp = hirlo::Hirlo::time_point(1'000'000'000ns);
  e.sample_id = 3;
  e.slope = {2.0, 0.5, -0.5};
  producer->AddSample(e);
  ASSERT_TRUE(consumer->HasSamples());
  // After a single sample there is nothing to extrapolate from, so the upsampler's first output
  // carries the input's slope unchanged. The assertion above guards the dereference of the
  // optional.
  EXPECT_EQ(consumer->GetSample()->slope, e.slope);
}

TEST(ResamplerManager, ThirdHolderIsWarnedAndServed) {
  Load(kTwoDefinitions);
  vorn::common::LogCapture log;
  const std::string warning = "ResamplerManager: resampler use count > 2 for configuration id: up, instance id: 1";
  // The returned pointers must stay in named variables: a discarded one would lower the use count,
  // and the third request would no longer exceed two.
  auto camera = Centroids("{cent_err_resampler: up}", 1);
  auto simulation = Centroids("{cent_err_resampler: up}", 1);
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << "two holders are expected";
  auto fieldStabilization = Centroids("{cent_err_resampler: up}", 1);
  EXPECT_EQ(fieldStabilization, camera);
  EXPECT_EQ(log.Count(kWarnLevel, warning), 1u) << log.Dump();
}

TEST(ResamplerManager, LookupRegistrationAndReset) {
  Load(kTwoDefinitions);
  auto& registry = ResamplerManager::GetInstance();
  const ResamplerId key = CentroidKey("up", 0);
  vorn::common::LogCapture log;
  try {
    (void)registry.GetResamplerOrThrow(key);
    FAIL() << "found in an empty registry";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ResamplerManager: resampler not found: configuration id: up, instance id: 0");
  }
  EXPECT_EQ(log.Count(kErrorLevel, "ResamplerManager: resampler not found"), 1u);

  // Held as base pointers, the type the registry stores. Registration does not compare the object
  // with the definition: an identity resampler is accepted under "up", which defines an upsampler.
  std::shared_ptr<sp::ResamplerBase> first = std::make_shared<CentroidIdentity>(0ns);
  std::shared_ptr<sp::ResamplerBase> second = std::make_shared<CentroidIdentity>(0ns);
  EXPECT_EQ(registry.RegisterResampler(key, first), first);
  EXPECT_EQ(registry.GetResamplerOrThrow(key), first);
  EXPECT_EQ(registry.RegisterResampler(key, second), second) << "replaces silently";
  EXPECT_EQ(registry.GetResampler(key), second);
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u);

  registry.Reset();
  EXPECT_TRUE(log.Contains(vorn::common::kInfoLevel, "ResamplerManager::Reset()"));
  EXPECT_EQ(registry.GetResampler(key), nullptr);
  EXPECT_NO_THROW((void)registry.GetConfigurationOrThrow("up")) << "Reset keeps the definitions";
}

TEST(ResamplerManager, ANewSetUpStartsWithoutResamplers) {
  Load(kTwoDefinitions);
  auto before = Centroids("{cent_err_resampler: up}", 0);
  Load(kTwoDefinitions);
  // Has to come before the next Centroids call, which would register a new resampler under this
  // key.
  EXPECT_EQ(ResamplerManager::GetInstance().GetResampler(CentroidKey("up", 0)), nullptr);
  auto after = Centroids("{cent_err_resampler: up}", 0);
  // before still owns the old object, so the new one cannot reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(after, before) << "units built after a new set-up get new resamplers";
  // A unit built before keeps using its own.
  CentroidError e;
  before->AddSample(e);
  EXPECT_TRUE(before->HasSamples());
}

TEST(ResamplerManager, WaitableOnRequest) {
  Load(kTwoDefinitions);
  // Called directly because Centroids passes false for waitable.
  auto r = ResamplerManager::GetInstance().GetOrRegisterResampler<CentroidError, CentroidAccessor>(
      Unit("{cent_err_resampler: chain}"), "cent_err_resampler", 7, true);
  EXPECT_NE(dynamic_cast<sp::WaitableResampler*>(r.get()), nullptr);
}

// The library's own sample types through the registry and the factory: every kind each type accepts.
TEST(ResamplerManager, EveryKindForEverySampleType) {
  // Read as next x = a x + b u and y = c x + d u, "low-pass" settles at its input (x = 0.5 x + 0.5
  // u gives x = u), "delay" shifts its input through two states, and the filter in
  // "up-then-filter" passes its input through. Only building is tested here, not the output.
  Load("  resamplers:\n"
       "    - {id: up, definition: [{type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000}]}\n"
       "    - {id: down, definition: [{type: downsampler, name: decimation, input_sample_rate: 2, "
       "outut_sample_rate: 1}]}\n"
       "    - {id: same, definition: [{type: identity, name: identity, timeout_us: 100}]}\n"
       "    - id: low-pass\n"
       "      definition:\n"
       "        - {type: filter, name: statespace, order: 1, a: [[0.5]], b: [[0.5]], c: [[1]], d: [[0]]}\n"
       "    - id: delay\n"
       "      definition:\n"
       "        - {type: filter, name: statespace, order: 2, a: [[0, 0], [1, 0]], b: [[1], [0]], c: [[0, 1]], "
       "d: [[0]]}\n"
       "    - id: up-then-filter\n"
       "      definition:\n"
       "        - {type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000}\n"
       "        - {type: filter, name: statespace, order: 1, a: [[0]], b: [[0]], c: [[0]], d: [[1]]}\n");
  auto& registry = ResamplerManager::GetInstance();
  // The tag's value is unused; its pair type carries the sample type and accessor into the generic
  // lambda.
  const auto get = [&](auto tag, const char* id, bool waitable) {
    using T = typename decltype(tag)::first_type;
    using A = typename decltype(tag)::second_type;
    // The registry key does not include the waitable flag, so the two variants need different
    // instance numbers. With the same number, the second request would get the resampler built by
    // the first.
    return registry.GetOrRegisterResampler<T, A>(Unit(std::string("{resampler: ") + id + "}"), "resampler",
                                                 waitable ? 1 : 0, waitable);
  };
  using MsTag = std::pair<MsOutputSample, sp::DefaultDataAccessor<MsOutputSample, float>>;
  using CeTag = std::pair<CentroidError, CentroidAccessor>;
  using PiTag = std::pair<PfsIn, sp::NoDataAccessor<PfsIn>>;
  using PoTag = std::pair<PfsOut, sp::NoDataAccessor<PfsOut>>;
  // "default_resampler" is absent from the configuration above, so this also covers the built-in
  // definition.
  for (const char* id : {"up", "down", "same", "default_resampler"}) {
    for (bool waitable : {false, true}) {
      SCOPED_TRACE(std::string(id) + (waitable ? " waitable" : ""));
      const auto ms = get(MsTag{}, id, waitable);
      const auto ce = get(CeTag{}, id, waitable);
      const auto pi = get(PiTag{}, id, waitable);
      const auto po = get(PoTag{}, id, waitable);
      ASSERT_TRUE(ms && ce && pi && po);
      EXPECT_EQ(dynamic_cast<sp::WaitableResampler*>(ms.get()) != nullptr, waitable);
      EXPECT_EQ(dynamic_cast<sp::WaitableResampler*>(po.get()) != nullptr, waitable);
    }
  }
  // Only the MS samples have channels to filter.
  for (const char* id : {"low-pass", "delay", "up-then-filter"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(get(MsTag{}, id, false), nullptr);
    // Expects the factory to throw for a type whose accessor exposes no channels. In
    // "up-then-filter" the upsampler alone would be accepted, but the refused filter fails the
    // whole chain.
    const auto refused = [&](auto tag) {
      try {
        (void)get(tag, id, false);
        ADD_FAILURE() << "built";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CreateResamplerComponent could not create filter: statespace");
      }
    };
    refused(CeTag{});
    refused(PiTag{});
    refused(PoTag{});
  }
}

// The MS sample's two floats are the channels: extrapolated in record order by the upsampler.
TEST(ResamplerManager, MsOutputSamplesAreExtrapolatedChannelByChannel) {
  Load("  resamplers:\n"
       "    - {id: up, definition: [{type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000}]}\n");
  auto r = ResamplerManager::GetInstance().GetOrRegisterResampler<MsOutputSample,
                                                                  sp::DefaultDataAccessor<MsOutputSample, float>>(
      Unit("{resampler: up}"), "resampler", 0, false);
  const hirlo::Hirlo::time_point t0(1'000'000'000ns);
  r->AddSample(MsOutputSample{t0, 1, {1.0f, 2.0f}});
  // Each input yields 1000 / 250 = 4 outputs. Taking those of the first input here leaves only the
  // second input's outputs for the checks below.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(r->GetSample().has_value());
  r->AddSample(MsOutputSample{t0 + 4ms, 2, {2.0f, 4.0f}});
  // Outputs start at the newest sample and continue its slope: altitude rises by (2 - 1) / 4 =
  // 0.25 per output, azimuth by (4 - 2) / 4 = 0.5.
  const float altitude[] = {2.0f, 2.25f, 2.5f, 2.75f};
  const float azimuth[] = {4.0f, 4.5f, 5.0f, 5.5f};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(r->HasSamples());
    const auto out = r->GetSample();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->timestamp, t0 + 4ms + k * 1ms);
    // Ids number the outputs, not the inputs: the first input accounts for four, so the second,
    // though its own id is 2, gives 5 to 8.
    EXPECT_EQ(out->sample_id, static_cast<std::uint32_t>(5 + k));
    EXPECT_FLOAT_EQ(out->value[0], altitude[k]);
    EXPECT_FLOAT_EQ(out->value[1], azimuth[k]);
  }
  // The four outputs are used up, and extrapolation does not run on without a new input.
  EXPECT_FALSE(r->HasSamples());
}

}  // namespace
}  // namespace vorn_resamplerManager_test
