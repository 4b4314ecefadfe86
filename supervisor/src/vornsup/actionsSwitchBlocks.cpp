// The switch-block commands of ActionsVorn: GetSwitchBlock and SetSwitchBlock (actionsVorn.hpp).
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/vornEvents.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "skolt/logText.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vorn::app {

namespace {


std::string DescribeBlock(const std::string& name, const VornSelectorComponent& block) {
  std::string text = " {Block: " + name + ", " + " Simulated: " + (block.IsSimulated() ? "Yes" : "No") + ", " +
                     " Shm Topic: " + block.GetShmTopicName() + ", switches:";
  for (const auto& [switchName, entry] : block.GetSwitches()) {
    text += fmt::format(" {} [{}]:{}", switchName, entry.index, entry.value);
  }
  return text + " }";
}

// "SetSwitchBlock: <block> values: <v1>, <v2>, ..." as the log writes outside text (escaped, cut at
// kLogTextLimit), with only the values the cut keeps formatted: a list of 262,000 values costs a
// count of its digits, not a text of 3 MB.
std::string SetSwitchBlockText(const std::string& block, const std::vector<std::uint32_t>& values) {
  constexpr std::string_view kSeparator = ", ";
  std::string start = fmt::format("SetSwitchBlock: {} values: ", block);
  std::size_t whole = start.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t digits = 1;
    for (std::uint32_t v = values[i]; v >= 10; v /= 10) ++digits;
    whole += digits + (i == 0 ? 0 : kSeparator.size());
  }
  for (std::size_t i = 0; i < values.size() && start.size() < common::kLogTextLimit; ++i) {
    if (i != 0) start += kSeparator;
    fmt::format_to(std::back_inserter(start), "{}", values[i]);
  }
  return common::EscapeLogTextStart(start, whole);
}

// The block's current values at their switches' positions (0 elsewhere).
SwitchValues CurrentValues(const VornSelectorComponent& block) {
  SwitchValues values{};
  for (const auto& [name, entry] : block.GetSwitches()) {
    if (entry.index < values.size()) values[entry.index] = entry.value;
  }
  return values;
}

}  // namespace

void ActionsVorn::GetSwitchBlock(drelm::Context* context) {
  Answer<VornEvents::GetSwitchBlock>(
      context, [this](const auto& event) { return GetSwitchBlockImpl(event.GetRequest().GetRequestPayload()); });
}

void ActionsVorn::SetSwitchBlock(drelm::Context* context) {
  Answer<VornEvents::SetSwitchBlock>(context, [this](const auto& event) {
    const auto& args = *event.GetRequest().GetRequestPayload();
    return SetSwitchBlockImpl(args.getName(), args.getValues());
  });
}

std::string ActionsVorn::GetSwitchBlockImpl(const std::string& block) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("GetSwitchBlock: <{}>", common::EscapeLogText(block));
  const auto names = m_dc.GetAllSwitchBlockNames();
  if (names.empty()) return "No switch blocks found";
  std::string listing;
  for (const auto& name : names) {
    if (!block.empty() && name != block) continue;
    const auto selector = m_dc.GetSwitchFromSwitchName(name);
    if (!selector) {
      VORNSUP_LOG_BOUNDED_ERROR("Switch not found: {}", name);
      continue;
    }
    if (!selector->IsSimulated()) {
      try {
        // Positions the reply does not cover keep the switch's current value.
        SwitchValues values = CurrentValues(*selector);
        std::uint32_t count = 0;
        m_dc.GetShmSwitchValue(name, count, values, kSwitchReplyMs);
        selector->UpdateSwitchInfo(values);
        selector->PublishToGZO(true);
      } catch (const std::exception& e) {
        VORNSUP_LOG_BOUNDED_ERROR("System setup, error setting SHM switch to default: {} error: {}", name, e.what());
      }
    }
    listing += DescribeBlock(name, *selector);
  }
  if (listing.empty()) return block.empty() ? "No switch blocks found" : "Switch block not found: " + ShownRequestName(block);
  return listing;
}

std::string ActionsVorn::SetSwitchBlockImpl(const std::string& block, const std::vector<std::uint32_t>& values) {
  VORNSUP_TRACE_ENTRY();
  // Looked up first: a name that is no block stores nothing and logs one escaped line.
  const auto selector = m_dc.GetSwitchFromSwitchName(block);
  if (!selector) {
    VORNSUP_LOG_BOUNDED_ERROR("Switch not found: {}", common::EscapeLogText(block));
    return "Switch not found: " + ShownRequestName(block);
  }
  SwitchValues requested{};
  std::copy_n(values.begin(), std::min(values.size(), requested.size()), requested.begin());
  // Recorded as it is logged: escaped and cut, so that a long value list costs the database no more
  // than the log (only the first five values count).
  const std::string text = SetSwitchBlockText(block, values);
  RecordCommand(text);
  VORNSUP_LOG_BOUNDED_INFO("{}", text);

  const auto switches = selector->GetSwitches();
  // Values are positional (value i goes to position i): a block needs a value for every position up
  // to its highest switch, however many switches it has. Checked before anything is sent: a short
  // list would set the switches beyond it to 0 without the operator naming them.
  const std::uint32_t expected =
      std::max(static_cast<std::uint32_t>(switches.size()), VornSelectorComponent::ValuesNeeded(switches));
  if (values.size() < expected) {
    const std::string error = fmt::format(
        "Error setting switch block, not enough values: {} provided, {} expected.", values.size(), expected);
    VORNSUP_LOG_BOUNDED_ERROR("{}", error);
    return error;
  }
  if (selector->IsSimulated()) {
    // No server: the block takes the values as a server that applied them would report them.
    selector->UpdateSwitchInfo(requested);
    selector->PublishToGZO(true);
    return names::kReplyOk;
  }
  std::string result = names::kReplyOk;
  try {
    // As many values as the highest switch index needs, and each switch judged at its own index:
    // a block whose switches leave positions free gets, and confirms, every switch's value.
    SwitchValues reported = requested;
    m_dc.SetShmSwitchValue(block, VornSelectorComponent::ValuesNeeded(switches), reported, kSwitchReplyMs);
    for (const auto& [name, entry] : switches) {
      if (requested[entry.index] != reported[entry.index]) {
        result = "Error setting switch block, requested value not set";
        VORNSUP_LOG_BOUNDED_ERROR("{}", result);
        break;
      }
    }
    selector->UpdateSwitchInfo(reported);
    selector->PublishToGZO(true);
  } catch (const std::exception& e) {
    result = fmt::format("System setup, error setting SHM switch to default: {} error: {}", block, e.what());
    VORNSUP_LOG_BOUNDED_ERROR("{}", result);
  }
  return result;
}

}  // namespace vorn::app
