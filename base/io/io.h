// Byte sinks shared by the log writers and the file code.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors/error.h"

namespace io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails; returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual errors::Error Close() = 0;
};

}  // namespace io
