// Strict base64 (RFC 4648) and hexadecimal text.
//
// The decoders accept only the exact form their variant produces: a byte
// outside the alphabet (line breaks and the other variant's characters
// included), missing, misplaced or unexpected "=" padding, and non-zero bits
// after the last whole byte are refused with
// "illegal base64 data at input byte N" (N counted from 0).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace encoding {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded with "="
  kURL,     // A-Z a-z 0-9 - _, padded with "="
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL-safe alphabet, no padding
};

std::string EncodeBase64(std::string_view data, Base64 variant = Base64::kStd);
Result<std::string> DecodeBase64(std::string_view text, Base64 variant = Base64::kStd);

// Lower-case hexadecimal, two digits a byte, high nibble first.
std::string EncodeHex(std::string_view data);
// Accepts upper- and lower-case digits; an odd length gives "odd length hex
// string", any other byte "invalid hex byte 'g' at input byte N".
Result<std::string> DecodeHex(std::string_view text);

}  // namespace encoding
