/*
 * Checks SniffMediaType against one table that pairs raw bytes with the exact media type string
 * they must yield. A single loop walks the table, and the rows share no state, so their order
 * carries no meaning. Near misses sit beside many of the matches, which pins where a rule stops as
 * well as where it applies.
 */
#include "platform/httpserver/internal/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web::httpserver::internal {
namespace {

using namespace std::string_literals;

TEST(SniffMediaType, FollowsTheRuleTable) {
  const std::string html = "text/html; charset=utf-8";
  // Also the expected result for a near miss in plain characters: a tag without its terminator
  // falls back to this, not to HTML.
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  struct Case {
    // Literals with a NUL byte need the s suffix, which keeps their full length; converted from a
    // plain literal, the icon row 00 00 01 00 would become an empty string. A literal split in
    // two, as in \x00 followed by asm, ends the hex escape before a letter that is also a hex
    // digit.
    std::string data;
    std::string want;
  };
  // Three of the bounds: <!-- x --> has a space after the opening <!-- and is HTML, while <!---->
  // has a dash there and is text. The ftyp box of size 0x14 is exactly 20 bytes long, with mp41 in
  // its last four. A NUL after 512 letters sits at index 512, outside the examined bytes; after
  // 511 letters it is inside.
  const Case cases[] = {
      // HTML rules: after leading whitespace, any letter case, then SP or '>'.
      {"<!DOCTYPE html>\n", html},
      {"<!doctype HTML lang=x>", html},
      {" \t\r\n<HtMl lang=x>", html},
      {"\x0C<head>", html},
      {"<script>", html}, {"<IFRAME ", html}, {"<h1>", html}, {"<div>", html}, {"<font>", html},
      {"<table>", html}, {"<a href=x>", html}, {"<style>", html}, {"<title>", html},
      {"<b>", html}, {"<body>", html}, {"<br>", html}, {"<p>", html},
      {"<!-- x -->", html},
      {"<!---->", text},
      {"<html\n>", text},
      {"<br/>", text},
      {"<p/>", text},
      {"<html", text},  // the terminating byte must exist
      {"\xEF\xBB\xBF<!DOCTYPE html><html>", text},
      // XML: case-sensitive, no terminator needed.
      {"  <?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"<?XML version='1.0'?>", text},
      // Signatures at offset 0.
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF", text},
      {"\xFE\xFF\x00" "a"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00" "a"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", text},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMW\n", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00mp41"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypisommp42"s, binary},  // only the minor version says mp4
      {"\x00\x00\x00\x15" "ftypisom\x00\x00\x00\x00mp41"s, binary},  // size not a multiple of 4
      {"\x00\x00\x00\x40" "ftypisom\x00\x00\x00\x00mp41"s, binary},  // box longer than the data
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"Rar \x1A\x07\x00"s, binary},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {".snd....", text},
      // Text or binary by the bytes of the first 512.
      {"hello\x1Bworld", text},
      {"hello\x00world"s, binary},
      {"a\x0B" "b", binary},
      {"a\x0C" "b", text},
      {"{\"a\":1}", text},
      {"\n", text},
      {"\xC5\xBE" "ena", text},
      {std::string(512, 'a') + '\0', text},
      {std::string(511, 'a') + '\0', binary},
  };
  for (const Case& c : cases) {
    // Failures in this scope carry the row's input, with unprintable bytes escaped. EXPECT_EQ does
    // not stop the loop, so one run reports each failing row.
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(SniffMediaType(c.data), c.want);
  }
}

}  // namespace
}  // namespace web::httpserver::internal
