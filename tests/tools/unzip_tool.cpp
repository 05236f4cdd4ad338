// Runs the launcher's own Unzip from the command line, so that archives made
// by other tools can be checked end to end (and big ones measured):
//   unzip_tool.exe ARCHIVE DESTINATION
// Prints each path handled, then "error: TEXT" if extraction stopped; exits
// with 0 on success and 1 on error.
#include <string>

#include "platform/platform.h"
#include "program/utils/extract.h"

int wmain(int, wchar_t**) {
  using namespace pelmoradin;
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) {
    platform::WriteStderr("usage: unzip_tool ARCHIVE DESTINATION\n");
    return 2;
  }
  Result<std::vector<std::string>> r = Unzip(args[1], args[2]);
  std::string out;
  for (const std::string& name : r.partial()) out += name + "\n";
  if (r.err) out += "error: " + r.err.text + "\n";
  platform::WriteStdout(out);
  return r.err ? 1 : 0;
}
