// libFuzzer target: the command-line quoting and splitting. The input is
// read two ways:
//   - as arguments separated by NUL bytes: quoting them and splitting the
//     line gives the same arguments back;
//   - as a raw command line: what it splits into, quoted and split again,
//     stays the same, so a line we build from a parent's arguments is read
//     back by the child as the parent meant it.
// A failed property aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin::cmdline;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  if (SplitCommandLine(BuildCommandLine(args)) != args) std::abort();
  for (const std::string& arg : args) {
    if (SplitCommandLine(QuoteArg(arg)) != std::vector<std::string>{arg}) std::abort();
  }

  const std::vector<std::string> split = SplitCommandLine(input);
  if (SplitCommandLine(BuildCommandLine(split)) != split) std::abort();
  return 0;
}
