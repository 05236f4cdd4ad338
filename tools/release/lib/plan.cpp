#include "lib/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/ntfscase.h"
#include "core/report.h"
#include "lib/launcherrules.h"

namespace pelmoradin::release {
namespace {

constexpr const char* kJarName = "quenvalira.services.jar";

bool SameOnNtfs(const std::string& a, const std::string& b) {
  return ntfs::UpCaseName(a) == ntfs::UpCaseName(b);
}

// The previous item an item replaces: same action family, one file on
// NTFS. nullptr: none.
const itemToUpdate* PreviousOf(const newVersion& previous, const PlannedItem& item) {
  for (const itemToUpdate& old : previous.Files) {
    if (old.Action == item.action && SameOnNtfs(old.Name, item.name)) return &old;
  }
  return nullptr;
}

const std::string& HashOf(const itemToUpdate& item) {
  return item.Download.Multiarch.URL.empty() ? item.Download.Amd64.Hash : item.Download.Multiarch.Hash;
}

// Why a removal needs its own --allow-remove; empty when --allow-removals
// is enough.
std::string ProtectedBecause(const PlannedRemoval& removal) {
  if (SameOnNtfs(removal.name, kJarName)) return "the application's jar";
  if (SameOnNtfs(removal.name, kLauncherName)) return "the launcher";
  if (removal.folder) return "a whole folder";
  return "";
}

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

std::vector<std::string> Removals(const newVersion& previous,
                                  const std::vector<std::string>& newNames) {
  // Compared as NTFS compares names: removing "Lib" or "Äpfel.txt" after
  // installing "lib" or "äpfel.txt" would delete the new item.
  std::set<std::string> keep;
  for (const std::string& name : newNames) keep.insert(ntfs::UpCaseName(name));
  std::map<std::string, std::string> gone;  // by the NTFS form: one removal per file
  for (const itemToUpdate& old : previous.Files) {
    const std::string folded = ntfs::UpCaseName(old.Name);
    if ((old.Action == "update" || old.Action == "remove") && !keep.count(folded) &&
        !CheckReleaseNameOnNtfs(old.Name)) {
      gone.emplace(folded, old.Name);
    }
  }
  std::vector<std::string> names;
  for (const auto& [folded, name] : gone) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t FetchedBy(const newVersion& installed, const std::vector<PlannedItem>& items) {
  uint64_t bytes = 0;
  for (const PlannedItem& item : items) {
    const itemToUpdate* old = PreviousOf(installed, item);
    if (!old || HashOf(*old) != item.hash || old->Name != item.name || old->Folder != item.folder) {
      bytes += item.size;
    }
  }
  return bytes;
}

Plan MakePlan(int64_t version, const newVersion* previous, const std::vector<PlannedItem>& items,
              const std::vector<std::string>& removals) {
  Plan plan;
  plan.version = version;
  plan.hasPrevious = previous != nullptr;
  if (previous) plan.previousVersion = previous->Version;
  for (const PlannedItem& item : items) {
    PlanLine line;
    line.item = item;
    const itemToUpdate* old = previous ? PreviousOf(*previous, item) : nullptr;
    if (!old) {
      line.change = Change::kAdded;
    } else if (HashOf(*old) == item.hash && old->Name == item.name && old->Folder == item.folder) {
      line.change = Change::kUnchanged;
    } else {
      line.change = Change::kChanged;
    }
    plan.fetchBytes += item.size;
    if (line.change != Change::kUnchanged) plan.newBytes += item.size;
    plan.items.push_back(std::move(line));
  }
  for (const std::string& name : removals) {
    PlannedRemoval removal;
    removal.name = name;
    if (previous) {
      for (const itemToUpdate& old : previous->Files) {
        if ((old.Action == "update" || old.Action == "updateLauncher") && SameOnNtfs(old.Name, name)) {
          removal.fresh = true;
          removal.folder = old.Folder;
        }
      }
    }
    plan.removals.push_back(std::move(removal));
  }
  return plan;
}

std::string FormatPlan(const Plan& plan) {
  std::string out = "plan: version " + std::to_string(plan.version);
  out += plan.hasPrevious ? " against version " + std::to_string(plan.previousVersion) + "\n"
                          : ", no previous release: every item is added\n";
  for (const PlanLine& line : plan.items) {
    const char* what = line.change == Change::kAdded     ? "  added     "
                       : line.change == Change::kChanged ? "  changed   "
                                                         : "  unchanged ";
    out += what + line.item.name + (line.item.folder ? " (folder)" : "") + ": " +
           Bytes(line.item.size) + "\n";
  }
  for (const PlannedRemoval& removal : plan.removals) {
    out += (removal.fresh ? "  removed   " : "  still removed ") + removal.name +
           (removal.folder ? " (folder)" : "") +
           (removal.fresh ? "\n" : " (removed by an earlier release, kept for desktops that skipped it)\n");
  }
  // The launcher leaves alone an item it holds unchanged (with the proof
  // its last run recorded), so what a desktop fetches depends on what it
  // holds: on the previous release only what changed.
  const std::string skip = " (what it holds unchanged it does not fetch again)\n";
  if (!plan.hasPrevious) return out + "a desktop fetches at most every item, " + Bytes(plan.fetchBytes) + skip;
  out += "a desktop on version " + std::to_string(plan.previousVersion) + " fetches the changed and added items, " +
         Bytes(plan.newBytes) + "; one on an older version at most every item, " + Bytes(plan.fetchBytes) + skip;
  return out;
}

std::string PlanJson(const Plan& plan) {
  std::string out = "{\n  \"version\": " + std::to_string(plan.version) + ",\n  \"previous\": " +
                    (plan.hasPrevious ? std::to_string(plan.previousVersion) : "null") + ",\n  \"items\": [";
  const char* comma = "";
  for (const PlanLine& line : plan.items) {
    const char* change = line.change == Change::kAdded     ? "added"
                         : line.change == Change::kChanged ? "changed"
                                                           : "unchanged";
    out += comma + std::string("\n    {\"change\": \"") + change + "\", \"action\": " +
           QuoteJson(line.item.action) + ", \"name\": " + QuoteJson(line.item.name) +
           ", \"folder\": " + (line.item.folder ? "true" : "false") +
           ", \"size\": " + std::to_string(line.item.size) + ", \"sha256\": " + QuoteJson(line.item.hash) + "}";
    comma = ",";
  }
  out += std::string(plan.items.empty() ? "" : "\n  ") + "],\n  \"removals\": [";
  comma = "";
  for (const PlannedRemoval& removal : plan.removals) {
    out += comma + std::string("\n    {\"name\": ") + QuoteJson(removal.name) +
           ", \"folder\": " + (removal.folder ? "true" : "false") +
           ", \"fresh\": " + (removal.fresh ? "true" : "false") + "}";
    comma = ",";
  }
  out += std::string(plan.removals.empty() ? "" : "\n  ") + "],\n  \"fetch_bytes\": " +
         std::to_string(plan.fetchBytes) + ",\n  \"new_bytes\": " + std::to_string(plan.newBytes) + "\n}\n";
  return out;
}

Error CheckRemovals(const Plan& plan, const RemovalPermission& permission) {
  std::string refused;
  for (const PlannedRemoval& removal : plan.removals) {
    if (!removal.fresh) continue;
    bool named = false;
    for (const std::string& allowed : permission.names) named = named || SameOnNtfs(allowed, removal.name);
    if (named) continue;
    const std::string why = ProtectedBecause(removal);
    if (why.empty() && permission.all) continue;
    refused += "\n  " + removal.name + ": ";
    refused += why.empty() ? "allow it with --allow-remove " + removal.name + " (or every removal with --allow-removals)"
                           : why + ", only --allow-remove " + removal.name + " allows it";
  }
  for (const std::string& allowed : permission.names) {
    bool removed = false;
    for (const PlannedRemoval& removal : plan.removals) {
      removed = removed || (removal.fresh && SameOnNtfs(allowed, removal.name));
    }
    if (!removed) refused += "\n  --allow-remove " + allowed + ": the release does not remove it";
  }
  if (refused.empty()) return Error{};
  return Fail("the release removes what was not allowed (see the plan above):" + refused);
}

}  // namespace pelmoradin::release
