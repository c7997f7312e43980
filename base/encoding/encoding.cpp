/*
 * Converts bytes to base64 or hex text and back. Both base64 directions pick their alphabet and
 * padding rule through IsURL and IsPadded; encoding indexes the alphabet string, decoding a
 * 256-entry reverse table built from it at compile time. Both decoders check the characters they
 * convert before converting them, so the later lookups never meet the -1 that marks a foreign
 * byte, and such a byte is reported with its position.
 */
#include "base/encoding/encoding.h"

#include <array>
#include <cstdint>

namespace encoding {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 v) { return v == Base64::kURL || v == Base64::kRawURL; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }

using DecodeTable = std::array<int8_t, 256>;

// Entries are indexed through unsigned char because plain char may be signed, which would turn
// bytes from 0x80 up into wrong indexes. "=" stays at -1 like any other byte outside the alphabet.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& e : t) e = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

errors::Error Illegal(size_t at) { return errors::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string EncodeBase64(std::string_view data, Base64 variant) {
  std::string_view alphabet = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: the single byte "M" (0x4D) gives 0x4D0000, so indexes 19 and
  // 16, "TQ", followed by "==" in the padded variants.
  uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[n >> 18];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (IsPadded(variant)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64 variant) {
  const DecodeTable& table = IsURL(variant) ? kURLTable : kStdTable;
  size_t n = text.size();
  size_t data_len = n;  // characters before the padding
  if (IsPadded(variant)) {
    if (n % 4 != 0) {
      // The first character that cannot belong: a "=" too early, or the end.
      for (size_t i = 0; i < n; ++i) {
        if (table[static_cast<unsigned char>(text[i])] < 0) return Fail(Illegal(i));
      }
      return Fail(Illegal(n));
    }
    if (n >= 1 && text[n - 1] == '=') --data_len;
    // A "=" second from the end is dropped even when the last character is not one: "AB=C" then
    // leaves three characters, and the loop below refuses the "=" at byte 2.
    if (n >= 2 && text[n - 2] == '=') --data_len;
  }
  for (size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) return Fail(Illegal(i));
  }
  size_t tail = data_len % 4;
  if (tail == 1) return Fail(Illegal(data_len));  // one character cannot make a byte (unpadded forms only)
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  auto val = [&](size_t k) { return static_cast<uint32_t>(table[static_cast<unsigned char>(text[k])]); };
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  // Two characters carry 12 bits, one byte and 4 spare bits that must be zero: "TQ" (19, 16) gives
  // 19 << 2 | 1 = 77, "M", while "TR" is refused at byte 1.
  if (tail == 2) {
    if (val(i + 1) & 0x0F) return Fail(Illegal(i + 1));
    out += static_cast<char>(val(i) << 2 | val(i + 1) >> 4);
  } else if (tail == 3) {
    if (val(i + 2) & 0x03) return Fail(Illegal(i + 2));
    // Three characters carry 18 bits; without the 2 spare ones checked above, 16 remain for the
    // last two bytes.
    uint32_t v = val(i) << 10 | val(i + 1) << 4 | val(i + 2) >> 2;
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string EncodeHex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Characters are checked before the length, so "abg" reports the "g" at byte 2 rather than an
  // odd length.
  for (size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) < 0) {
      auto b = static_cast<unsigned char>(text[i]);
      std::string shown = b >= 0x20 && b < 0x7F ? std::string(1, text[i]) : fmt::format("\\x{:02x}", b);
      return Fail(errors::Errorf("invalid hex byte '{}' at input byte {}", shown, i));
    }
  }
  if (text.size() % 2 != 0) return Fail(errors::New("odd length hex string"));
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
  }
  return out;
}

}  // namespace encoding
