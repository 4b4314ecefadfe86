// Switch blocks and tasks read from the supervisor's configuration into the data context.
#include "supervisorTestSupport.hpp"

#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "skolt/logCapture.hpp"

#include <log4cplus/loglevel.h>

namespace vorn_switchConfig_test {
namespace {

namespace {

using vornsup_test::DataContextFixture;
using Switch = vorn::app::VornSelectorComponent::Switch;

// Make and dir come from DataContextFixture; Make turns the YAML text it is given into a data
// context.
class VornsupSwitchConfig : public DataContextFixture {};

// 255 letters is the longest name accepted: a block of this name is listed, while the same name
// with one more letter is left out.
const std::string kLongName(255, 'a');

// Within a block the last entry of a switch name wins, while among the blocks the first entry of a
// name wins; unusable entries are left out and the rest of the list is still read.
TEST_F(VornsupSwitchConfig, BlocksTakeTheirEntriesAndLeaveOutWhatCannotBeUsed) {
  vorn::common::LogCapture log;
  // The text is indented by two spaces because it becomes the content of a parent key, as under
  // cfg in later.yaml below. The ignored block has neither shm_topic nor sim, which are required
  // otherwise, so ignore has to be looked at before them.
  auto dc = Make(
      "  switch_blocks:\n"
      "    - {ignore: false, block: b1, shm_topic: b1_topic, sim: false, default_value: 5, switches: [\n"
      "        {switch: x, index: 4, default_value: 1}, {switch: y, index: 1, default_value: 0},\n"
      "        {switch: x, index: 2, default_value: 7}, {switch: bad, index: five, default_value: 0},\n"
      "        {switch: far, index: 5, default_value: 0}, {switch: after, index: 0, default_value: 2}]}\n"
      "    - {ignore: true, block: skipped}\n"
      "    - {ignore: false, block: " + kLongName + ", shm_topic: t, sim: true}\n"
      "    - {ignore: false, block: " + kLongName + "a, shm_topic: t, sim: true}\n"
      "    - {ignore: false, block: \"\", shm_topic: t, sim: true}\n"
      "    - {ignore: false, block: b1, shm_topic: other, sim: true, switches: [{switch: z, index: 0, default_value: 9}]}\n"
      "    - {ignore: false, block: b3, shm_topic: b3_topic, sim: true, switches: {switch: q}}\n");
  dc->ConfigureSwitches();

  // The names come sorted and not in file order. Gone are the ignored block, the name of 256
  // letters, the empty name and the second b1.
  EXPECT_EQ(dc->GetAllSwitchBlockNames(), (std::vector<std::string>{kLongName, "b1", "b3"}));
  // Switch z is absent because its block, the second b1, was dropped; bad and far are absent
  // because of their indexes.
  EXPECT_EQ(dc->GetAllSwitchNames(), (std::vector<std::string>{"after", "x", "y"}));
  const auto b1 = dc->GetSwitchBlock("b1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(dc->GetSwitchFromSwitchName("b1"), b1);
  EXPECT_EQ(b1->GetName(), "switch_blocks/b1");
  // No value has been set yet, so the block starts at its default_value.
  EXPECT_EQ(b1->GetValue(), 5u);
  EXPECT_EQ(b1->GetDefaultValue(), 5u);
  EXPECT_EQ(b1->GetShmTopicName(), "b1_topic") << "the first entry of a name stays";
  EXPECT_FALSE(b1->IsSimulated());
  EXPECT_TRUE(b1->GetState().enabled);
  EXPECT_FALSE(b1->GetState().command_simulated);
  // The switches are ordered by name, not by index. x shows [2]=7 from its second entry, not [4]=1
  // from its first.
  EXPECT_EQ(b1->GetSwitchesDescription(), "after: [0]=2, x: [2]=7, y: [1]=0");
  const auto b3 = dc->GetSwitchBlock("b3");
  ASSERT_NE(b3, nullptr);
  // b3 gives no default_value, which counts as 0, and a mapping instead of a list under switches,
  // which leaves it without switches but does not drop the block.
  EXPECT_EQ(b3->GetDefaultValue(), 0u);
  EXPECT_TRUE(b3->GetSwitches().empty());
  EXPECT_EQ(dc->GetSwitchBlock("skipped"), nullptr);
  EXPECT_EQ(dc->GetSwitchBlock("B1"), nullptr);

  struct Line {
    int level;
    const char* text;
  };
  // The texts are parts of log messages: the one for 'bad' stops at the colon, before the reason
  // the conversion gives.
  const Line lines[] = {
      {log4cplus::DEBUG_LOG_LEVEL, "Block: b1,\tb1_topic,\tfalse"},
      {log4cplus::DEBUG_LOG_LEVEL, "  Switch: x -> 4(1)"},
      {log4cplus::ERROR_LOG_LEVEL, "Error parsing index for switch 'bad' in block 'b1': "},
      {log4cplus::ERROR_LOG_LEVEL, "Error parsing index for switch 'far' in block 'b1': index 5 is outside 0 to 4"},
      {log4cplus::DEBUG_LOG_LEVEL, "  Switch: z -> 0(9)"},  // read for the entry that is dropped
      {log4cplus::WARN_LOG_LEVEL, "No switches found for block 'b3'"},
  };
  for (const auto& line : lines) {
    EXPECT_EQ(log.Count(line.level, line.text), 1u) << line.text << "\n" << log.Dump();
  }
  // Just the two bad indexes are errors; the dropped names and the repeated b1 are not logged at
  // this level.
  EXPECT_EQ(log.CountAtLevel(log4cplus::ERROR_LOG_LEVEL), 2u) << log.Dump();
  EXPECT_FALSE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "Block: skipped")) << "skipped silently";
}

TEST_F(VornsupSwitchConfig, TasksTakeTheirParamsVerbatimAndASecondCallAddsOnlyNewNames) {
  // t1 is quoted so that its double space and its colon reach the task unchanged. The ignored t2
  // needs no params, though a task in use does.
  auto dc = Make(
      "  tasks:\n"
      "    - {ignore: false, task: t1, params: \"gain=0.5  mode: x\"}\n"
      "    - {ignore: true, task: t2}\n"
      "    - {ignore: false, task: t1, params: other}\n"
      "    - {ignore: false, task: \"\", params: x}\n"
      "    - {ignore: false, task: " + kLongName + "a, params: x}\n");
  dc->ConfigureTasks();
  const auto t1 = dc->GetTask("t1");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->GetName(), "tasks/t1");
  EXPECT_EQ(t1->GetTexts().params, "gain=0.5  mode: x");
  EXPECT_EQ(t1->GetTexts().running_params, "");
  // A task starts disabled, unlike a switch block, which starts enabled.
  EXPECT_FALSE(t1->GetState().enabled);
  EXPECT_EQ(dc->GetTask("t2"), nullptr);
  EXPECT_EQ(dc->GetTask(""), nullptr);

  // Another file changes t1 and adds t3: the existing object stays as it was.
  std::ofstream(dir.Path() / "later.yaml") << "cfg:\n  tasks:\n    - {ignore: false, task: t1, params: changed}\n"
                                           << "    - {ignore: false, task: t3, params: new}\n";
  dc->GetConfig().LoadConfig((dir.Path() / "later.yaml").string());
  dc->ConfigureTasks();
  // The same pointer means the task was not replaced, so whoever holds t1 still holds the task
  // that the context hands out.
  EXPECT_EQ(dc->GetTask("t1"), t1);
  EXPECT_EQ(t1->GetTexts().params, "gain=0.5  mode: x");
  ASSERT_NE(dc->GetTask("t3"), nullptr);
  EXPECT_EQ(dc->GetTask("t3")->GetTexts().params, "new");
}

TEST_F(VornsupSwitchConfig, MissingListsAreWarningsAndAMissingRequiredValueIsAnError) {
  struct Case {
    const char* lines;
    const char* switchesLine;  // WARN, or empty
    const char* tasksLine;
  };
  const Case cases[] = {
      {"", "switch_blocks node is missing/not found", "tasks node is missing: config invalid"},
      {"  switch_blocks: {block: b1}\n  tasks: just text\n",
       "switch_blocks node is not a sequence: config invalid or missing",
       "tasks node is not a sequence: config invalid or missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // A new capture for each case, so a warning from the case before cannot satisfy this one.
    vorn::common::LogCapture log;
    auto dc = Make(c.lines);
    dc->ConfigureSwitches();
    dc->ConfigureTasks();
    EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, c.switchesLine)) << log.Dump();
    EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, c.tasksLine)) << log.Dump();
    EXPECT_TRUE(dc->GetAllSwitchBlockNames().empty());
  }

  struct Error {
    const char* lines;
    const char* key;  // named by the error
    const char* kept;  // a block made before the error
  };
  // Entries are handled in turn and nothing is rolled back: b1 stays when b2 lacks its shm_topic.
  // In the last case b1 stays although the error lies in its own switch list, so a block is
  // registered before an error in its switches gets out.
  const Error errors[] = {
      {"  switch_blocks:\n    - {ignore: false, block: b1, shm_topic: t, sim: false}\n"
       "    - {ignore: false, block: b2, sim: false}\n",
       "shm_topic", "b1"},
      {"  switch_blocks:\n    - {block: b1, shm_topic: t, sim: false}\n", "ignore", nullptr},
      {"  switch_blocks:\n    - {ignore: false, block: b1, shm_topic: t, sim: maybe}\n", "sim", nullptr},
      {"  switch_blocks:\n    - {ignore: false, block: b1, shm_topic: t, sim: false, default_value: -1}\n",
       "default_value", nullptr},
      {"  switch_blocks:\n    - {ignore: false, block: b1, shm_topic: t, sim: false, switches: [{index: 1}]}\n",
       "switch", "b1"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.lines);
    auto dc = Make(e.lines);
    try {
      dc->ConfigureSwitches();
      // Reached if nothing was thrown. It records a failure without throwing, so the handler below
      // does not take it for the expected error.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& ex) {
      EXPECT_NE(std::string(ex.what()).find(e.key), std::string::npos) << ex.what();
    }
    if (e.kept != nullptr) {
      EXPECT_NE(dc->GetSwitchBlock(e.kept), nullptr);
    }
  }
  auto dc = Make("  tasks:\n    - {ignore: false, task: t1}\n");
  EXPECT_THROW(dc->ConfigureTasks(), std::exception);
}

}  // namespace

}  // namespace
}  // namespace vorn_switchConfig_test
