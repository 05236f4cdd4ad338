// Only OS-independent code: the PE image's resource tree (the PE/COFF
// format: the MS-DOS stub's pointer to the PE header, the optional
// header's resource data directory, the section that holds it).
#include "core/peresource.h"

namespace pelmoradin::peresource {
namespace {

// Signatures, offsets and sizes of the PE/COFF headers.
constexpr uint16_t kMzSignature = 0x5a4d;          // "MZ"
constexpr size_t kDosPeOffsetField = 0x3c;         // e_lfanew
constexpr uint32_t kPeSignature = 0x00004550;      // "PE\0\0"
constexpr size_t kCoffHeaderLen = 20;
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr size_t kPe32DirectoryCount = 92;         // NumberOfRvaAndSizes
constexpr size_t kPe32PlusDirectoryCount = 108;
constexpr uint32_t kResourceDirectory = 2;         // data directory index
constexpr size_t kSectionHeaderLen = 40;
// The resource tree: three levels (type, name, language) of directories.
constexpr size_t kDirectoryLen = 16;
constexpr size_t kDirectoryEntryLen = 8;
constexpr size_t kDataEntryLen = 16;
constexpr uint32_t kSubdirectoryBit = 0x80000000;
constexpr uint32_t kNameIsStringBit = 0x80000000;
constexpr uint32_t kAnyId = 0xffffffff;  // the first integer id (the language level)

using R = Result<std::string>;

// Little-endian fields at an offset, checked against the bytes.
struct Bytes {
  std::string_view data;
  bool Has(uint64_t at, uint64_t size) const { return at <= data.size() && size <= data.size() - at; }
  uint16_t U16(size_t at) const {
    return static_cast<uint16_t>(Byte(at) | (Byte(at + 1) << 8));
  }
  uint32_t U32(size_t at) const {
    return uint32_t{Byte(at)} | (uint32_t{Byte(at + 1)} << 8) | (uint32_t{Byte(at + 2)} << 16) |
           (uint32_t{Byte(at + 3)} << 24);
  }
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(data[at]); }
};

R Damaged(const std::string& why) { return R::Failed(Fail("damaged resource section (" + why + ")")); }

// The resource section as a byte run, with its virtual address (the data
// entries give addresses, the directory entries offsets into the section).
struct Section {
  std::string_view bytes;
  uint32_t rva = 0;
};

Result<Section> ResourceSection(const Bytes& image) {
  using S = Result<Section>;
  if (!image.Has(0, kDosPeOffsetField + 4) || image.U16(0) != kMzSignature) {
    return S::Failed(Fail("not a Windows program (no MZ header)"));
  }
  const uint32_t pe = image.U32(kDosPeOffsetField);               // e_lfanew
  if (!image.Has(pe, 4 + kCoffHeaderLen) || image.U32(pe) != kPeSignature) {
    return S::Failed(Fail("not a Windows program (no PE header)"));
  }
  const size_t coff = pe + 4;
  const uint16_t sectionCount = image.U16(coff + 2);              // NumberOfSections
  const uint16_t optionalLen = image.U16(coff + 16);              // SizeOfOptionalHeader
  const size_t optional = coff + kCoffHeaderLen;
  if (!image.Has(optional, optionalLen) || optionalLen < 2) {
    return S::Failed(Fail("not a Windows program (short optional header)"));
  }
  const uint16_t magic = image.U16(optional);                     // Magic
  size_t countAt;
  if (magic == kMagicPe32Plus) {
    countAt = kPe32PlusDirectoryCount;
  } else if (magic == kMagicPe32) {
    countAt = kPe32DirectoryCount;
  } else {
    return S::Failed(Fail("not a Windows program (unknown optional header)"));
  }
  if (countAt + 4 > optionalLen) return S::Failed(Fail("not a Windows program (no data directories)"));
  const uint32_t directoryCount = image.U32(optional + countAt);  // NumberOfRvaAndSizes
  const size_t directoryAt = optional + countAt + 4 + 8 * size_t{kResourceDirectory};
  if (directoryCount <= kResourceDirectory || directoryAt + 8 > optional + optionalLen) {
    return S::Failed(Fail("not a Windows program (no resource directory)"));
  }
  const uint32_t resourceRva = image.U32(directoryAt);            // VirtualAddress
  const uint32_t resourceSize = image.U32(directoryAt + 4);       // Size
  if (resourceRva == 0 || resourceSize == 0) {
    return S::Failed(Fail("not a Windows program (no resources)"));
  }
  const size_t sections = optional + optionalLen;
  if (!image.Has(sections, uint64_t{sectionCount} * kSectionHeaderLen)) {
    return S::Failed(Fail("not a Windows program (section table past the end)"));
  }
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t header = sections + i * kSectionHeaderLen;
    const uint32_t virtualAddress = image.U32(header + 12);        // VirtualAddress
    const uint32_t rawSize = image.U32(header + 16);               // SizeOfRawData
    const uint32_t rawAt = image.U32(header + 20);                 // PointerToRawData
    if (resourceRva < virtualAddress || resourceRva - virtualAddress >= rawSize) continue;
    if (!image.Has(rawAt, rawSize)) {
      return S::Failed(Fail("damaged resource section (section data past the end)"));
    }
    Section section;
    section.bytes = image.data.substr(rawAt, rawSize).substr(resourceRva - virtualAddress);
    section.rva = resourceRva;
    return S::Ok(section);
  }
  return S::Failed(Fail("damaged resource section (no section holds it)"));
}

// The entry for integer `id` in the directory at `at`: its OffsetToData,
// or false. Named entries come first and are skipped.
bool FindEntry(const Bytes& tree, size_t at, uint32_t id, uint32_t& offset, std::string& why) {
  if (!tree.Has(at, kDirectoryLen)) {
    why = "directory past the end";
    return false;
  }
  const size_t named = tree.U16(at + 12);                          // NumberOfNamedEntries
  const size_t ids = tree.U16(at + 14);                            // NumberOfIdEntries
  const size_t entries = at + kDirectoryLen;
  if (!tree.Has(entries, (named + ids) * kDirectoryEntryLen)) {
    why = "directory entries past the end";
    return false;
  }
  for (size_t i = 0; i < named + ids; ++i) {
    const size_t entry = entries + i * kDirectoryEntryLen;
    const uint32_t name = tree.U32(entry);                         // Name or Id
    if ((name & kNameIsStringBit) != 0) continue;
    if (id != kAnyId && name != id) continue;
    offset = tree.U32(entry + 4);                                  // OffsetToData
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> Find(std::string_view image, uint16_t type, uint16_t id) {
  Result<Section> section = ResourceSection(Bytes{image});
  if (section.err) return R::Failed(section.err);
  const Bytes tree{section.value().bytes};
  const std::string missing = "no resource " + std::to_string(type) + "/" + std::to_string(id);
  // Type, then name, then the first language; each a subdirectory but the
  // last, which is a data entry.
  const uint32_t wanted[3] = {type, id, kAnyId};
  size_t at = 0;
  for (int level = 0; level < 3; ++level) {
    uint32_t offset = 0;
    std::string why;
    if (!FindEntry(tree, at, wanted[level], offset, why)) {
      return why.empty() ? R::Failed(Fail(missing)) : Damaged(why);
    }
    const bool subdirectory = (offset & kSubdirectoryBit) != 0;
    if (subdirectory != (level < 2)) return Damaged("unexpected entry at level " + std::to_string(level + 1));
    at = offset & ~kSubdirectoryBit;
  }
  if (!tree.Has(at, kDataEntryLen)) return Damaged("data entry past the end");
  const uint32_t dataRva = tree.U32(at);                           // OffsetToData (an address)
  const uint32_t size = tree.U32(at + 4);                          // Size
  if (dataRva < section.value().rva || !tree.Has(dataRva - section.value().rva, size)) {
    return Damaged("resource data outside the section");
  }
  return R::Ok(std::string(tree.data.substr(dataRva - section.value().rva, size)));
}

}  // namespace pelmoradin::peresource
