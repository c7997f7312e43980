// How the upstream loops tell a reply from a stray or forged datagram, and
// how a TCP byte stream (the proxy's clients, the upstream connections)
// splits into messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vek::dns {

// True when reply (bytes from the server a query went to) answers query (the
// bytes sent): the same id, and the same question section, letters of names
// compared without regard to case; a reply without a question only when it
// is a bare header with no records. Never reads past either buffer.
bool AnswersQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// The messages of a DNS-over-TCP stream, each behind its two-byte length,
// however the stream arrives in pieces. Holds at most what was given and
// not yet taken.
class FrameReader {
 public:
  // Room for a read of up to n bytes at the end; Commit then says how many
  // came.
  std::span<uint8_t> Space(size_t n) {
    compact();
    spaceAt_ = buf_.size();
    buf_.resize(spaceAt_ + n);
    return {buf_.data() + spaceAt_, n};
  }
  void Commit(size_t n) { buf_.resize(spaceAt_ + std::min(n, buf_.size() - spaceAt_)); }
  void Append(std::span<const uint8_t> bytes) {
    compact();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // True when a whole message is next.
  bool Whole() const {
    const size_t avail = buf_.size() - start_;
    return avail >= 2 && avail >= 2 + ((size_t(buf_[start_]) << 8) | buf_[start_ + 1]);
  }
  // The next whole message, without its length; none while it is not whole.
  // Valid until the next Space or Append.
  std::optional<std::span<const uint8_t>> Next() {
    if (!Whole()) return std::nullopt;
    const size_t n = (size_t(buf_[start_]) << 8) | buf_[start_ + 1];
    std::span<const uint8_t> m(buf_.data() + start_ + 2, n);
    start_ += 2 + n;
    return m;
  }
  // Bytes given and not yet taken (part of a message, or whole ones).
  size_t Buffered() const { return buf_.size() - start_; }

 private:
  void compact() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ >= 4096 && start_ * 2 >= buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }
  std::vector<uint8_t> buf_;
  size_t start_ = 0, spaceAt_ = 0;
};

}  // namespace vek::dns
