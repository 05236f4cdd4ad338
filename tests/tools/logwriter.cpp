// Writes console lines to the log file in the home directory through the
// launcher's own code, so that tests can have several processes share the
// file as the launcher, its hand-over copy and a refused launcher do.
//   logwriter.exe NAME COUNT
// Prints COUNT lines "NAME I " and 1,000 bytes of filler, I from 0 up.
#include <string>

#include "platform/platform.h"
#include "program/utils/log.h"

int wmain(int, wchar_t**) {
  using namespace pelmoradin;
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 3) return 2;
  const int count = std::stoi(args[2]);
  const std::string filler(1000, 'p');
  UseLogFile(true);
  for (int i = 0; i < count; ++i) Print(args[1] + " " + std::to_string(i) + " " + filler + "\n");
  return 0;
}
