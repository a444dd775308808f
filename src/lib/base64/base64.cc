/*
 * Encodes and decodes Base64 with two tables built at compile time. Encoding turns three bytes
 * into two 12-bit look-ups in PAIRS; decoding gathers four 6-bit values from DECODE and skips what
 * has none.
 */
#include "base64/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace sondar {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  // -1 marks a character outside the alphabet; 0 would not do, as it is the value of "A".
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto DECODE = make_decode_table();

// The two characters of every 12-bit group: one look-up per two characters
// halves the work of encoding (a third of the instructions answering a request took).
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (int i = 0; i < 4096; ++i) {
    table[2 * i] = ALPHABET[i >> 6];
    table[2 * i + 1] = ALPHABET[i & 63];
  }
  return table;
}
constexpr auto PAIRS = make_pair_table();

}  // namespace

// data must not view out's own storage, because the resize may move it.
void base64_append(std::string& out, std::string_view data) {
  size_t at = out.size();
  out.resize(at + base64_size(data.size()));
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give "Fu".
    std::memcpy(o, &PAIRS[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &PAIRS[2 * (v & 0xfff)], 2);
    o += 4;
  }
  // One or two bytes are left, and the missing bits stay zero: "M" becomes "TQ==".
  if (size_t rest = data.size() - i) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view data) {
  std::string out;
  base64_append(out, data);
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int have = 0;  // alphabet characters read of the current group
  for (char c : text) {
    if (c == '=') {
      if (have < 2) continue;  // stray padding where data is due: skip it
      if (have == 2) {
        // Two characters hold 12 bits, of which the last 4 are filler: "TQ" is 1232, and 1232 >> 4
        // is 77, "M". Three hold 18 bits with 2 of filler.
        out += char(group >> 4);
      } else {
        out += char(group >> 10);
        out += char((group >> 2) & 0xff);
      }
      return out;
    }
    int8_t v = DECODE[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    group = (group << 6) | uint32_t(v);
    if (++have == 4) {
      out += char((group >> 16) & 0xff);
      out += char((group >> 8) & 0xff);
      out += char(group & 0xff);
      group = 0;
      have = 0;
    }
  }
  return out;
}

}  // namespace sondar
