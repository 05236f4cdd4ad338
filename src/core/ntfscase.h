// Names compared as NTFS compares them. Only OS-independent code.
//
// NTFS ignores case through its upper-case table: two names are one file
// when every UTF-16 code unit of one, mapped through the table, equals the
// same unit of the other. The table holds the Unicode simple uppercase
// mapping of each unit:
//   - beyond ASCII: "Äpfel.txt" and "äpfel.txt" are one name, and so are
//     "ΣΟΦΙΑ", "σοφια" and "σοφιας"'s final "ς" against "Σ";
//   - one unit for one unit, no expansion: "straße" and "STRASSE" are two
//     names;
//   - a surrogate maps to itself, so letters outside the BMP keep their case
//     ("𐐨" and "𐐀" are two names);
//   - no normalisation: a precomposed "é" and "e" with a combining accent
//     are two names.
// A volume's table is written when it is formatted, from that Windows's
// Unicode data; ours is generated from a recent one (ntfscasetable.cpp), so
// it may fold a letter that an old volume keeps apart. Folding more only
// ever refuses a release or keeps a file that an old desktop could have
// dropped; it never lets one file overwrite another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmoradin::ntfs {

// One row of the generated table: the units first, first + step, ..., last
// map to unit + delta.
struct UpCaseRun {
  uint16_t first;
  uint16_t last;
  uint8_t step;
  int32_t delta;
};

// The generated table (ntfscasetable.cpp), sorted by `first`, runs apart.
extern const UpCaseRun kUpCaseRuns[];
extern const size_t kUpCaseRunCount;

// One UTF-16 code unit through the table: u'ä' -> u'Ä', u'ß' -> u'ß'.
char16_t UpCase(char16_t unit);

// A UTF-8 name with every character of the BMP mapped through the table;
// characters beyond it and bytes that are not UTF-8 stay as they are. Two
// valid UTF-8 names are one name on NTFS exactly when these are equal:
// "Äpfel.txt" and "äPFEL.TXT" both give "ÄPFEL.TXT".
std::string UpCaseName(std::string_view name);

}  // namespace pelmoradin::ntfs
