// The item store of a tree or a site, its items/ folder, and what it proves
// of a release's manifest. An item's bytes live at items/<sha256>/<file>,
// under the hash of those bytes; a manifest names them by URL, and counts
// for the tool only as far as the store holds those very bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/manifest.h"
#include "lib/files.h"

namespace pelmoradin::release {

// Where an item's bytes live in the tree, relative to its root: the hash
// names the folder, so a URL never changes meaning and may be cached for
// ever ("items/<sha256>/lib.zip").
std::string ItemPath(const std::string& hash, const std::string& fileName);

// Where the index of an item's parts lives beside it (lib/itemindex.h):
// "items/<sha256>/lib.zip.index". An index is made from the item's bytes
// alone, so it belongs to the hash folder as the item does, and goes
// wherever the item goes: into a new tree, kept by prune, checked before
// a release that names it is served.
std::string IndexPath(const std::string& hash, const std::string& fileName);

// The download a desktop takes of an item: multiarch when its URL is set,
// else amd64.
const urlAndHash& Chosen(const itemToUpdate& item);

// The file of the store that proves an item: items/<hash>/<file>.
struct Proof {
  std::string hash;
  std::string file;
};

// A release as its store bears it out (the previous release of a build, or
// a site's release to be served): the items of its manifest that the store
// itself proves, each with the file that proves it, and where the store is.
//
// A manifest item is only a claim: a version.json edited by hand, or copied
// from elsewhere, may name items that were never published, and whatever it
// names would turn into `remove` items carried into every later release.
// So an item of the manifest counts only when the store holds its file as a
// regular file (no link followed at any element) whose bytes hash to the
// folder it lies in:
//   - update and updateLauncher: items/<hash>/<name> (<name>.zip for a
//     folder), <hash> being the item's own;
//   - remove: any items/<hash>/<name> or items/<hash>/<name>.zip. A release
//     that removes a name keeps the last file it had in its tree for this
//     reason (see CarryProof in commands/build.cpp), so the proof goes
//     forward with the removal.
// What the store does not prove is left out, with a line in the log.
struct ProvenRelease {
  newVersion manifest;        // the proven items only
  std::vector<Proof> proofs;  // the proof of each, in the same order
  std::string dir;            // where items/ is: the tree, or a site's store
  std::vector<itemToUpdate> unproven;  // the items left out
};

// A release as its store proves it: its manifest in manifestDir, its items
// under storeDir/items (the same folder for a tree, a site's store for a
// site's release); `log` names each item left out.
Result<ProvenRelease> ReadProvenRelease(const std::string& manifestDir, const std::string& storeDir,
                                        std::string& log);

// The file of a proof, opened from the store's folder `dir` element by
// element without following a link, and checked again (a regular file whose
// bytes hash right) where it is used: a tree may carry many removals, and
// their files are not all kept open.
Result<UniqueFd> OpenProof(const std::string& dir, const Proof& proof);

// The bytes of the index file beside an item of the store in `dir`
// (IndexPath), opened like a proof (no link followed at any element): a
// regular file of at most blockindex::kMaxIndexBytes.
Result<std::string> ReadStoreIndex(const std::string& dir, const Proof& proof);

// What a release's manifest needs from a store (a tree's or a site's
// items/): the files that prove its items, as tree paths
// ("items/<sha256>/<file>", each once: the file of every update and
// updateLauncher item and, when the manifest names one, its index file;
// for every remove item the file that lets the next release carry it), and
// those of its update and updateLauncher items that no file of the store
// proves ("update app.jar": missing or damaged), or whose named index the
// store lacks or holds with other bytes than the manifest's hash ("update
// app.jar (its index)": a desktop would fetch that item whole).
struct StoreNeeds {
  int64_t version = 0;
  std::vector<std::string> files;
  std::vector<std::string> missing;
};
Result<StoreNeeds> ReleaseNeeds(const std::string& manifestDir, const std::string& storeDir);

}  // namespace pelmoradin::release
