// What a desktop client can send over the IPC socket: a byte stream cut into
// form-feed frames by the server's reader (with a small frame bound, so that
// the too-large path is reached), each frame parsed as a request, and the
// request's data decoded as each method's record would decode it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/ipcmethods/ipcmethods.h"

namespace {

template <class T>
void DecodeAs(const json::Value& v) {
  T rec;
  (void)json::FromValue(v, rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the frame bound: 64 bytes to 16 KiB.
  const size_t max_frame = size_t{64} << (data[0] % 9);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread writer([&] {
    size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = write(sv[1], stream.data() + off, stream.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(sv[1]);
  });
  vek::ipc::BufferedReader reader(sv[0], max_frame);
  for (;;) {
    auto frame = reader.ReadFrame();
    if (!frame) break;
    if (frame->size() > max_frame || frame->empty() || frame->back() != '\f') std::abort();
    auto req = vek::ipc::ParseRequest(*frame);
    if (!req || !req->data) continue;
    namespace m = vek::ipcmethods;
    DecodeAs<m::ProxyRequest>(*req->data);
    DecodeAs<m::DeviceInfoRequest>(*req->data);
    DecodeAs<m::SystemCertificateProps>(*req->data);
    DecodeAs<m::DisableITPRequest>(*req->data);
    DecodeAs<m::SignalRequest>(*req->data);
  }
  // The reader may stop early (a frame too large) while the writer still
  // writes: closing our end ends its write.
  close(sv[0]);
  writer.join();
  return 0;
}
