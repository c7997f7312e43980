#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "cmd/vek-admind/api/api.h"

namespace vek::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The most one read asks for.
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kMinRead = 512;
// "0\r\n\r\n"
constexpr size_t kShortestChunkedEnd = 5;

int StatusFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return 413;
  return 400;
}

}  // namespace

// Unparsed bytes never exceed the header limit: the parser takes a body as it
// comes, so what stays buffered is one unfinished header, chunk line or
// trailer.
RequestReader::RequestReader(const ServerOptions& opts)
    : maxHeaderBytes_(std::clamp<size_t>(opts.maxHeaderBytes, 1, UINT32_MAX)),
      maxBodyBytes_(opts.maxBodyBytes),
      buffer_(std::max<size_t>(maxHeaderBytes_, 64)) {
  Next();
}

void RequestReader::Next() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(maxHeaderBytes_));
  parser_->body_limit(maxBodyBytes_);
  // Not eager until the header is done, so that every byte the parser takes
  // before then is a header byte.
  parser_->eager(false);
  headerBytes_ = 0;
  state_ = State::kNeedMore;
  failureStatus_ = 0;
  failure_.clear();
}

// Asks for the room the buffer already has (at least a little), so that a
// client sending a byte at a time does not make every read move or copy
// what is buffered.
boost::asio::mutable_buffer RequestReader::Prepare() {
  const size_t spare = std::max(kMinRead, buffer_.capacity() - buffer_.size());
  return buffer_.prepare(std::min({spare, kReadSize, buffer_.max_size() - buffer_.size()}));
}

RequestReader::State RequestReader::Commit(size_t n) {
  buffer_.commit(n);
  return Parse();
}

RequestReader::State RequestReader::Parse() {
  if (state_ != State::kNeedMore) return state_;
  try {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const bool inHeader = !parser_->is_header_done();
      // The parser asserts when it meets the last chunk again with fewer
      // than five bytes at hand ("0\r\nT" after a read boundary). A chunked
      // body never ends in fewer (the last chunk stays buffered until its
      // final blank line), so bytes that may begin the last chunk wait for
      // more.
      if (!inHeader && parser_->chunked() && buffer_.size() < kShortestChunkedEnd &&
          *static_cast<const char*>(buffer_.data().data()) == '0') {
        break;
      }
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (inHeader) {
        // The parser's own limit counts only the bytes of one call; the
        // header's limit holds for all of it.
        headerBytes_ += used;
        if (headerBytes_ > maxHeaderBytes_ ||
            (!parser_->is_header_done() && headerBytes_ + buffer_.size() >= maxHeaderBytes_)) {
          return Fail(431, "header too large");
        }
      }
      if (ec == http::error::need_more) break;
      if (ec) return Fail(StatusFor(ec), ec.message());
      if (inHeader && parser_->is_header_done()) {
        // A request whose body is framed by a coding other than chunked
        // cannot be read safely.
        if (parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
          return Fail(400, "unsupported transfer coding");
        }
        parser_->eager(true);
        continue;
      }
      if (used == 0) break;
    }
  } catch (const std::length_error& e) {
    // A field name or value longer than a header can hold.
    return Fail(431, e.what());
  } catch (const std::exception& e) {
    return Fail(400, e.what());
  }
  if (parser_->is_done()) return state_ = State::kDone;
  if (buffer_.size() >= buffer_.max_size()) return Fail(431, "header or trailer too large");
  return State::kNeedMore;
}

RequestReader::State RequestReader::End() {
  if (state_ != State::kNeedMore) return state_;
  return Fail(0, "connection closed before the request was complete");
}

bool RequestReader::HeaderDone() const { return parser_->is_header_done(); }

Request RequestReader::Release() { return parser_->release(); }

RequestReader::State RequestReader::Fail(int status, std::string why) {
  failureStatus_ = status;
  failure_ = std::move(why);
  return state_ = State::kFailed;
}

}  // namespace vek::api
