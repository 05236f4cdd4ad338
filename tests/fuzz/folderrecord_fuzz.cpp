// libFuzzer target: any bytes as a folder record (<folder>.updater_rec),
// which anyone who can write to the home directory can change. Beyond "no
// crash", the reader accepts one spelling only: a record it accepts is
// exactly what the writer makes of what it read, and stays within the
// format's bounds, every path one the format allows.
// A failed property aborts, which libFuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/folderrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmoradin;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  Result<folderrecord::Record> record = folderrecord::Parse(file);
  if (!record.err) {
    if (record.value().entries.size() > folderrecord::kMaxEntries) std::abort();
    for (const folderrecord::Entry& entry : record.value().entries) {
      if (!folderrecord::IsRecordPath(entry.path)) std::abort();
    }
    Result<std::string> again = folderrecord::Format(record.value());
    if (again.err || again.value() != file) std::abort();
  }
  return 0;
}
