// The application framework's resource-file finder.
//
// A resource is named relative to the framework's configuration search path, the environment
// variable CFGPATH: a list of directories separated by ':' (empty entries are skipped). FindFile
// returns "<directory>/<name>" for the first directory, in list order, under which an entry of that
// name exists (a directory counts too), or the empty text when none holds it, CFGPATH is unset or
// empty, or the name is empty or absolute (an absolute name is not a resource name).
//
// Threads: may be called from any thread; it reads the environment and the file system only.
#pragma once

#include <string>

namespace sek {

class Helper {
 public:
  static std::string FindFile(const std::string& name);
  // A file the framework is told to read: the name as given when it exists (absolute, or relative
  // to the working directory), else FindFile's answer; empty when neither holds it.
  static std::string ResolveFile(const std::string& name);
};

}  // namespace sek
