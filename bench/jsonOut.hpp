// Machine-readable results of the benchmark programs that print their own tables instead of running
// under Google Benchmark. With "--benchmark_out=FILE" (or "--benchmark_out FILE") among the
// arguments, Write() puts every row added into FILE in the shape of Google Benchmark's JSON output,
//   {"benchmarks": [{"name": "...", "label": "...", "<figure>": <number>, ...}, ...]}
// so that one reader (scripts/bench --report) takes the results of every program alike. Figures
// that are not finite are written as Infinity or NaN, as Google Benchmark writes them. Without the
// argument nothing is written.
//
// Threads: one thread adds and writes.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::bench {

class JsonOut {
 public:
  using Figures = std::vector<std::pair<std::string, double>>;

  JsonOut(int argc, char** argv) {
    constexpr std::string_view kFlag = "--benchmark_out";
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a.substr(0, kFlag.size() + 1) == std::string(kFlag) + "=") {
        m_path = a.substr(kFlag.size() + 1);
      } else if (a == kFlag && i + 1 < argc) {
        m_path = argv[++i];
      }
    }
  }

  void Add(std::string name, Figures figures, std::string label = {}) {
    m_rows.push_back({std::move(name), std::move(label), std::move(figures)});
  }

  // False (with a message on stderr) when FILE cannot be written; true when it was, or was not asked for.
  bool Write() const {
    if (m_path.empty()) return true;
    std::FILE* f = std::fopen(m_path.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write the results to %s\n", m_path.c_str());
      return false;
    }
    std::fprintf(f, "{\n  \"benchmarks\": [");
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
      const Row& row = m_rows[r];
      std::fprintf(f, "%s\n    {\"name\": \"%s\", \"run_type\": \"iteration\"", r ? "," : "", Escaped(row.name).c_str());
      if (!row.label.empty()) std::fprintf(f, ", \"label\": \"%s\"", Escaped(row.label).c_str());
      for (const auto& [key, value] : row.figures) std::fprintf(f, ", \"%s\": %s", Escaped(key).c_str(), Number(value).c_str());
      std::fprintf(f, "}");
    }
    std::fprintf(f, "\n  ]\n}\n");
    return std::fclose(f) == 0;
  }

 private:
  struct Row {
    std::string name, label;
    Figures figures;
  };

  static std::string Escaped(std::string_view s) {
    std::string out;
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
      } else {
        out += c;
      }
    }
    return out;
  }

  static std::string Number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
  }

  std::string m_path;
  std::vector<Row> m_rows;
};

}  // namespace vorn::bench
