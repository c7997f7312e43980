// The files the tunnel service reads to learn the user's tokens, both written
// by another program: the hardware-identity file (JSON with a base64 key) and
// the encrypted token file. The first byte picks what the rest is:
//   0: the hardware-identity file, with a token file sealed under a fixed key
//   1: the token file as it is on disk, with a valid hardware-identity file
//   2: the token record's plain text, sealed with the valid key (reaches the
//      record's decoding, in both the current and the older layout)
// The files live in a private temporary directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/encoding/encoding.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vekwgs/token_reader.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tokens-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::string kKey(32, '\x5a');

std::string ValidHardwareID() {
  return R"({"id":"device-1","key":")" + encoding::EncodeBase64(kKey) + R"(","updaterId":"u","utilityId":"x"})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string hw = Dir() + "/hardware-id";
  const std::string tok = Dir() + "/tokens.json";
  const std::string sealedRecord =
      vek::crypto::Encrypt(R"({"reporting":"r","access":"a"})", encoding::EncodeHex(kKey)).value();
  switch (data[0] % 3) {
    case 0:
      Write(hw, rest);
      Write(tok, sealedRecord);
      break;
    case 1:
      Write(hw, ValidHardwareID());
      Write(tok, rest);
      break;
    default: {
      Write(hw, ValidHardwareID());
      std::string sealed = vek::crypto::Encrypt(rest, encoding::EncodeHex(kKey)).value();
      if (!rest.empty() && (static_cast<unsigned char>(rest[0]) & 1)) {
        // nonce ‖ ciphertext ‖ tag becomes nonce ‖ tag ‖ ciphertext.
        std::string raw = encoding::DecodeBase64(sealed).value();
        raw = raw.substr(0, 12) + raw.substr(raw.size() - 16) + raw.substr(12, raw.size() - 28);
        sealed = encoding::EncodeBase64(raw);
      }
      Write(tok, sealed);
    }
  }
  (void)vek::wgs::readKeyFromHardwareId(hw);
  (void)vek::wgs::getToken(hw, tok);
  return 0;
}
