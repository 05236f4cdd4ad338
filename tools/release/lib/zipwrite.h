// Deterministic zip archives of a folder: the same files give the same
// bytes, whenever and wherever the archive is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "lib/files.h"

namespace pelmoradin::release {

// One archive member: its stored name ("a/b.txt", or "a/" for a folder),
// the file it comes from (empty for a folder) and which file that was when
// the folder was listed.
struct ZipMember {
  std::string name;
  std::string source;
  FileId id;
};

// Every file and folder under `folder`, folders with a trailing slash,
// sorted byte-wise by name (so a folder comes before what it holds). Refuses
// what a Windows desktop could not extract faithfully: symbolic links and
// other special files, and names that CheckMemberName refuses. The walk
// opens each folder inside the one above it without following a link, so a
// folder swapped for a link meanwhile is refused, never listed through; with
// `listed`, `folder` itself must still be the folder that was listed.
Result<std::vector<ZipMember>> CollectMembers(const std::string& folder,
                                              const Listed* listed = nullptr);

// A member name as the launcher extracts it under Windows: valid UTF-8, no
// backslash, none of the characters Windows forbids in names (<>:"|?* and
// control characters), no element ending in a dot or a blank nor named as a
// Windows device (CON, NUL, COM1, ...), and inside the destination by the
// launcher's own rule (zip::ExtractionPath). CollectMembers also refuses two
// names that differ only in letter case.
Error CheckMemberName(const std::string& name);

// The launcher's containment rule for one archive entry (zip::ExtractionPath,
// path::IsContained) inside the folder `folderName` of a home directory.
// The reason names no path: callers put the entry's name before it, as it
// is in the archive, never the Windows path the rule builds to test it:
//   "a/../../x: Windows would not extract it inside its folder as named
//   (empty or rooted, a colon, "..", a device name such as CON or NUL, or an
//   element ending in a dot or a blank)"
Error CheckEntryPath(const std::string& folderName, const std::string& name);

// Writes the members as a zip archive to `zipPath` (created, never
// overwritten). Every field that could vary is fixed:
//   - entries in the given order, no extra fields, no comments;
//   - files deflated at level 6 (zlib raw deflate), folders stored empty;
//   - time 1980-01-01 00:00:00 (the earliest a zip can hold);
//   - made by MS-DOS (0) version 2.0, UTF-8 name flag set, external
//     attributes 0 for files and 0x10 (directory) for folders, so the
//     launcher writes plain writable files whatever their modes here.
// No ZIP64: an archive past 4 GiB or 65,535 entries is refused. Each file is
// opened as OpenListed opens it: no link followed, and the very file that
// CollectMembers listed, or the archive is refused.
Error WriteZip(const std::vector<ZipMember>& members, const std::string& zipPath);

}  // namespace pelmoradin::release
