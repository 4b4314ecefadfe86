/*
 * Checks how configuration nodes are read: typed conversion, lookup by key and index, iteration,
 * errors and handle assignment. Most tests start from Cfg(), which parses the shared text kDoc and
 * returns the node under cfg, so an edit to that text shifts sizes, paths and messages expected
 * further down. The conversion test builds a one-value document per case instead. ExpectError
 * compares whole messages, so rewording an error breaks tests here as surely as changing its type.
 */
#include "configng/configDocument.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vorn_configNode_test {
namespace {

using namespace juv::configng;
using juv::experimental::datatypes::PykMatrix2D;

namespace {

// The output map must keep its nine entries, since a test counts them. The valueless key is there
// to be read as an empty string, and ragged has a short second row to make the matrix conversion
// fail.
const char* kDoc = R"(
cfg:
  m4:
    output:
      busy: true
      cpu: 3
      numa_buf_size: 1048576
      name: m4_out
      gain: 0.5
      empty:
      list: [1, 2, 3]
      matrix: [[1, 2], [3, 4], [5, 6]]
      ragged: [[1, 2], [3]]
  resamplers:
    - name: a
      type: identity
    - name: b
)";

// The document is a temporary, so the returned node has to stay usable after it is gone; the
// callers rely on that.
PykConfigNode Cfg() { return PykConfigDocument::FromText(kDoc).Instances()["cfg"]; }

// Runs f and passes only if it throws E, or a type derived from E, whose what() equals text
// exactly. The handler for E has to come before the general one, which would otherwise take every
// error and report it as the wrong type.
template <class E>
void ExpectError(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error type: " << e.what();
  }
}

}  // namespace

TEST(PykConfigNode, ReadsTypedValuesAndKinds) {
  const auto out = Cfg()["m4"]["output"];
  EXPECT_EQ(out.GetKind(), PykConfigNodeKind::MAP);
  EXPECT_EQ(out["busy"].GetKind(), PykConfigNodeKind::SCALAR);
  EXPECT_EQ(out["list"].GetKind(), PykConfigNodeKind::SEQUENCE);
  EXPECT_EQ(PykConfigNode().GetKind(), PykConfigNodeKind::UNDEFINED);
  EXPECT_TRUE(out["busy"].As<bool>());
  EXPECT_EQ(out["cpu"].As<int>(), 3);
  EXPECT_EQ(out["numa_buf_size"].As<unsigned long>(), 1048576u);
  EXPECT_FLOAT_EQ(out["gain"].As<float>(), 0.5f);
  EXPECT_EQ(out["name"].As<std::string>(), "m4_out");
  EXPECT_EQ(out["empty"].As<std::string>(), "");
  EXPECT_EQ(out["list"].GetSize(), 3u);
  EXPECT_EQ(out["list"][2].As<int>(), 3);
  EXPECT_EQ(out["list"].As<std::vector<int>>(), (std::vector<int>{1, 2, 3}));
  // Three rows of two columns, with the expected values listed row by row.
  EXPECT_EQ(out["matrix"].As<PykMatrix2D<double>>(), PykMatrix2D<double>(3, 2, {1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(out.Has("busy"));
  EXPECT_FALSE(out.Has("timeout"));
  EXPECT_EQ(out.GetSize(), 9u);
  // The path joins map keys and sequence indexes alike with slashes, counting from 0, so the
  // second list element ends in 1.
  EXPECT_EQ(out["list"][1].GetPath(), "cfg/m4/output/list/1");
}

TEST(PykConfigNode, IteratesSequencesAndMapsInOrder) {
  std::vector<std::string> names;
  for (const auto& entry : Cfg()["resamplers"]) names.push_back(entry["name"].As<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> paths;
  // Iterating a map yields its values, and the key shows up as the last part of each value's path.
  for (const auto& value : Cfg()["resamplers"][0]) paths.push_back(value.GetPath());
  EXPECT_EQ(paths, (std::vector<std::string>{"cfg/resamplers/0/name", "cfg/resamplers/0/type"}));
  EXPECT_EQ(Cfg()["resamplers"][0].GetKeys(), (std::vector<std::string>{"name", "type"}));
}

namespace {
// Only a value error counts as "does not convert"; another exception type leaves this helper and
// fails the calling test.
template <class T>
bool Converts(const PykConfigNode& node) {
  try {
    (void)node.As<T>();
    return true;
  } catch (const PykConfigValueError&) {
    return false;
  }
}
}  // namespace

TEST(PykConfigNode, ConversionsAcceptOnlyWholeValuesInRange) {
  struct Case { const char* text; bool okInt; bool okUnsigned; bool okDouble; bool okBool; };
  // Some edges: 4294967296 is 2^32, one past a 32-bit unsigned, yet fits a double. -1 is refused
  // as unsigned instead of wrapping round. 0x10 is read as an integer but not as a double, and 1e3
  // the other way round.
  const Case cases[] = {
      {"42", true, true, true, false},          {"-1", true, false, true, false},
      {"0x10", true, true, false, false},       {"4294967296", false, false, true, false},
      {"10.7", false, false, true, false},      {"1e3", false, false, true, false},
      {"abc", false, false, false, false},      {"true", false, false, false, true},
      {"Off", false, false, false, true},       {"12abc", false, false, false, false},
      {"", false, false, false, false},         {" 5", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // The double quotes keep the text exactly as written. Unquoted, YAML would strip the space
    // from " 5" and read the empty case as null.
    const auto node =
        PykConfigDocument::FromText(std::string("cfg:\n  v: \"") + c.text + "\"\n").Instances()["cfg"]["v"];
    EXPECT_EQ(Converts<int>(node), c.okInt) << "int";
    EXPECT_EQ(Converts<unsigned int>(node), c.okUnsigned) << "unsigned int";
    EXPECT_EQ(Converts<double>(node), c.okDouble) << "double";
    EXPECT_EQ(Converts<bool>(node), c.okBool) << "bool";
    EXPECT_TRUE(Converts<std::string>(node));
  }
}

TEST(PykConfigNode, ErrorsNameTheNodePath) {
  const auto out = Cfg()["m4"]["output"];
  ExpectError<PykConfigNotFoundError>([&] { (void)out["timeout"]; },
                                      "Member timeout not defined in node cfg/m4/output");
  ExpectError<PykConfigNotFoundError>([&] { (void)Cfg()["nothing"]; }, "Member nothing not defined in node cfg");
  ExpectError<PykConfigNotFoundError>(
      [&] { (void)out["list"][3]; }, "Element with index 3 not defined in node cfg/m4/output/list of size 3");
  ExpectError<PykConfigValueError>(
      [&] { (void)out["name"].As<int>(); },
      "Data type conversion to int for node cfg/m4/output/name failed, reason: 'm4_out' is not an integer in the "
      "range of the type");
  ExpectError<PykConfigValueError>(
      [&] { (void)out["cpu"].As<bool>(); },
      "Data type conversion to bool for node cfg/m4/output/cpu failed, reason: '3' is not a boolean");
  ExpectError<PykConfigValueError>(
      [&] { (void)out["list"].As<double>(); },
      "Data type conversion to double for node cfg/m4/output/list failed, reason: disallowed by converter");
  // The path names the offending row, not the matrix: index 1 is [3], one element against the two
  // of [1, 2].
  ExpectError<PykConfigValueError>([&] { (void)out["ragged"].As<PykMatrix2D<double>>(); },
                                   "Data type conversion to PykMatrix2D<double> for node cfg/m4/output/ragged/1 "
                                   "failed, reason: row has 1 elements, the first row has 2");
  // Asking a scalar for a member is a type error, not a plain false, which is kept for maps that
  // lack the key.
  ExpectError<PykConfigTypeError>([&] { (void)out["busy"].Has("x"); },
                                  "Node cfg/m4/output/busy is not a map, cannot look up member x");
  ExpectError<PykConfigTypeError>([&] { (void)out["busy"][0]; },
                                  "Node cfg/m4/output/busy is not a sequence, cannot take element 0");
  ExpectError<PykConfigTypeError>([&] { (void)out["busy"].GetSize(); },
                                  "Node cfg/m4/output/busy is neither a map nor a sequence, it has no size");
  ExpectError<PykConfigIterationError>([&] { for (const auto& n : out["cpu"]) (void)n; },
                                       "Iteration over scalar/undefined nodes is not allowed");
  // A default-constructed node has no path to report, and it raises the same error as a scalar.
  ExpectError<PykConfigIterationError>([&] { for (const auto& n : PykConfigNode()) (void)n; },
                                       "Iteration over scalar/undefined nodes is not allowed");
}

TEST(PykConfigError, CarriesWhereItWasRaisedAndAMessageStack) {
  try {
    (void)Cfg()["absent"];
    FAIL();
  } catch (PykConfigError& e) {
    // The recorded place is where the library threw, not the line of this test that made the
    // lookup.
    EXPECT_NE(e.File().find("configNode.cpp"), std::string::npos);
    EXPECT_GT(e.Line(), 0);
    EXPECT_FALSE(e.Function().empty());
    // Added context goes behind the first message, and what() still returns that first one.
    e.AddMessage("while reading the m4 section");
    EXPECT_EQ(e.Messages().size(), 2u);
    EXPECT_EQ(e.Messages()[0], e.what());
  }
}

TEST(PykConfigNode, AssignmentRebindsTheHandleAndLeavesTheDocumentAlone) {
  const auto doc = PykConfigDocument::FromText(kDoc);
  PykConfigNode node = doc.Instances();
  // Assigning one YAML::Node to another writes through to the tree they share. Here each step must
  // only move the handle down, from the root to cfg to m4, which is why the document is read again
  // from its root afterwards.
  node = node["cfg"];
  node = node["m4"];
  EXPECT_EQ(node.GetPath(), "cfg/m4");
  EXPECT_TRUE(doc.Instances().Has("cfg"));
  EXPECT_TRUE(doc.Instances()["cfg"].Has("resamplers"));
  EXPECT_EQ(doc.Instances()["cfg"]["m4"]["output"]["cpu"].As<int>(), 3);
}

}  // namespace
}  // namespace vorn_configNode_test
