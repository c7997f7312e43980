/*
 * Encodes single WebSocket frames onto a caller's buffer and decodes a byte stream back into
 * messages. Incoming bytes go through Reader::Feed to parse, which consumes complete frames and
 * leaves an unfinished tail in pending_ for the next call. Fragments of a data message collect
 * separately in message_, with inMessage_ and messageType_ carrying their state across calls. The
 * first error is kept in failed_ and ends the reader's use. Append and parse share mask, since XOR
 * with the same key both masks and unmasks.
 */
#include "common/wsframe/wsframe.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/encoding/encoding.h"

namespace vek::wsframe {

namespace {

bool isControl(uint8_t op) { return op >= 8; }
bool isKnown(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// XORs data with the mask key, whose bytes start at offset k of the key.
void mask(char* data, size_t n, const uint8_t key[4]) {
  uint64_t wide;
  uint8_t rep[8];
  // The four key bytes are laid out twice, so XORing eight bytes at a time gives the bytewise
  // result on either byte order. The wide loop stops at a multiple of 8, which keeps key[i % 4] in
  // phase for the tail: 11 bytes take one wide step, then i = 8 to 10 use key bytes 0 to 2.
  for (int i = 0; i < 8; ++i) rep[i] = key[i % 4];
  std::memcpy(&wide, rep, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ key[i % 4]);
}

}  // namespace

void Append(std::string& out, Opcode op, std::string_view payload, const uint32_t* maskKey) {
  const size_t n = payload.size();
  uint8_t h[kMaxHeader];
  size_t hl = 0;
  h[hl++] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op));
  const uint8_t m = maskKey ? 0x80 : 0;
  // The shortest length form that fits is chosen, because parse refuses longer ones: 125 sits in
  // the second byte, while 300 becomes 126 followed by 0x01 0x2c.
  if (n < 126) {
    h[hl++] = static_cast<uint8_t>(m | n);
  } else if (n <= 0xffff) {
    h[hl++] = static_cast<uint8_t>(m | 126);
    h[hl++] = static_cast<uint8_t>(n >> 8);
    h[hl++] = static_cast<uint8_t>(n);
  } else {
    h[hl++] = static_cast<uint8_t>(m | 127);
    for (int s = 56; s >= 0; s -= 8) h[hl++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> s);
  }
  uint8_t key[4] = {};
  if (maskKey) {
    std::memcpy(key, maskKey, 4);
    std::memcpy(h + hl, key, 4);
    hl += 4;
  }
  // Appending may reallocate out, so the new frame's place is remembered as an offset, not a
  // pointer.
  const size_t at = out.size();
  out.append(reinterpret_cast<const char*>(h), hl);
  out.append(payload);
  if (maskKey) mask(out.data() + at + hl, n, key);
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return p;
}

errors::Error ParseClose(std::string_view payload, CloseStatus& status) {
  status = {};
  if (payload.empty()) return {};
  if (payload.size() == 1) return errors::New("websocket: close frame of one byte");
  // The casts to uint8_t prevent sign extension of bytes above 0x7f; 0x03 0xe8 reads as 1000.
  const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
  // Codes a peer may put on the wire: 1000-1003, 1007-1014, and 3000-4999.
  const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!valid) return errors::New(fmt::format("websocket: invalid close code {}", code));
  status.code = code;
  status.reason.assign(payload.substr(2));
  return {};
}

const errors::Error& ErrMessageTooBig() {
  static const errors::Error err = errors::New("websocket: message too big");
  return err;
}

Reader::Reader(bool fromClient, size_t maxMessage) : fromClient_(fromClient), maxMessage_(maxMessage) {}

errors::Error Reader::Feed(std::string_view bytes, std::vector<Message>& out) {
  if (failed_) return failed_;
  size_t used = 0;
  errors::Error err;
  // With nothing held over, frames are parsed straight from the caller's bytes and just the
  // incomplete tail is copied.
  if (pending_.empty()) {
    err = parse(bytes, used, out);
    if (!err) pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    err = parse(pending_, used, out);
    if (!err) pending_.erase(0, used);
  }
  // Messages completed before the faulty frame stay in out.
  if (err) {
    failed_ = err;
    pending_.clear();
    message_.clear();
  }
  return err;
}

errors::Error Reader::parse(std::string_view data, size_t& used, std::vector<Message>& out) {
  used = 0;
  for (;;) {
    std::string_view rest = data.substr(used);
    if (rest.size() < 2) return {};
    const auto b0 = static_cast<uint8_t>(rest[0]);
    const auto b1 = static_cast<uint8_t>(rest[1]);
    const bool fin = b0 & 0x80;
    const uint8_t op = b0 & 0x0f;
    if (b0 & 0x70) return errors::New("websocket: reserved bits set");
    if (!isKnown(op)) return errors::New(fmt::format("websocket: unknown opcode {}", op));
    const bool masked = b1 & 0x80;
    if (masked != fromClient_) {
      return errors::New(fromClient_ ? "websocket: unmasked frame from the client" : "websocket: masked frame from the server");
    }
    uint64_t len = b1 & 0x7f;
    size_t hl = 2;
    if (len == 126) {
      if (rest.size() < 4) return {};
      len = static_cast<uint64_t>(static_cast<uint8_t>(rest[2])) << 8 | static_cast<uint8_t>(rest[3]);
      if (len < 126) return errors::New("websocket: length not in its shortest form");
      hl = 4;
    } else if (len == 127) {
      if (rest.size() < 10) return {};
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<uint8_t>(rest[i]);
      if (len >> 63) return errors::New("websocket: frame length out of range");
      if (len <= 0xffff) return errors::New("websocket: length not in its shortest form");
      hl = 10;
    }
    if (isControl(op)) {
      if (!fin) return errors::New("websocket: fragmented control frame");
      if (len > kMaxControlPayload) return errors::New("websocket: control frame too long");
    } else {
      // A data frame: a fragment continues an open message, a new message
      // may not begin inside one.
      if (op == 0 && !inMessage_) return errors::New("websocket: continuation without a message");
      if (op != 0 && inMessage_) return errors::New("websocket: new message inside a fragmented one");
      const size_t have = inMessage_ ? message_.size() : 0;
      // Checked from the header, before waiting for the payload, so an oversized frame is refused
      // early. With a bound of 100, a 60-byte fragment followed by one of 50 fails here.
      if (len > maxMessage_ || have + len > maxMessage_) return ErrMessageTooBig();
    }
    uint8_t key[4] = {};
    if (masked) {
      if (rest.size() < hl + 4) return {};
      std::memcpy(key, rest.data() + hl, 4);
      hl += 4;
    }
    // used still points at this frame's start, so a later Feed parses it again from its header
    // once more bytes are in. rest holds at least hl bytes here, so the subtraction cannot wrap.
    if (rest.size() - hl < len) return {};
    const size_t n = static_cast<size_t>(len);
    std::string payload(rest.substr(hl, n));
    if (masked) mask(payload.data(), n, key);
    used += hl + n;

    // Control frames may arrive between fragments; they are delivered at once and leave the open
    // message alone.
    if (isControl(op)) {
      out.push_back({static_cast<Opcode>(op), std::move(payload)});
      continue;
    }
    if (op != 0) {
      messageType_ = static_cast<Opcode>(op);
      if (fin) {
        out.push_back({messageType_, std::move(payload)});
        continue;
      }
      inMessage_ = true;
      message_ = std::move(payload);
      continue;
    }
    message_.append(payload);
    if (fin) {
      inMessage_ = false;
      out.push_back({messageType_, std::move(message_)});
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      message_.clear();
    }
  }
}

}  // namespace vek::wsframe
