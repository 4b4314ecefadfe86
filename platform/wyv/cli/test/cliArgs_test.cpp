/*
 * Runs tables of words through ConvertArguments, using the real command descriptions of the two
 * interfaces. One table compares the resulting JSON text, the other the text of the exception.
 * Both comparisons are exact, so a change to a message, a field name or an enumerator in the
 * conversion or the interfaces shows up here.
 */
#include "../cliArgs.hpp"

#include "vornif/vornCmds.hpp"
#include "zarnif/zarnCmds.hpp"

#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

namespace vorn_cliArgs_test {
namespace {

namespace {

// Returns a reference into the interface description, which the Case rows keep, so the description
// must outlive the table. An unknown name throws instead of dereferencing a null pointer.
const juv::wyv::rr::CommandDesc& Command(const juv::wyv::rr::InterfaceDesc& iface, const char* name) {
  const auto* c = iface.Find(name);
  if (c == nullptr) throw std::logic_error(name);
  return *c;
}

TEST(CliArgs, WordsBecomeTheCommandsArguments) {
  const auto& zarn = zarnif::AsyncZarnCmds::Describe();
  const auto& vorn = vornif::AsyncVornCmds::Describe();
  struct Case { const juv::wyv::rr::CommandDesc& command; std::vector<std::string> words; const char* json; };
  // The JSON library keeps object keys sorted, so the expected texts list them alphabetically,
  // while the words follow the fields' declared order: "320" and "240" fill refPosX and refPosY
  // but print after the box sizes.
  const Case cases[] = {
      {Command(zarn, "SetCRef"), {"320", "240", "16", "32"}, R"([{"centBoxHeight":32,"centBoxWidth":16,"refPosX":320,"refPosY":240}])"},
      {Command(zarn, "SetCRef"), {R"({"refPosX":1,"refPosY":2,"centBoxWidth":3,"centBoxHeight":4})"},
       R"([{"centBoxHeight":4,"centBoxWidth":3,"refPosX":1,"refPosY":2}])"},
      {Command(zarn, "SetCOpt"), {"3", "0.5", "12"}, R"([{"numBrightestPixels":12,"option":3,"threshold":0.5}])"},
      {Command(zarn, "SetMode"), {"HIGH_ORDER_CASCADE", "8"}, R"([{"camera":8,"ctrlMode":4}])"},
      {Command(zarn, "StartGuiding"), {"255"}, "[255]"},
      {Command(zarn, "GetCRef"), {}, "[]"},
      {Command(vorn, "SetSwitchBlock"), {"fs_select", "1,0,2"}, R"([{"name":"fs_select","values":[1,0,2]}])"},
      {Command(vorn, "SetSwitchBlock"), {"empty", "[]"}, R"([{"name":"empty","values":[]}])"},
      {Command(vorn, "StartGuiding"), {"IMG_GP2", "true"}, R"([{"camera":2,"forced":true}])"},
      {Command(vorn, "StopDisturbanceInjection"), {"-1.5e3"}, "[-1500.0]"},
      {Command(vorn, "AddLog"), {"-not an option-"}, R"(["-not an option-"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.name);
    // Comparing the dumped text also checks the kind of number: "-1.5e3" must stay a
    // floating-point value and print as -1500.0, not -1500.
    EXPECT_EQ(vornctl::ConvertArguments(c.command, c.words).dump(), c.json);
  }
}

TEST(CliArgs, WordsThatDoNotFitAreNamed) {
  const auto& zarn = zarnif::AsyncZarnCmds::Describe();
  const auto& vorn = vornif::AsyncVornCmds::Describe();
  struct Case { const juv::wyv::rr::CommandDesc& command; std::vector<std::string> words; const char* error; };
  // The rows cover each stage of failure: a word out of range or of the wrong kind, too few words,
  // too many, broken JSON, and valid JSON that lacks a field. With three words for SetCRef, the
  // index reaches the end at the fourth field, so centBoxHeight is the one named.
  const Case cases[] = {
      {Command(zarn, "StartGuiding"), {"256"}, "StartGuiding value: '256' is not a uint8"},
      {Command(zarn, "SetCRef"), {"1", "2", "3"}, "SetCRef ref.centBoxHeight is missing (uint32)"},
      {Command(zarn, "SetCRef"), {"1", "2", "3", "4", "5"}, "SetCRef takes 4 words of arguments, got 5"},
      {Command(zarn, "SetCRef"), {"-1", "2", "3", "4"}, "SetCRef ref.refPosX: '-1' is not a uint32"},
      {Command(zarn, "SetCOpt"), {"1", "half", "2"}, "SetCOpt opt.threshold: 'half' is not a float"},
      {Command(zarn, "SetCRef"), {R"({"refPosX":1})"}, "SetCRef ref: field 'refPosY' of vorntypes::RefPos is missing"},
      {Command(zarn, "SetCRef"), {"{not json"}, "SetCRef ref: '{not json' is not JSON"},
      {Command(vorn, "StartGuiding"), {"IMG_GP9", "true"},
       "StartGuiding args.camera: 'IMG_GP9' is not a vorntypes::Camera{NONE=0, IMG_GP1=1, IMG_GP2=2, IMG_GP3=3, IMG_PDS=4, "
       "WFS_GP1=5, WFS_GP2=6, WFS_GP3=7, WFS_PDS=8}"},
      {Command(vorn, "StartGuiding"), {"1", "maybe"}, "StartGuiding args.forced: 'maybe' is not a bool"},
      {Command(vorn, "SetSwitchBlock"), {"b", "1,x"}, "SetSwitchBlock block.values[1]: 'x' is not a uint32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The conversion must throw std::invalid_argument, the type that the command-line client
    // reports as a usage error.
    EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { vornctl::ConvertArguments(c.command, c.words); }), c.error);
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_cliArgs_test
