/*
 * Works out which encoding an XML file is in, refuses bytes known not to fit it, and has pugixml
 * parse the rest. The bytes are tested first for the 16- and 32-bit forms, then for the encoding
 * name in the declaration; each accepted name leads to a check, a conversion or a pugixml setting.
 * Windows-1252 is turned into UTF-8 before parsing. Each failure leaves its reason in the caller's
 * error string.
 */
#include "kv3_bridge/xml_file.hpp"

#include <optional>
#include <string_view>

#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

// substr stops at the end of a shorter text, so the comparison is then simply false.
bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Files in a 16- or 32-bit encoding, recognised as the XML rules describe.
bool is_wide_encoding(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the literals, where a plain C string would end at
  // the first. FF FE also catches the UTF-32 little-endian mark, FF FE 00 00.
  return starts_with_bytes(b, "\xFF\xFE"sv) || starts_with_bytes(b, "\xFE\xFF"sv) ||
         starts_with_bytes(b, "\x00\x00\xFE\xFF"sv) || starts_with_bytes(b, "<\x00?\x00"sv) ||
         starts_with_bytes(b, "\x00<\x00?"sv) || starts_with_bytes(b, "<\x00\x00\x00"sv) ||
         starts_with_bytes(b, "\x00\x00\x00<"sv);
}

// The encoding name of a leading XML declaration, empty when there is none.
std::string declared_encoding(std::string_view b) {
  if (starts_with_bytes(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  if (!starts_with_bytes(b, "<?xml")) return {};
  const auto end = b.find("?>");
  // Without a closing ?> end is npos, and the rest of the text is searched.
  std::string_view decl = b.substr(0, end);
  const auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  // 8 is the length of "encoding"; an equals sign and a quoted name must follow, with blanks
  // allowed around the sign.
  decl.remove_prefix(pos + 8);
  decl = trim(decl);
  if (decl.empty() || decl[0] != '=') return {};
  decl = trim(decl.substr(1));
  if (decl.empty() || (decl[0] != '"' && decl[0] != '\'')) return {};
  const char quote = decl[0];
  const auto close = decl.find(quote, 1);
  if (close == std::string_view::npos) return {};
  std::string name(decl.substr(1, close - 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// windows-1252 bytes 0x80-0x9F; 0 marks the five unassigned ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, so cp must be below 0x10000, as single bytes and the table's
// char16_t entries are. 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t cp = b;
    if (b >= 0x80 && b <= 0x9F) {
      cp = kCp1252High[b - 0x80];
      if (cp == 0) return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

bool load_xml_file(const std::filesystem::path& path, pugi::xml_document& doc, std::string& error) {
  auto file = read_file(path);
  if (!file) {
    error = "cannot read " + path.string();
    return false;
  }
  std::string bytes = std::move(*file);
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  if (is_wide_encoding(bytes)) {
    encoding = pugi::encoding_auto;
  } else {
    const std::string declared = declared_encoding(bytes);
    if (declared.empty() || declared == "utf-8" || declared == "utf8") {
      if (!is_valid_utf8(bytes)) {
        error = "the file is not valid UTF-8";
        return false;
      }
    } else if (declared == "iso-8859-1" || declared == "iso8859-1" || declared == "iso_8859-1" ||
               declared == "latin-1" || declared == "latin1" || declared == "l1") {
      encoding = pugi::encoding_latin1;
    } else if (declared == "us-ascii" || declared == "ascii") {
      // ASCII is a subset of UTF-8, so bytes that pass can be parsed as UTF-8 unchanged.
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
          error = "the file is not valid US-ASCII";
          return false;
        }
      }
    } else if (declared == "windows-1252" || declared == "cp1252") {
      auto converted = cp1252_to_utf8(bytes);
      if (!converted) {
        error = "the file is not valid windows-1252";
        return false;
      }
      // The text is UTF-8 from here on, so encoding stays encoding_utf8 although the declaration
      // inside still names windows-1252.
      bytes = std::move(*converted);
    } else {
      error = "unsupported encoding '" + declared + "'";
      return false;
    }
  }
  // load_buffer copies the bytes, so the document does not depend on this local string.
  const pugi::xml_parse_result result =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, encoding);
  if (!result) {
    error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  if (!doc.document_element()) {
    error = "no root element";
    return false;
  }
  return true;
}

}  // namespace kv3
