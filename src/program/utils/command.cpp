#include "program/utils/command.h"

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

}  // namespace pelmoradin
