#include "utils/log.h"

#include "platform/platform.h"
#include "utils/logline.h"

namespace pelmoradin {

void Log(std::string_view message) {
  platform::WriteStderr(FormatLogLine(platform::LocalNow(), message));
}

void Log(std::initializer_list<std::string_view> parts) { Log(JoinMessage(parts)); }

void Print(std::string_view text) { platform::WriteStdout(text); }

}  // namespace pelmoradin
