#include "leapSeconds.hpp"

#include <sstream>

namespace hirlo::detail {

std::vector<LeapEntry> ParseLeapSecondsList(const std::string& text) {
  constexpr std::int64_t kNtpToUnix = 2208988800;  // seconds from 1900-01-01 to 1970-01-01
  std::vector<LeapEntry> table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::int64_t ntp = 0;
    std::int64_t offset = 0;
    if (!(fields >> ntp >> offset)) continue;
    if (!table.empty() && ntp - kNtpToUnix <= table.back().utcSeconds) return {};  // not ascending
    table.push_back({ntp - kNtpToUnix, offset});
  }
  return table;
}

const std::vector<LeapEntry>& BuiltInLeapSeconds() {
  static const std::vector<LeapEntry> table = {
      {63072000, 10},   {78796800, 11},   {94694400, 12},   {126230400, 13},  {157766400, 14},
      {189302400, 15},  {220924800, 16},  {252460800, 17},  {283996800, 18},  {315532800, 19},
      {362793600, 20},  {394329600, 21},  {425865600, 22},  {489024000, 23},  {567993600, 24},
      {631152000, 25},  {662688000, 26},  {709948800, 27},  {741484800, 28},  {773020800, 29},
      {820454400, 30},  {867715200, 31},  {915148800, 32},  {1136073600, 33}, {1230768000, 34},
      {1341100800, 35}, {1435708800, 36}, {1483228800, 37},
  };
  return table;
}

}  // namespace hirlo::detail
