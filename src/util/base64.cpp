/*
 * Encodes bytes as standard Base64 with "=" padding, turning each group of three input bytes into
 * four alphabet characters.
 */
#include "util/base64.h"

namespace velto {

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact output length, for example 5 bytes give 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
  // bits.
  auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(data[at])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two characters plus "==", and two bytes give three plus "=". For
  // example "M" (0x4D) encodes as "TQ==".
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace velto
