// Only OS-independent code.
#include "core/signature.h"

#include <algorithm>

#include "core/text.h"

namespace pelmoradin::signature {
namespace {

using R = Result<std::vector<Entry>>;

R Malformed(const std::string& why) { return R::Failed(Fail("malformed signature file: " + why)); }

// Exactly 2 * N lowercase hex digits into N bytes; false for anything else.
template <size_t N>
bool ReadHex(std::string_view hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int byte = 0;
    for (const char c : hex.substr(2 * i, 2)) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;  // upper case too: one spelling per file
      }
      byte = byte * 16 + digit;
    }
    out[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

// "ecdsa-p256-sha256 <64 hex> <128 hex>", single blanks, nothing else.
bool ReadLine(std::string_view line, Entry& entry) {
  const size_t idAt = kAlgorithm.size() + 1;
  const size_t signatureAt = idAt + 2 * entry.keyId.size() + 1;
  if (line.size() != signatureAt + 2 * entry.signature.size()) return false;
  if (line.substr(0, kAlgorithm.size()) != kAlgorithm || line[idAt - 1] != ' ' ||
      line[signatureAt - 1] != ' ') {
    return false;
  }
  return ReadHex(line.substr(idAt, signatureAt - 1 - idAt), entry.keyId) &&
         ReadHex(line.substr(signatureAt), entry.signature);
}

std::string Hex(const uint8_t* bytes, size_t size) {
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

Result<std::vector<Entry>> Parse(std::string_view file) {
  if (file.size() > kMaxFileSize) return Malformed("more than 4096 bytes");
  if (file.empty() || file.back() != '\n') return Malformed("no line feed at the end");
  std::vector<Entry> entries;
  size_t lineNumber = 0;
  for (size_t at = 0; at < file.size();) {
    const size_t end = file.find('\n', at);  // found: the file ends in LF
    const std::string_view line = file.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != kHeader) return Malformed("line 1");
      continue;
    }
    if (entries.size() == kMaxEntries) return Malformed("more than 16 signatures");
    Entry entry;
    if (!ReadLine(line, entry)) return Malformed("line " + std::to_string(lineNumber));
    const bool repeated = std::any_of(entries.begin(), entries.end(),
                                      [&](const Entry& e) { return e.keyId == entry.keyId; });
    if (repeated) return Malformed("line " + std::to_string(lineNumber) + " repeats a key id");
    entries.push_back(entry);
  }
  if (entries.empty()) return Malformed("no signature");
  return R::Ok(std::move(entries));
}

std::string Format(const std::vector<Entry>& entries) {
  std::string out(kHeader);
  out += '\n';
  for (const Entry& entry : entries) {
    out += kAlgorithm;
    out += ' ' + Hex(entry.keyId.data(), entry.keyId.size());
    out += ' ' + Hex(entry.signature.data(), entry.signature.size());
    out += '\n';
  }
  return out;
}

}  // namespace pelmoradin::signature
