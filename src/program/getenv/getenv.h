// Where things are: the home directory and the Java runtime.
#pragma once

#include <string>

namespace pelmoradin {

// QUENVALIRA_HOME, read afresh every time; "" when unset, which makes every
// path under it relative to the working folder.
std::string BaseDir();

// The Java runtime folder whose bin/java.exe the supervisor starts, or "".
std::string JavaHome();

// The first entry of `parent`, in byte order of names, that holds
// bin/java.exe; "" when there is none.
std::string javaExists(const std::string& parent);

}  // namespace pelmoradin
