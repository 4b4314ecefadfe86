#include "drelm/chart.hpp"
#include "drelm/event.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace drelm {

Event::~Event() = default;
Action::~Action() = default;
Activity::~Activity() = default;
Registry::~Registry() = default;

bool Transition::Takes(const std::string& eventId) const {
  return std::find(events.begin(), events.end(), eventId) != events.end();
}

int Chart::Find(const std::string& id) const {
  for (std::size_t i = 1; i < m_states.size(); ++i) {
    if (m_states[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

bool Chart::IsDescendant(int state, int ancestor) const {
  for (int s = m_states.at(static_cast<std::size_t>(state)).parent; s != -1; s = m_states[static_cast<std::size_t>(s)].parent) {
    if (s == ancestor) return true;
  }
  return false;
}

namespace {

std::string LocalName(const pugi::xml_node& node) {
  const std::string name = node.name();
  const auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// One source document being read: its origin and text, for line numbers in errors.
struct Source {
  const std::string* text;
  std::string origin;

  int Line(const pugi::xml_node& node) const {
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(node.offset_debug(), 0));
    const auto end = text->begin() + static_cast<std::ptrdiff_t>(std::min(offset, text->size()));
    return 1 + static_cast<int>(std::count(text->begin(), end, '\n'));
  }
};

}  // namespace

// Builds the state table from the parsed documents, then resolves targets and initial states.
class ChartBuilder {
 public:
  ChartBuilder(const Registry& registry, std::string origin) : m_registry(registry) {
    m_chart = std::make_shared<Chart>();
    m_chart->m_origin = std::move(origin);
    State root;
    root.id = "scxml";
    m_chart->m_states.push_back(root);
  }

  void AddDocument(const pugi::xml_node& scxml, const Source& src, bool isMain) {
    if (LocalName(scxml) != "scxml") {
      Fail(src, scxml, fmt::format("the root element is <{}>, not <scxml>", scxml.name()));
    }
    if (isMain) {
      if (auto initial = scxml.attribute("initial")) PendInitial(0, initial.value(), src, scxml);
    }
    for (auto child : scxml.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string name = LocalName(child);
      if (name == "state" || name == "final") {
        AddState(child, 0, src);
      } else if (name == "datamodel" || name == "script") {
        Fail(src, child, fmt::format("<{}> is not supported", name));
      } else {
        Fail(src, child, fmt::format("<{}> is not supported at the top level", child.name()));
      }
    }
  }

  std::shared_ptr<const Chart> Finish() {
    auto& states = m_chart->m_states;
    if (states.size() == 1) {
      throw ChartError(fmt::format("{}: the chart has no states", m_chart->m_origin));
    }
    for (const auto& p : m_pendingTargets) {
      const int target = m_chart->Find(p.id);
      if (target < 0) throw ChartError(fmt::format("{}: transition target '{}' is not a state of the chart", p.where, p.id));
      Transition& t = states[static_cast<std::size_t>(p.state)].transitions[p.transition];
      t.target = target;
    }
    for (const auto& p : m_pendingInitials) {
      const int initial = m_chart->Find(p.id);
      if (initial < 0 || states[static_cast<std::size_t>(initial)].parent != p.state) {
        throw ChartError(fmt::format("{}: initial state '{}' is not a child state of '{}'", p.where, p.id,
                                     states[static_cast<std::size_t>(p.state)].id));
      }
      states[static_cast<std::size_t>(p.state)].initial = initial;
    }
    for (auto& s : states) {
      if (s.IsCompound() && s.initial < 0) s.initial = s.children.front();
    }
    return m_chart;
  }

 private:
  struct PendingTarget { int state; std::size_t transition; std::string id; std::string where; };
  struct PendingInitial { int state; std::string id; std::string where; };

  [[noreturn]] static void Fail(const Source& src, const pugi::xml_node& node, const std::string& what) {
    throw ChartError(fmt::format("{}:{}: {}", src.origin, src.Line(node), what));
  }
  static std::string Where(const Source& src, const pugi::xml_node& node) {
    return fmt::format("{}:{}", src.origin, src.Line(node));
  }

  void PendInitial(int state, const std::string& value, const Source& src, const pugi::xml_node& node) {
    const auto ids = SplitBlanks(value);
    if (ids.size() != 1) Fail(src, node, fmt::format("initial '{}' must name exactly one state", value));
    m_pendingInitials.push_back({state, ids.front(), Where(src, node)});
  }

  void AddState(const pugi::xml_node& node, int parent, const Source& src) {
    const std::string kind = LocalName(node);
    const std::string id = node.attribute("id").value();
    if (id.empty()) Fail(src, node, fmt::format("<{}> has no id", kind));
    if (id == "scxml") Fail(src, node, "'scxml' is reserved and cannot be a state id");
    if (auto it = m_lines.find(id); it != m_lines.end()) {
      Fail(src, node, fmt::format("duplicate state id '{}' (first at {})", id, it->second));
    }
    m_lines[id] = Where(src, node);

    auto& states = m_chart->m_states;
    const int index = static_cast<int>(states.size());
    State s;
    s.id = id;
    s.parent = parent;
    s.isFinal = kind == "final";
    s.line = src.Line(node);
    states.push_back(std::move(s));
    states[static_cast<std::size_t>(parent)].children.push_back(index);

    const std::string what = fmt::format("<{} id=\"{}\">", kind, id);
    if (auto initial = node.attribute("initial")) PendInitial(index, initial.value(), src, node);
    bool sawInitialElement = false;
    for (auto child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string name = LocalName(child);
      if (name == "state" || name == "final") {
        if (kind == "final") Fail(src, child, fmt::format("{} is final and cannot hold states", what));
        AddState(child, index, src);
      } else if (name == "transition") {
        if (kind == "final") Fail(src, child, fmt::format("{} is final and cannot have transitions", what));
        AddTransition(child, index, src);
      } else if (name == "onentry" || name == "onexit") {
        auto content = ReadContent(child, src);
        auto& list = name == "onentry" ? states[static_cast<std::size_t>(index)].onEntry : states[static_cast<std::size_t>(index)].onExit;
        list.insert(list.end(), content.begin(), content.end());
      } else if (name == "activity") {
        const std::string activityName = child.attribute("name").value();
        if (activityName.empty()) Fail(src, child, fmt::format("<activity> in {} has no name", what));
        auto activity = m_registry.findActivity(activityName);
        if (!activity) Fail(src, child, fmt::format("unknown activity '{}' in {}", activityName, what));
        states[static_cast<std::size_t>(index)].activities.push_back(std::move(activity));
      } else if (name == "initial") {
        if (sawInitialElement || node.attribute("initial")) Fail(src, child, fmt::format("{} has more than one initial state", what));
        sawInitialElement = true;
        AddInitialElement(child, index, src, what);
      } else if (name == "parallel" || name == "history" || name == "invoke" || name == "datamodel" ||
                 name == "donedata") {
        Fail(src, child, fmt::format("<{}> is not supported (in {})", name, what));
      } else {
        Fail(src, child, fmt::format("unknown element <{}> in {}", child.name(), what));
      }
    }
  }

  void AddInitialElement(const pugi::xml_node& node, int state, const Source& src, const std::string& what) {
    pugi::xml_node transition;
    for (auto child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (LocalName(child) != "transition" || transition) {
        Fail(src, child, fmt::format("<initial> of {} must hold exactly one <transition>", what));
      }
      transition = child;
    }
    if (!transition) Fail(src, node, fmt::format("<initial> of {} must hold exactly one <transition>", what));
    if (transition.first_child()) Fail(src, transition, "executable content in <initial> is not supported");
    PendInitial(state, transition.attribute("target").value(), src, transition);
  }

  void AddTransition(const pugi::xml_node& node, int state, const Source& src) {
    Transition t;
    t.source = state;
    t.line = src.Line(node);
    if (node.attribute("cond")) Fail(src, node, "conditions (cond) are not supported");
    if (!node.attribute("event")) Fail(src, node, "eventless transitions are not supported");
    t.events = SplitBlanks(node.attribute("event").value());
    if (t.events.empty()) Fail(src, node, "a transition needs at least one event id");
    for (const auto& e : t.events) {
      if (e.find('*') != std::string::npos) Fail(src, node, fmt::format("wildcard event '{}' is not supported", e));
    }
    const std::string type = node.attribute("type").value();
    if (!type.empty() && type != "internal" && type != "external") {
      Fail(src, node, fmt::format("transition type '{}' is neither internal nor external", type));
    }
    t.internal = type == "internal";
    t.content = ReadContent(node, src);
    auto& list = m_chart->m_states[static_cast<std::size_t>(state)].transitions;
    list.push_back(std::move(t));
    if (auto target = node.attribute("target")) {
      const auto ids = SplitBlanks(target.value());
      if (ids.size() != 1) Fail(src, node, fmt::format("target '{}' must name exactly one state", target.value()));
      m_pendingTargets.push_back({state, list.size() - 1, ids.front(), Where(src, node)});
    }
  }

  std::vector<ExecItem> ReadContent(const pugi::xml_node& parent, const Source& src) {
    std::vector<ExecItem> out;
    for (auto child : parent.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string name = LocalName(child);
      if (name == "action") {
        const std::string actionName = child.attribute("name").value();
        if (actionName.empty()) Fail(src, child, "<action> has no name");
        auto action = m_registry.findAction(actionName);
        if (!action) Fail(src, child, fmt::format("unknown action '{}'", actionName));
        out.push_back({ExecItem::Kind::kAction, std::move(action), {}});
      } else if (name == "raise") {
        const std::string event = child.attribute("event").value();
        if (SplitBlanks(event).size() != 1 || event.find_first_of(" \t\r\n") != std::string::npos) {
          Fail(src, child, fmt::format("<raise> needs one event id, got '{}'", event));
        }
        out.push_back({ExecItem::Kind::kRaise, nullptr, event});
      } else {
        Fail(src, child, fmt::format("unsupported executable content <{}>", child.name()));
      }
    }
    return out;
  }

  const Registry& m_registry;
  std::shared_ptr<Chart> m_chart;
  std::map<std::string, std::string> m_lines;  // state id -> where it is defined
  std::vector<PendingTarget> m_pendingTargets;
  std::vector<PendingInitial> m_pendingInitials;
};

namespace {

pugi::xml_node Parse(pugi::xml_document& doc, const std::string& text, const std::string& origin) {
  const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size())), '\n');
    throw ChartError(fmt::format("{}:{}: not a well-formed XML document: {}", origin, line, result.description()));
  }
  auto root = doc.document_element();
  if (!root) throw ChartError(fmt::format("{}: the document has no root element", origin));
  return root;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ChartError(fmt::format("State chart '{}' not found or not readable", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::shared_ptr<const Chart> Chart::Load(const std::string& text, const std::string& origin, const Registry& registry,
                                         const std::string& appendText, const std::string& appendOrigin) {
  ChartBuilder builder(registry, origin);
  pugi::xml_document main;
  builder.AddDocument(Parse(main, text, origin), Source{&text, origin}, true);
  if (!appendText.empty()) {
    const std::string where = appendOrigin.empty() ? std::string("<appended chart>") : appendOrigin;
    pugi::xml_document extra;
    builder.AddDocument(Parse(extra, appendText, where), Source{&appendText, where}, false);
  }
  return builder.Finish();
}

std::shared_ptr<const Chart> Chart::LoadFile(const std::string& path, const Registry& registry,
                                             const std::string& appendPath) {
  const std::string text = ReadFile(path);
  const std::string append = appendPath.empty() ? std::string() : ReadFile(appendPath);
  return Load(text, path, registry, append, appendPath);
}

}  // namespace drelm
