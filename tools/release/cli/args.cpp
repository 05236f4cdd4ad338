#include "cli/args.h"

#include <cstddef>

namespace pelmoradin::release {

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

bool SplitArgs(const std::vector<std::string>& args, const std::vector<std::string>& names,
               Options& options, std::vector<std::string>& positional, std::string& why,
               const std::vector<std::string>& repeatable, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    bool known = false, flag = false;
    for (const std::string& n : names) known = known || n == name;
    for (const std::string& n : flags) flag = flag || n == name;
    if (!known && !flag) {
      why = "unknown option " + name;
      return false;
    }
    if (flag) {
      if (inline_value) {
        why = name + " takes no value";
        return false;
      }
      value = "1";
    } else if (!inline_value) {
      if (i + 1 >= args.size()) {
        why = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    bool once = true;
    for (const std::string& n : repeatable) once = once && n != name;
    for (const auto& [n, v] : options) {
      if (once && n == name) {
        why = name + " given twice";
        return false;
      }
    }
    options.emplace_back(name, value);
  }
  return true;
}

std::string Option(const Options& options, const std::string& name) {
  for (const auto& [n, v] : options) {
    if (n == name) return v;
  }
  return "";
}

std::vector<std::string> Values(const Options& options, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : options) {
    if (n == name) values.push_back(v);
  }
  return values;
}

std::string SpaceSeparated(const std::vector<std::string>& positional) {
  std::string out;
  for (const std::string& p : positional) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string CountError(const std::string& command, const std::vector<std::string>& names,
                       const std::vector<std::string>& positional) {
  if (positional.size() < names.size()) {
    std::string missing;
    for (size_t i = positional.size(); i < names.size(); ++i) {
      missing += (missing.empty() ? "" : " and ") + names[i];
    }
    if (positional.empty()) return command + " needs " + missing;
    return command + " needs " + missing + " after " + names[positional.size() - 1] + " " +
           positional.back();
  }
  std::string wanted;
  for (const std::string& n : names) wanted += (wanted.empty() ? "" : " and ") + n;
  return command + " takes " + (names.size() == 1 ? "one " : "") + wanted + " only; got " +
         std::to_string(positional.size()) + ": " + SpaceSeparated(positional);
}

}  // namespace pelmoradin::release
