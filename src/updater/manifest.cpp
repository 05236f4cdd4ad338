// Only OS-independent code.
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace pelmoradin {
namespace {

using json = nlohmann::json;

enum class Field { Unknown, Version, Files, Folder, Action, Name, Download, Multiarch, Amd64, X32, Url, Hash };

enum class Frame { Manifest, Files, Item, Download, UrlHash, Skip };

struct FieldName {
  const char* name;
  Field field;
};

constexpr FieldName kManifestFields[] = {{"version", Field::Version}, {"files", Field::Files}};
constexpr FieldName kItemFields[] = {{"folder", Field::Folder},
                                     {"action", Field::Action},
                                     {"name", Field::Name},
                                     {"download", Field::Download}};
constexpr FieldName kDownloadFields[] = {
    {"multiarch", Field::Multiarch}, {"amd64", Field::Amd64}, {"x32", Field::X32}};
constexpr FieldName kUrlHashFields[] = {{"url", Field::Url}, {"hash", Field::Hash}};

// Case folding for key matching: ASCII letters to upper case, and the two
// non-ASCII letters whose simple fold is an ASCII letter (U+017F long s to
// S, U+212A Kelvin sign to K).
std::string Fold(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out.push_back('S');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out.push_back('K');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

template <size_t N>
Field Match(const FieldName (&fields)[N], const std::string& key) {
  for (const FieldName& f : fields) {
    if (key == f.name) return f.field;
  }
  const std::string folded = Fold(key);
  for (const FieldName& f : fields) {
    if (folded == Fold(f.name)) return f.field;
  }
  return Field::Unknown;
}

struct Context {
  Frame frame;
  Field pending = Field::Unknown;  // the field whose value comes next
  size_t index = 0;                // Files: next element; Skip: nesting depth
  itemToUpdate* item = nullptr;
  itemDownload* download = nullptr;
  urlAndHash* urlHash = nullptr;
};

// SAX handler that fills a newVersion as the parser reports the value.
struct ManifestDecoder {
  newVersion result;
  std::vector<Context> stack;
  bool sawValue = false;
  std::string typeError;  // the first one; decoding goes on regardless

  void TypeError(std::string_view what, std::string_view field) {
    if (typeError.empty()) {
      typeError = "json: cannot unmarshal " + std::string(what) + " into field " + std::string(field);
    }
  }

  // The element of "files" that the next value decodes into.
  itemToUpdate& NextFilesElement(Context& files) {
    if (files.index >= result.Files.size()) result.Files.resize(files.index + 1);
    return result.Files[files.index++];
  }

  enum class Kind { Null, Bool, Integer, Number, String };

  // A scalar value in the current position.
  void Scalar(Kind kind, std::string_view what, bool b = false, int64_t i = 0,
              const std::string* s = nullptr) {
    if (stack.empty()) {
      if (kind != Kind::Null) TypeError(what, "manifest");
      return;
    }
    Context& top = stack.back();
    if (top.frame == Frame::Skip) return;
    if (top.frame == Frame::Files) {
      NextFilesElement(top);
      if (kind != Kind::Null) TypeError(what, "files element");
      return;
    }
    const Field field = top.pending;
    top.pending = Field::Unknown;
    if (kind == Kind::Null) {
      if (field == Field::Files) result.Files.clear();
      return;
    }
    switch (field) {
      case Field::Unknown:
        return;
      case Field::Version:
        if (kind == Kind::Integer) {
          result.Version = i;
        } else {
          TypeError(what, "version");
        }
        return;
      case Field::Folder:
        if (kind == Kind::Bool) {
          top.item->Folder = b;
        } else {
          TypeError(what, "folder");
        }
        return;
      case Field::Action:
      case Field::Name:
      case Field::Url:
      case Field::Hash: {
        if (kind != Kind::String) {
          TypeError(what, "text field");
          return;
        }
        std::string* target = field == Field::Action ? &top.item->Action
                              : field == Field::Name ? &top.item->Name
                              : field == Field::Url  ? &top.urlHash->URL
                                                     : &top.urlHash->Hash;
        *target = *s;
        return;
      }
      default:
        TypeError(what, "object or array field");
        return;
    }
  }

  // Pushes a frame that swallows a compound value.
  void Skip() { stack.push_back({Frame::Skip, Field::Unknown, 1}); }

  // nlohmann's SAX interface.
  bool null() {
    sawValue = true;
    Scalar(Kind::Null, "null");
    return true;
  }
  bool boolean(bool v) {
    sawValue = true;
    Scalar(Kind::Bool, "bool", v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    sawValue = true;
    Scalar(Kind::Integer, "number", false, v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    sawValue = true;
    // Beyond the signed 64-bit range: a number that does not fit.
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) {
      Scalar(Kind::Number, "number");
    } else {
      Scalar(Kind::Integer, "number", false, static_cast<int64_t>(v));
    }
    return true;
  }
  bool number_float(json::number_float_t, const std::string&) {
    sawValue = true;
    Scalar(Kind::Number, "number");
    return true;
  }
  bool string(std::string& v) {
    sawValue = true;
    Scalar(Kind::String, "string", false, 0, &v);
    return true;
  }
  bool binary(json::binary_t&) { return true; }

  bool start_object(size_t) {
    sawValue = true;
    if (stack.empty()) {
      stack.push_back({Frame::Manifest});
      return true;
    }
    Context& top = stack.back();
    if (top.frame == Frame::Skip) {
      ++top.index;
      return true;
    }
    if (top.frame == Frame::Files) {
      Context item{Frame::Item};
      item.item = &NextFilesElement(top);
      stack.push_back(item);
      return true;
    }
    const Field field = top.pending;
    top.pending = Field::Unknown;
    Context next{Frame::UrlHash};
    switch (field) {
      case Field::Download:
        next.frame = Frame::Download;
        next.download = &top.item->Download;
        break;
      case Field::Multiarch:
        next.urlHash = &top.download->Multiarch;
        break;
      case Field::Amd64:
        next.urlHash = &top.download->Amd64;
        break;
      case Field::X32:
        next.urlHash = &top.download->X32;
        break;
      case Field::Unknown:
        Skip();
        return true;
      default:
        TypeError("object", "scalar or array field");
        Skip();
        return true;
    }
    stack.push_back(next);
    return true;
  }

  bool key(std::string& k) {
    Context& top = stack.back();
    switch (top.frame) {
      case Frame::Manifest:
        top.pending = Match(kManifestFields, k);
        break;
      case Frame::Item:
        top.pending = Match(kItemFields, k);
        break;
      case Frame::Download:
        top.pending = Match(kDownloadFields, k);
        break;
      case Frame::UrlHash:
        top.pending = Match(kUrlHashFields, k);
        break;
      default:
        break;
    }
    return true;
  }

  bool start_array(size_t) {
    sawValue = true;
    if (stack.empty()) {
      TypeError("array", "manifest");
      Skip();
      return true;
    }
    Context& top = stack.back();
    if (top.frame == Frame::Skip) {
      ++top.index;
      return true;
    }
    if (top.frame == Frame::Files) {
      NextFilesElement(top);
      TypeError("array", "files element");
      Skip();
      return true;
    }
    const Field field = top.pending;
    top.pending = Field::Unknown;
    if (field == Field::Files) {
      stack.push_back({Frame::Files});
      return true;
    }
    if (field != Field::Unknown) TypeError("array", "non-array field");
    Skip();
    return true;
  }

  bool end_compound() {
    Context& top = stack.back();
    if (top.frame == Frame::Skip && --top.index > 0) return true;
    if (top.frame == Frame::Files) result.Files.resize(top.index);
    stack.pop_back();
    return true;
  }
  bool end_object() { return end_compound(); }
  bool end_array() { return end_compound(); }

  std::string syntaxError;
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError = e.what();
    return false;
  }
};

}  // namespace

Result<newVersion> DecodeManifest(std::string_view body) {
  using R = Result<newVersion>;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return R::Failed(Fail("invalid character 'ï' looking for beginning of value"));
  }
  ManifestDecoder decoder;
  const bool ok = json::sax_parse(body.begin(), body.end(), &decoder,
                                  json::input_format_t::json, /*strict=*/false);
  if (!ok || !decoder.sawValue) {
    return R::Failed(Fail(decoder.syntaxError.empty() ? "unexpected end of JSON input"
                                                       : decoder.syntaxError));
  }
  if (!decoder.typeError.empty()) return R::Failed(Fail(decoder.typeError));
  return R::Ok(std::move(decoder.result));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// U+FFFD and 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, len};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s, 0);
    if (!IsSpace(r) || r == 0xFFFD) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = DecodeRune(s, start);
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

Result<int64_t> ParseVersion(std::string_view content) {
  const std::string_view text = TrimSpace(content);
  const std::string quoted = "strconv.ParseInt: parsing \"" + std::string(text) + "\": ";
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Result<int64_t>::Failed(Fail(quoted + "invalid syntax"));
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Result<int64_t>::Failed(Fail(quoted + "value out of range"));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Result<int64_t>::Failed(Fail(quoted + "invalid syntax"));
  }
  return Result<int64_t>::Ok(value);
}

}  // namespace pelmoradin

namespace pelmoradin {

Error CheckItemName(std::string_view name) {
  const Error bad = Fail("nome de item inválido: \"" + std::string(name) + "\"");
  if (name.empty() || name[0] == '/' || name[0] == '\\') return bad;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return bad;
  }
  int depth = 0;  // elements below the home directory at this point
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view elem = name.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (--depth < 0) return bad;
    } else {
      ++depth;
    }
  }
  return depth > 0 ? Error{} : bad;
}

}  // namespace pelmoradin
