// The adapter between the levelled text logger and a byte sink such as the
// size-rotated log file: as a filter's writer it formats each record and
// writes the line; as a byte writer it passes bytes through unchanged. As the
// writer of a batched filter it makes the lines on the logging threads and
// writes them a batch at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/io/io.h"
#include "base/textlog/textlog.h"

namespace vek::logwriter {

// Takes no lock of its own: only the owning filter's thread calls LogWrite and
// WriteLines, and AppendLine only reads the format.
class IOWriterLogger : public textlog::LineWriter, public io::Writer {
 public:
  IOWriterLogger(std::unique_ptr<io::WriteCloser> w, std::string format);

  // Closes the output.
  void Close() override;
  // Formats the record with the format and writes it; a write error is dropped.
  void LogWrite(const textlog::Record& rec) override;
  // Appends the record formatted with the format.
  void AppendLine(const textlog::Record& rec, std::string& out) const override;
  // Writes the lines to the output in one write; a write error is dropped.
  void WriteLines(std::string_view lines) override;
  void SetFormat(std::string format);
  void SetOutput(std::unique_ptr<io::WriteCloser> w);
  // Passes p to the output unchanged and returns its result.
  Result<size_t> Write(std::string_view p) override;

 private:
  std::unique_ptr<io::WriteCloser> w;
  std::string format;
};

}  // namespace vek::logwriter
