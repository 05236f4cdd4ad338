// Only OS-independent code.
#include "core/io.h"

#include <string>

namespace pelmoradin::io {

Error Copy(const Reader& read, const Writer& write) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    Result<size_t> n = read(buffer.data(), buffer.size());
    if (n.err) return n.err;
    if (n.value() == 0) return {};
    if (Error err = write(std::string_view(buffer.data(), n.value()))) return err;
  }
}

}  // namespace pelmoradin::io
