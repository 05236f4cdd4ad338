#include "program/utils/write.h"

#include "program/utils/log.h"

namespace pelmoradin {

Result<size_t> WriteProgress::Write(std::string_view chunk) {
  progress += static_cast<int64_t>(chunk.size());
  onProgress();
  return platform::Write(*Writer, chunk);
}

void WriteProgress::onProgress() const { Print(ProgressLine(progress, Total, DestinationName)); }

void WriteProgress::Finish() const { Print("\n"); }

}  // namespace pelmoradin
