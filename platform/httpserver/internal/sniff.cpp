#include "platform/httpserver/internal/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace web::httpserver::internal {
namespace {

bool isWs(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, LF, FF, CR and ESC (0x1B) fall in the gaps, so they still count as text, as do bytes from
// 0x80 up, which UTF-8 needs.
constexpr bool isBinaryByte(unsigned c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr auto kBinary = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = isBinaryByte(c);
  return t;
}();

// Case-insensitive for letters, exact for other bytes; then a tag-terminating byte.
bool htmlAt(std::string_view d, std::size_t f, std::string_view pat) {
  // Equality fails too, because one byte must follow the pattern: data ending right after "<B"
  // does not match.
  if (f + pat.size() >= d.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    auto c = static_cast<unsigned char>(d[f + i]);
    const auto p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). It is done only where the pattern has a
    // letter, so the '1' of "<H1" is compared unchanged.
    if (p >= 'A' && p <= 'Z') c &= 0xDF;
    if (c != p) return false;
  }
  const auto tt = static_cast<unsigned char>(d[f + pat.size()]);
  return tt == ' ' || tt == '>';
}

// `?` in `pat` matches any byte.
bool maskedAt(std::string_view d, std::size_t o, std::string_view pat) {
  // Bytes under a '?' must still be present, but the pattern may end exactly where the data does.
  if (o + pat.size() > d.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '?' && d[o + i] != pat[i]) return false;
  }
  return true;
}

bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t size = (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(d[3])};
  // The big-endian box size must fit in the data given, which the caller has cut to 512 bytes.
  if (size % 4 != 0 || d.size() < size) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t o = 8; o < size; o += 4) {
    // Offset 12 holds the minor version, not a brand. With size 24, offsets 8, 16 and 20 are
    // checked.
    if (o == 12) continue;
    if (d.substr(o, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlPatterns[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--",
};

struct Magic {
  std::string_view pattern;  // '?' = any byte
  std::string_view type;
};

// Matched at offset 0, in order. Patterns with a literal '?' byte do not occur here.
constexpr Magic kMagic[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF??", "text/plain; charset=utf-16be"},
    {"\xFF\xFE??", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF?", "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF????WEBPVP", "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"FORM????AIFF", "audio/aiff"},
    {"ID3", "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"RIFF????AVI ", "video/avi"},
    {"RIFF????WAVE", "audio/wave"},
};

// Patterns containing zero bytes need the sv suffix, or their length would stop at the first zero.
// "\x00" stands apart from "asm" because the escape would otherwise take in the 'a' as a hex
// digit.
constexpr Magic kMagicAfterMp4[] = {
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"??????????????????????????????????LP", "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "application/wasm"},
};

}  // namespace

std::string_view SniffMediaType(std::string_view data) {
  const std::string_view d = data.substr(0, kSniffLen);
  std::size_t f = 0;
  while (f < d.size() && isWs(static_cast<unsigned char>(d[f]))) ++f;
  for (const std::string_view pat : kHtmlPatterns) {
    if (htmlAt(d, f, pat)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no terminating byte.
  if (d.substr(f, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (maskedAt(d, 0, m.pattern)) return m.type;
  }
  if (isMp4(d)) return "video/mp4";
  for (const Magic& m : kMagicAfterMp4) {
    if (maskedAt(d, 0, m.pattern)) return m.type;
  }
  for (const char c : d) {
    if (kBinary[static_cast<unsigned char>(c)]) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web::httpserver::internal
