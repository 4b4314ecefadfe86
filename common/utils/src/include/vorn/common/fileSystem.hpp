// Resolves the name of a data file from the configuration (a matrix, a region table, a descrambling
// vector, dark and flat frames) into an absolute path.
//
// FindFile tries, first match wins:
//   1. the framework's resource finder (sek::Helper::FindFile, along $CFGPATH);
//   2. the name as given (a relative name is taken from the current directory);
//   3. $INTROOT/resource/<name>, when INTROOT is set and not empty;
//   4. <directory>/<name> for each of the caller's directories, in order: the places of the
//      caller's own (a library's installed data), after every place the user sets (they came
//      before $INTROOT/resource until the simulation libraries named their installed data here:
//      docs/fits-data-files.md, "Changed in December 2026").
// An entry counts as found when it exists, whatever its type (a directory too). The result is the
// absolute form of the match, or the empty text when nothing matched. An absolute name is looked
// for as it stands only.
//
// FindFileOrThrow raises std::runtime_error "FileSystem: Path or file <name> not found, searched
// in:" followed by the places in the order they were tried, one per line: for a relative name
// "$CFGPATH (<value>)", "./ (<the current directory>)", "$INTROOT/resource (<value>/resource)" and
// the caller's directories, an unset or empty variable shown as "(not set)"; for an absolute name
// the one line "<name> (an absolute name, looked for only there)". The text is thrown, not logged:
// the caller logs it (zarn at start-up), and a user of the simulation libraries sees it once, in
// the exception.
//
// Threads: may be called from any thread; reads the environment and the file system only.
#pragma once

#include <string>
#include <vector>

namespace vorn::common {

class FileSystem {
 public:
  static std::string FindFile(const std::string& name, const std::vector<std::string>& directories = {});
  static std::string FindFileOrThrow(const std::string& name, const std::vector<std::string>& directories = {});
};

}  // namespace vorn::common
