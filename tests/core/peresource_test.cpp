#include "core/peresource.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmoradin {
namespace {

// A small PE32+ image with one section holding the resource tree
//   type 10 (RCDATA) / id 1 / language 0x409 -> "the record\n"
// laid out as the linker lays it out: the tree's directories and entries
// give offsets into the section, the data entry an address (RVA).
struct Image {
  std::string bytes;
  void Put16(size_t at, uint32_t v) {
    bytes[at] = static_cast<char>(v & 0xff);
    bytes[at + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  void Put32(size_t at, uint32_t v) {
    Put16(at, v & 0xffff);
    Put16(at + 2, v >> 16);
  }
};

constexpr size_t kPe = 0x40;
constexpr size_t kOptional = kPe + 4 + 20;
constexpr size_t kOptionalLen = 240;
constexpr size_t kSectionTable = kOptional + kOptionalLen;
constexpr size_t kRaw = 0x200;  // the section's bytes in the file
constexpr uint32_t kRva = 0x1000;
const std::string kRecord = "the record\n";

Image MakeImage(uint32_t type = 10, uint32_t id = 1) {
  Image image;
  image.bytes.assign(kRaw + 0x100, '\0');
  image.Put16(0, 0x5a4d);                        // "MZ"
  image.Put32(0x3c, kPe);                        // e_lfanew
  image.Put32(kPe, 0x00004550);                  // "PE\0\0"
  image.Put16(kPe + 4 + 2, 1);                   // NumberOfSections
  image.Put16(kPe + 4 + 16, kOptionalLen);       // SizeOfOptionalHeader
  image.Put16(kOptional, 0x20b);                 // PE32+
  image.Put32(kOptional + 108, 16);              // NumberOfRvaAndSizes
  image.Put32(kOptional + 112 + 2 * 8, kRva);    // resource directory: VirtualAddress
  image.Put32(kOptional + 112 + 2 * 8 + 4, 0x100);  //                  Size
  image.Put32(kSectionTable + 12, kRva);         // VirtualAddress
  image.Put32(kSectionTable + 16, 0x100);        // SizeOfRawData
  image.Put32(kSectionTable + 20, kRaw);         // PointerToRawData
  // Three directories of one id entry each, then the data entry and data.
  const uint32_t levels[3] = {type, id, 0x409};
  for (size_t level = 0; level < 3; ++level) {
    const size_t dir = kRaw + level * 24;
    image.Put16(dir + 14, 1);                    // NumberOfIdEntries
    image.Put32(dir + 16, levels[level]);        // Id
    const uint32_t next = static_cast<uint32_t>((level + 1) * 24);
    image.Put32(dir + 20, level < 2 ? (next | 0x80000000u) : next);  // OffsetToData
  }
  image.Put32(kRaw + 72, kRva + 88);             // data entry: OffsetToData (RVA)
  image.Put32(kRaw + 76, static_cast<uint32_t>(kRecord.size()));  // Size
  image.bytes.replace(kRaw + 88, kRecord.size(), kRecord);
  return image;
}

TEST(PeResource, FindsTheResourceByTypeAndId) {
  Result<std::string> found = peresource::Find(MakeImage().bytes, peresource::kTypeRcdata, 1);
  ASSERT_FALSE(found.err) << found.err.text;
  EXPECT_EQ(found.value(), kRecord);
  // Data after the image (an overlay) changes nothing.
  Result<std::string> overlaid = peresource::Find(MakeImage().bytes + "\0launcher 2", 10, 1);
  ASSERT_FALSE(overlaid.err) << overlaid.err.text;
  EXPECT_EQ(overlaid.value(), kRecord);
}

TEST(PeResource, RefusesWhatIsNotThere) {
  struct Case {
    const char* what;
    std::string image;
    const char* error;
  } cases[] = {
      {"another type", MakeImage(16, 1).bytes, "no resource 10/1"},
      {"another id", MakeImage(10, 2).bytes, "no resource 10/1"},
      {"not a program", "MZ launcher", "not a Windows program (no MZ header)"},
      {"empty", "", "not a Windows program (no MZ header)"},
      {"no PE header", MakeImage().bytes.substr(0, kPe + 2),
       "not a Windows program (no PE header)"},
      {"cut in the section table", MakeImage().bytes.substr(0, kSectionTable + 20),
       "not a Windows program (section table past the end)"},
      {"cut in the section", MakeImage().bytes.substr(0, kRaw + 50),
       "damaged resource section (section data past the end)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peresource::Find(c.image, 10, 1).err.text, c.error) << c.what;
  }
  Image pointsOutside = MakeImage();
  pointsOutside.Put32(kRaw + 72, kRva + 0xf8);   // the data runs past the section
  EXPECT_EQ(peresource::Find(pointsOutside.bytes, 10, 1).err.text,
            "damaged resource section (resource data outside the section)");
  Image loops = MakeImage();
  loops.Put32(kRaw + 24 + 20, 0x80000000u);      // the name level points back at the root
  EXPECT_EQ(peresource::Find(loops.bytes, 10, 1).err.text,
            "damaged resource section (unexpected entry at level 3)");
}

// Every cut of a valid image is refused with an error, never read past.
TEST(PeResource, EveryTruncationFailsCleanly) {
  const std::string image = MakeImage().bytes;
  for (size_t size = 0; size < kRaw + 88 + kRecord.size(); ++size) {
    EXPECT_TRUE(peresource::Find(image.substr(0, size), 10, 1).err) << size;
  }
}

}  // namespace
}  // namespace pelmoradin
