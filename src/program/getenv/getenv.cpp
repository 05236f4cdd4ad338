#include "program/getenv/getenv.h"

#include <algorithm>

#include "platform/platform.h"
#include "core/path.h"

namespace pelmoradin {
namespace {

// Present unless Windows says it does not exist (errors 2, 3, 53): a folder
// we may not read, or a drive that is not ready, still counts, so that the
// search does not silently skip past a runtime it merely cannot see.
bool isPresent(const std::string& p) { return !platform::IsNotExist(platform::Stat(p).err); }

}  // namespace

std::string BaseDir() { return platform::Getenv("QUENVALIRA_HOME"); }

std::string javaExists(const std::string& parent) {
  if (!isPresent(parent)) return "";
  Result<std::vector<std::string>> names = platform::ReadDirNames(parent);
  if (names.err) return "";
  // Byte order, so upper case sorts before lower case and "jdk-11" before
  // "jdk1.8": the choice is by name only, never by version.
  std::sort(names.value().begin(), names.value().end());
  for (const std::string& name : names.value()) {
    if (isPresent(path::Join({parent, name, "bin", "java.exe"}))) {
      return path::Join({parent, name});
    }
  }
  return "";
}

std::string JavaHome() {
  // JAVA_HOME is trusted as it is: a wrong value shows up as a failed launch.
  std::string fromEnv = platform::Getenv("JAVA_HOME");
  if (!fromEnv.empty()) return fromEnv;
  for (const char* folder : {"C:\\Program Files\\Java", "C:\\Program Files (x86)\\Java"}) {
    std::string found = javaExists(folder);
    if (!found.empty()) return found;
  }
  std::string bundled = path::Join({BaseDir(), "jdk"});
  return isPresent(bundled) ? bundled : "";
}

}  // namespace pelmoradin
