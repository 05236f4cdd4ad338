// What a release changes against the previous one, before anything is
// written: the plan that `build` prints (and `build --dry-run` prints
// alone), and the permission every new removal needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/manifest.h"

namespace pelmoradin::release {

// One update or updateLauncher item of the new release, as it was staged.
struct PlannedItem {
  std::string action;  // "update" or "updateLauncher"
  std::string name;
  bool folder = false;
  uint64_t size = 0;  // of what a desktop downloads (a folder's zip)
  std::string hash;
};

enum class Change { kAdded, kChanged, kUnchanged };

struct PlanLine {
  Change change = Change::kAdded;
  PlannedItem item;
};

// A name the new release removes.
struct PlannedRemoval {
  std::string name;
  bool folder = false;
  // true: the previous release had the item (a new removal, which needs
  // permission); false: an earlier release removed it and the removal is
  // carried forward for desktops that skip releases.
  bool fresh = false;
};

struct Plan {
  int64_t version = 0;
  bool hasPrevious = false;
  int64_t previousVersion = 0;
  std::vector<PlanLine> items;         // in manifest order
  std::vector<PlannedRemoval> removals;  // sorted by name
  // Every item of the manifest: the most a desktop fetches (one on an old
  // release). The changed and added items' bytes: what a desktop on the
  // previous release fetches, and what a cache in front of the origin has
  // not seen yet.
  uint64_t fetchBytes = 0;
  uint64_t newBytes = 0;
};

// The `remove` items a new release needs: every update item of the previous
// manifest that the new release no longer has, and the previous `remove`
// items still absent (a desktop may skip releases, and only the latest
// manifest is ever applied). Names compare without regard to case, as on
// Windows. Sorted by name, each once.
std::vector<std::string> Removals(const newVersion& previous,
                                  const std::vector<std::string>& newNames);

// The plan of a release: `items` against the previous release's (proven)
// manifest, or all added without one; `removals` as Removals gives them.
// Names compare as NTFS compares them ("Lib" after "lib" is a change).
Plan MakePlan(int64_t version, const newVersion* previous, const std::vector<PlannedItem>& items,
              const std::vector<std::string>& removals);

// What a desktop that installed `installed` fetches of the new release's
// items: those it does not hold with the same name and bytes.
uint64_t FetchedBy(const newVersion& installed, const std::vector<PlannedItem>& items);

// The plan as `build` prints it, one line per item and removal, then the
// bytes.
std::string FormatPlan(const Plan& plan);
// The same as one JSON object (`build --dry-run --json`), for scripts:
//   {"version": 7, "previous": 6 (null without one),
//    "items": [{"change": "added"|"changed"|"unchanged", "action": "update",
//               "name": "lib", "folder": true, "size": 1234, "sha256": "..."}],
//    "removals": [{"name": "old.txt", "folder": false, "fresh": true}],
//    "fetch_bytes": 1234, "new_bytes": 1234}
// where a removal that is not fresh was made by an earlier release.
std::string PlanJson(const Plan& plan);

// Which removals the operator allowed: names given with --allow-remove, and
// --allow-removals for every removal the plan shows.
struct RemovalPermission {
  std::vector<std::string> names;
  bool all = false;
};

// Every new removal must be allowed. --allow-removals is not enough for the
// application's jar, the launcher or a whole folder: each of these needs its
// own --allow-remove NAME, since a release folder that merely lacks them
// (a copy cut short, a wrong folder) would otherwise delete the application
// on every desktop. Carried-forward removals need nothing (they were
// allowed when they were new). A --allow-remove NAME that the plan does not
// newly remove is refused too, so a misspelt name is not taken for a
// permission. The error lists every refused name with why.
Error CheckRemovals(const Plan& plan, const RemovalPermission& permission);

}  // namespace pelmoradin::release
