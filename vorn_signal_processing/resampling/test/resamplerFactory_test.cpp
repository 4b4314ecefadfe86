/*
 * Builds resamplers from short YAML texts through factory::CreateResampler and checks what comes
 * back. Def turns a text into a configuration node, BuildTwo or BuildOpaque hands it to the
 * factory, and As casts the result to see which concrete type was made. Some tests cover stages,
 * chains and waitable forms that build, the others definitions that must throw. Errors raised by
 * the factory come with one log record, while those of the configuration library must leave no
 * ERROR record.
 */
#include "vorn/signal_processing/resamplerFactory.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_resamplerFactory_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;
namespace factory = vorn::signal_processing::factory;

namespace {

// The node "def" of a document "cfg: {def: <yaml>}"; the document stays alive through the node.
juv::configng::PykConfigInstanceNode Def(const std::string& yaml) {
  // The text lands on one line after "def: ", so it must be YAML flow style or a plain scalar;
  // multi-line block text would lose its indentation. The wrapping also fixes the node path, which
  // is why expected errors name cfg/def/0 for the first list element.
  return juv::configng::PykConfigDocument::FromText("cfg:\n  def: " + yaml + "\n").Instances()["cfg"]["def"];
}

std::unique_ptr<Resampler<TwoChannel>> BuildTwo(const std::string& yaml, bool waitable = false) {
  return factory::CreateResampler<TwoChannel, TwoChannelAccessor>(Def(yaml), waitable);
}
std::unique_ptr<Resampler<OpaqueSample>> BuildOpaque(const std::string& yaml, bool waitable = false) {
  return factory::CreateResampler<OpaqueSample, OpaqueAccessor>(Def(yaml), waitable);
}

// Null means the object has another dynamic type. The unique_ptr keeps ownership, so the result is
// valid only while it lives.
template <class T, class P>
T* As(const std::unique_ptr<P>& p) {
  return dynamic_cast<T*>(p.get());
}

}  // namespace

TEST(ResamplerFactory, BuildsEachKindFromOneComponent) {
  using Up = LerpUpsampler<TwoChannel, TwoChannelAccessor>;
  using Down = SampleIdDecimatingDownsampler<TwoChannel, TwoChannelAccessor>;
  using Id = IdentityResampler<TwoChannel, TwoChannelAccessor>;

  // The upsampler's ratio is output over input, 1000 / 250 = 4; the downsampler's below is input
  // over output, again 4.
  auto up = BuildTwo("[{type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000, timeout_us: 7}]");
  ASSERT_NE(As<Up>(up), nullptr) << "one component is the component itself, not a chain of one";
  EXPECT_EQ(As<Up>(up)->GetRatio(), 4u);
  EXPECT_EQ(As<Up>(up)->GetStopInterval(), 7us);

  auto down = BuildTwo("[{type: downsampler, name: decimation, input_sample_rate: 1000, outut_sample_rate: 250}]");
  ASSERT_NE(As<Down>(down), nullptr);
  EXPECT_EQ(As<Down>(down)->GetRatio(), 4u);
  EXPECT_EQ(As<Down>(down)->GetStopInterval(), 0ns) << "timeout_us absent: never stale";

  struct IdentityCase {
    const char* yaml;
    std::chrono::nanoseconds stop;
  };
  // Identity does not read the rates: the last entry gives x for one, which is no number, and
  // still builds.
  const IdentityCase identities[] = {
      {"[{type: identity, name: identity}]", 0ns},
      {"[{type: identity, name: identity, timeout_us: 2500}]", 2500us},
      {"[{type: identity, name: identity, timeout_us: 3, input_sample_rate: x, outut_sample_rate: 9}]", 3us},
  };
  for (const auto& c : identities) {
    SCOPED_TRACE(c.yaml);
    auto id = BuildTwo(c.yaml);
    ASSERT_NE(As<Id>(id), nullptr);
    EXPECT_EQ(As<Id>(id)->GetStopInterval(), c.stop);
  }
}

TEST(ResamplerFactory, FiltersOfOrderOneAndTwo) {
  using F1 = StateSpaceFilter<TwoChannel, TwoChannelAccessor, 1, 1, 1>;
  using F2 = StateSpaceFilter<TwoChannel, TwoChannelAccessor, 2, 1, 1>;
  // With the flag set and a first input of 2 the state starts at 2, so the output is c * x + d * u
  // = 1 * 2 + 0 * 2 = 2.
  auto f1 = BuildTwo("[{type: filter, name: statespace, order: 1, a: [[0.5]], b: [[0.5]], c: [[1]], d: [[0]], "
                     "initialize_state: true}]");
  ASSERT_NE(As<F1>(f1), nullptr);
  f1->AddSample(MakeTwo(0ms, 1, 2, 0));
  EXPECT_FLOAT_EQ(f1->GetSample()->value[0], 2.0f) << "seeded with its first input";

  // Here the state starts at 0, and with d = 0 the first input cannot reach its own output: 1 * 0
  // + 0 * 2 = 0.
  auto f1Zero = BuildTwo("[{type: filter, name: statespace, order: 1, a: [[0.5]], b: [[0.5]], c: [[1]], d: [[0]]}]");
  f1Zero->AddSample(MakeTwo(0ms, 1, 2, 0));
  EXPECT_FLOAT_EQ(f1Zero->GetSample()->value[0], 0.0f) << "initialize_state absent is false";

  // A given row by row: the two-sample delay.
  auto f2 = BuildTwo("[{type: filter, name: statespace, order: 2, a: [[0, 0], [1, 0]], b: [[1], [0]], "
                     "c: [[0, 1]], d: [[0]], initialize_state: true}]");
  // The matrices give x1' = u, x2' = x1 and y = x2, so an input appears two steps later. The flag
  // is set but has no effect at order 2.
  ASSERT_NE(As<F2>(f2), nullptr);
  std::vector<float> outs;
  // Timestamp and id stay the same throughout: the filter takes one step per AddSample, whatever
  // the time between records.
  for (float u : {1.0f, 2.0f, 3.0f}) {
    f2->AddSample(MakeTwo(0ms, 1, u, 0));
    outs.push_back(f2->GetSample()->value[0]);
  }
  EXPECT_EQ(outs, (std::vector<float>{0, 0, 1}));
}

TEST(ResamplerFactory, TwoOrMoreComponentsMakeAChainInOrder) {
  // Doubling and halving cancel out, so each input yields one output at its own timestamp. Order
  // matters: a decimator placed first would hold back the second input, as its id repeats and only
  // one input has been counted since the last pass, and got would be 0. The inputs all carry id
  // 77, so the ids 1, 2, 3 must come from the chain.
  auto chain = BuildTwo(
      "[{type: upsampler, name: lerp, input_sample_rate: 100, outut_sample_rate: 200},"
      " {type: downsampler, name: decimation, input_sample_rate: 200, outut_sample_rate: 100}]");
  auto* container = As<ResamplerContainer<TwoChannel>>(chain);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->GetStageCount(), 2u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    chain->AddSample(MakeTwo(i * 10ms, 77, static_cast<float>(i), 0));
    int got = 0;
    // Drain completely before the next input, so that got counts the outputs of this input alone.
    while (chain->HasSamples()) {
      const auto out = chain->GetSample();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->sample_id, i + 1);
      EXPECT_EQ(out->timestamp, At(i * 10ms));
      ++got;
    }
    EXPECT_EQ(got, 1);
  }
}

TEST(ResamplerFactory, WaitableVariants) {
  auto stage = BuildTwo("[{type: identity, name: identity}]", true);
  using WaitableIdentity = WaitableResamplerImplementation<IdentityResampler<TwoChannel, TwoChannelAccessor>>;
  EXPECT_NE(As<WaitableIdentity>(stage), nullptr);
  auto filter =
      BuildTwo("[{type: filter, name: statespace, order: 2, a: [[0, 0], [1, 0]], b: [[1], [0]], c: [[0, 1]], d: [[0]]}]",
               true);
  // WaitableResampler is not tied to a record type, so this casts across from one base class to
  // another. It checks that the flag interface is present, not which filter is inside.
  EXPECT_NE(As<WaitableResampler>(filter), nullptr);
  // For a chain the wrapper goes around the whole container, which gives the caller one
  // synchronizer to wait on instead of one per stage.
  auto chain = BuildOpaque("[{type: identity, name: identity}, {type: identity, name: identity}]", true);
  auto* waitableChain = As<WaitableResamplerImplementation<ResamplerContainer<OpaqueSample>>>(chain);
  ASSERT_NE(waitableChain, nullptr);
  EXPECT_NE(dynamic_cast<vorn::common::CVSynchronizer*>(waitableChain->GetSynchronizer().get()), nullptr);
  chain->AddSample(MakeOpaque(0ms, 3, 1));
  EXPECT_TRUE(waitableChain->IsDataReady());
  auto plain = BuildOpaque("[{type: identity, name: identity}]", false);
  EXPECT_EQ(As<WaitableResampler>(plain), nullptr);
}

// The factory's own faults: exact text, logged once at ERROR with the factory's source location.
TEST(ResamplerFactory, OwnFaultsAreLoggedAndThrown) {
  struct Case {
    const char* yaml;
    bool opaque;  // build for a record without channels
    const char* text;
  };
  // A definition must be a non-empty list of maps, then the type must be known, then the name
  // within that type. Matching is case-sensitive, as Identity and LERP show. An unknown name is
  // reported before missing rates: linear comes without any. Matrix shapes are checked by rows and
  // columns, not by the number of values: for order 2, b as [[1, 0]] holds two values but is
  // refused, because two rows of one are needed.
  const Case cases[] = {
      {"{type: identity, name: identity}", false, "CreateResampler could not recognize configuration"},
      {"[]", false, "CreateResampler could not recognize configuration"},
      {"identity", false, "CreateResampler could not recognize configuration"},
      {"[identity]", false, "CreateResamplerComponent node is not a map"},
      {"[[{type: identity, name: identity}]]", false, "CreateResamplerComponent node is not a map"},
      {"[{type: resampler, name: identity}]", false, "CreateResamplerComponent could not create resampler: identity"},
      {"[{type: Identity, name: identity}]", false, "CreateResamplerComponent could not create Identity: identity"},
      {"[{type: filter, name: statespace, order: 1, a: [[1]], b: [[1]], c: [[1]], d: [[1]]}]", true,
       "CreateResamplerComponent could not create filter: statespace"},
      {"[{type: upsampler, name: linear}]", false, "CreateUpsampler could not create linear"},
      {"[{type: upsampler, name: LERP, input_sample_rate: 1, outut_sample_rate: 2}]", false,
       "CreateUpsampler could not create LERP"},
      {"[{type: downsampler, name: decimate}]", false, "CreateDownsampler could not create decimate"},
      {"[{type: identity, name: pass}]", false, "CreateIdentityResampler could not create pass"},
      {"[{type: filter, name: kalman}]", false, "CreateFilter could not create kalman"},
      {"[{type: filter, name: statespace, order: 3, a: [[1]], b: [[1]], c: [[1]], d: [[1]]}]", false,
       "CreateFilter could not create statespace"},
      {"[{type: filter, name: statespace, order: 0, a: [[1]], b: [[1]], c: [[1]], d: [[1]]}]", false,
       "CreateFilter could not create statespace"},
      {"[{type: filter, name: statespace, order: 2, a: [[0, 0], [1, 0]], b: [[1, 0]], c: [[0, 1]], d: [[0]]}]", false,
       "CreateFilter coefficients vector size mismatch"},
      {"[{type: filter, name: statespace, order: 1, a: [[1, 0]], b: [[1]], c: [[1]], d: [[1]]}]", false,
       "CreateFilter coefficients vector size mismatch"},
      {"[{type: filter, name: statespace, order: 2, a: [[0, 0], [1, 0]], b: [[1], [0]], c: [[0, 1]], d: [[0, 0]]}]",
       false, "CreateFilter coefficients vector size mismatch"},
      {"[{type: identity, name: identity, timeout_us: 9223372036854776}]", false,
       "CreateIdentityResampler: timeout_us 9223372036854776 is too large"},
      {"[{type: upsampler, name: lerp, input_sample_rate: 1, outut_sample_rate: 1, timeout_us: 18446744073709551615}]",
       false, "CreateUpsampler: timeout_us 18446744073709551615 is too large"},
      // A fault in the second of three stages ends the whole build.
      {"[{type: identity, name: identity}, {type: upsampler, name: spline}, {type: identity, name: identity}]", false,
       "CreateUpsampler could not create spline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new capture for each case, so that the single record expected below belongs to this build.
    vorn::common::LogCapture log;
    try {
      // The record type is a template argument, so a branch has to pick the builder. A filter
      // works on channels and the opaque record has none, which is why an otherwise well-formed
      // filter is refused there.
      if (c.opaque) {
        (void)BuildOpaque(c.yaml);
      } else {
        (void)BuildTwo(c.yaml);
      }
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    const auto records = log.Records();
    // This has to be an ASSERT, since the checks below index records[0]. A failure here also ends
    // the test, so later cases do not run.
    ASSERT_EQ(records.size(), 1u) << log.Dump();
    EXPECT_EQ(records[0].level, vorn::common::kErrorLevel);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_NE(records[0].file.find("resamplerFactory.hpp"), std::string::npos) << records[0].file;
  }
  // The largest timeout that fits is accepted.
  auto longest = BuildTwo("[{type: identity, name: identity, timeout_us: 9223372036854775}]");
  using Identity = IdentityResampler<TwoChannel, TwoChannelAccessor>;
  // 9223372036854775 us is 9223372036854775000 ns, just under the signed 64-bit maximum of
  // 9223372036854775807. One microsecond more, as in the table above, no longer fits.
  EXPECT_EQ(As<Identity>(longest)->GetStopInterval().count(), 9223372036854775000LL);
}

// Missing keys and unreadable values fail with the configuration library's errors, unchanged and not
// logged here; resampler constructor errors pass through as they are.
TEST(ResamplerFactory, ConfigurationAndConstructorErrorsPassThrough) {
  struct Case {
    const char* yaml;
    const char* text;
  };
  // The path ends in 0, the index of the element in the list. Keys are matched exactly as spelled,
  // so output_sample_rate does not stand in for outut_sample_rate. With several keys missing, the
  // first one read is named: the last entry lacks order, b, c and d, and reports order.
  const Case cases[] = {
      {"[{name: identity}]", "Member type not defined in node cfg/def/0"},
      {"[{type: identity}]", "Member name not defined in node cfg/def/0"},
      {"[{type: upsampler, name: lerp, outut_sample_rate: 1000}]", "Member input_sample_rate not defined in node cfg/def/0"},
      {"[{type: upsampler, name: lerp, input_sample_rate: 250, output_sample_rate: 1000}]",
       "Member outut_sample_rate not defined in node cfg/def/0"},
      {"[{type: downsampler, name: decimation, input_sample_rate: 1000}]",
       "Member outut_sample_rate not defined in node cfg/def/0"},
      // Order 3 is refused only after the matrices were read: a missing one fails first.
      {"[{type: filter, name: statespace, order: 3, a: [[1]], b: [[1]], c: [[1]]}]", "Member d not defined in node cfg/def/0"},
      {"[{type: filter, name: statespace, a: [[1]]}]", "Member order not defined in node cfg/def/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    vorn::common::LogCapture log;
    try {
      (void)BuildTwo(c.yaml);
      // Without this line a build that succeeds would go unnoticed, because the log check below
      // expects no ERROR record anyway.
      ADD_FAILURE() << "built";
    } catch (const juv::configng::PykConfigNotFoundError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 0u) << log.Dump();
  }
  // Each key needed is present, but one value has the wrong form: a negative timeout, words for a
  // rate and a boolean, a scalar for a matrix, a list for the type. Only the exception type is
  // checked, not its text.
  const char* valueFaults[] = {
      "[{type: identity, name: identity, timeout_us: -5}]",
      "[{type: upsampler, name: lerp, input_sample_rate: fast, outut_sample_rate: 1000}]",
      "[{type: filter, name: statespace, order: 1, a: [[1]], b: [[1]], c: [[1]], d: [[1]], initialize_state: maybe}]",
      "[{type: filter, name: statespace, order: 1, a: 1, b: [[1]], c: [[1]], d: [[1]]}]",
      "[{type: [identity], name: identity}]",
  };
  for (const char* yaml : valueFaults) {
    SCOPED_TRACE(yaml);
    EXPECT_THROW((void)BuildTwo(yaml), juv::configng::PykConfigError);
  }
  struct CtorCase {
    const char* yaml;
    const char* text;
  };
  // These values can all be read; the resampler's own constructor refuses them. 250 / 100 leaves a
  // remainder, 300 exceeds 100, and an output rate of 0 is refused even when the input rate is 0
  // too.
  const CtorCase ctorCases[] = {
      {"[{type: upsampler, name: lerp, input_sample_rate: 100, outut_sample_rate: 250}]",
       "LerpUpsampler: output rate is not divisible by input rate"},
      {"[{type: downsampler, name: decimation, input_sample_rate: 100, outut_sample_rate: 300}]",
       "SampleIdDecimatingDownsampler: output rate is greater than input rate"},
      {"[{type: upsampler, name: lerp, input_sample_rate: 0, outut_sample_rate: 0}]",
       "OutputRateResampler: output rate must not be 0"},
  };
  for (const auto& c : ctorCases) {
    SCOPED_TRACE(c.yaml);
    try {
      (void)BuildTwo(c.yaml);
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace vorn_resamplerFactory_test
