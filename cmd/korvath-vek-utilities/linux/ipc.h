// The session utility's line server: one unix stream socket, published
// through a pointer symlink, that the administration service (root) connects
// to. Requests are signed JSON lines; replies and events are plain lines
// {"method": text}.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::utilities {

inline constexpr const char* kSocketDir = "/etc/korvathvek/tmp";
inline constexpr const char* kSocketPrefix = "/etc/korvathvek/tmp/korvath-vek-utilities.";
inline constexpr const char* kPointerPath = "/etc/korvathvek/tmp/korvath-vek-utilities";
inline constexpr const char* kHardwareIDPath = "/etc/korvathvek/hardware-id";

// A request line. parameters is the raw JSON text of the "parameters" value
// as it stands in the line; empty when the key is absent.
struct Request {
  std::string method;
  int64_t ts = 0;
  std::string mac;
  std::string parameters;

  static constexpr auto kFields = std::make_tuple(json::Field("method", &Request::method),
                                                  json::Field("ts", &Request::ts), json::Field("mac", &Request::mac));
};

// Parses one request line: a JSON object whose "method" and "mac" are strings
// and "ts" an integer where present.
Result<Request> ParseRequest(std::string_view line);

// Standard base64 of HMAC-SHA-256(key, "<ts>\n<method>").
std::string hmacFor(int64_t ts, std::string_view method, std::string_view key);

// True when the key is not empty and mac equals the expected code (equal
// length, compared in constant time).
bool VerifyMac(const Request& req, std::string_view key);

// The utility key from the hardware-identity file: the base64-decoded
// "utilityId". The error's message is the line to log: "Unable to read
// Hardware ID file", "Invalid Hardware ID file", "UtilityId is missing",
// "UtilityId is not valid", "UtilityId is empty".
Result<std::string> ReadUtilityKey(const std::string& path = kHardwareIDPath);

// Splits a byte stream into lines: a line ends at a line feed, one carriage
// return before it is dropped, and a line holds at most kMaxLine bytes with
// its end.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 65536;
  enum class Status { kLine, kNeedMore, kTooLong };

  void Feed(std::string_view data);
  // The next whole line into *line, or why there is none yet.
  Status Next(std::string* line);
  // After kTooLong: drops the over-long line, what has come of it and what is
  // still to come up to its line feed, so that Next goes on with the line
  // after it.
  void SkipLine();
  // At the end of the stream: the unfinished last line, if any.
  std::optional<std::string> Rest();

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool skipping_ = false;
};

// A writer with a buffer of 4096 bytes on a stream socket; never raises
// SIGPIPE. After a failed flush the buffer is emptied, so that a new attempt
// starts with a whole line.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedWriter(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view p);
  errors::Error Flush();

 private:
  errors::Error sendAll(std::string_view p);
  int fd_;
  std::string buf_;
};

// The most of a text from a request (its parameters, its method, a line that
// does not parse) that one log line holds: more than any request of the
// administration service carries, so that only a longer one is cut.
inline constexpr size_t kMaxLoggedText = 2048;

// text as a log line shows it: whole up to kMaxLoggedText bytes, else cut
// there (never inside a UTF-8 sequence) and followed by "... (N bytes)".
std::string ClipForLog(std::string_view text);

// Acts on a verified request: the reply text, or nullopt for a method that
// gets none (logged here).
std::optional<std::string> Dispatch(const Request& req);

// Handles one request line: parse, verify the code (ts is not compared with
// the clock), dispatch, reply.
void handleRequestLine(std::string_view line);

// Sends one reply or event line on the current connection.
void IpcServerSendResponse(std::string_view text);

// Sets up the socket and pointer and accepts connections forever; returns
// only after a set-up failure (already logged).
void IpcServerStart();

// Ends the process at once, without running destructors that other threads
// might still be using.
[[noreturn]] void EndProcess(int status);

}  // namespace vek::utilities
