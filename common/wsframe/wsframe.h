// WebSocket frames (RFC 6455) on an established connection: writing whole
// frames into a buffer, so that many messages go out in one write, and
// reading a byte stream back into messages.
//
// No extension is ever negotiated, so the reserved bits must be clear. A
// client masks every frame it sends and a server never does; each side
// refuses frames that break this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace vek::wsframe {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr size_t kMaxControlPayload = 125;
// The largest frame header: 2 bytes, 8 of length, 4 of mask key.
inline constexpr size_t kMaxHeader = 14;

// Appends one final frame. With a mask key (the client's side) the payload
// is masked with it; without one (the server's side) it goes as it is.
// Control frames (Close, Ping, Pong) must carry at most 125 bytes.
void Append(std::string& out, Opcode op, std::string_view payload, const uint32_t* maskKey = nullptr);

// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// The payload of a close frame: the code, most significant byte first, then
// the reason.
std::string ClosePayload(uint16_t code, std::string_view reason);

// A complete data message (Text or Binary, fragments joined) or a control
// frame.
struct Message {
  Opcode type = Opcode::Binary;
  std::string payload;
};

// The status of a close frame received; code 1005 when the frame had none.
struct CloseStatus {
  uint16_t code = 1005;
  std::string reason;
};
// Reads the payload of a close frame; an error for one byte or a code that may
// not be sent.
errors::Error ParseClose(std::string_view payload, CloseStatus& status);

// The error of a data message beyond the reader's bound (a peer closes with
// 1009 for it, 1002 for every other violation).
const errors::Error& ErrMessageTooBig();

class Reader {
 public:
  // fromClient: the frames come from a client and must be masked (a server
  // reads them); otherwise they must not be. maxMessage bounds a data
  // message, fragments together.
  Reader(bool fromClient, size_t maxMessage);

  // Takes the next bytes of the stream and appends every message they
  // complete to out. An error is a protocol violation: the connection must be
  // failed, and the reader takes nothing more.
  errors::Error Feed(std::string_view bytes, std::vector<Message>& out);

  // Bytes held of a frame not yet complete.
  size_t Pending() const { return pending_.size(); }

 private:
  // Parses complete frames from data; returns the bytes used, or an error.
  errors::Error parse(std::string_view data, size_t& used, std::vector<Message>& out);

  const bool fromClient_;
  const size_t maxMessage_;
  std::string pending_;
  bool inMessage_ = false;  // a fragmented data message is open
  Opcode messageType_ = Opcode::Binary;
  std::string message_;
  errors::Error failed_;
};

}  // namespace vek::wsframe
