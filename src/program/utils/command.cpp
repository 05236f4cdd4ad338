#include "program/utils/command.h"

#include "program/utils/clock.h"

namespace pelmoradin {

std::shared_ptr<platform::Command> Cmd(const std::string& path,
                                       const std::vector<std::string>& args) {
  auto cmd = std::make_shared<platform::Command>();
  cmd->path = path;
  cmd->args.reserve(args.size() + 1);
  cmd->args.push_back(path);
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  return cmd;
}

Error StartChild(platform::Command& cmd, Error (*start)(platform::Command&)) {
  Error err = start(cmd);
  if (!err || err.code != platform::kChildSetUpFailed) return err;
  clock::Sleep(clock::kStartRetryPause);
  return start(cmd);
}

}  // namespace pelmoradin
