// vek_desktop_standin --admin PATH --listen PATH [--uid UID] [--listen-euid UID]
//                     [--connects N] [--admin-request FRAME]...
//                     [--request FRAME]... [--repeat N] [--stall-after N]
//                     [--jit pcre2|mmap] [--signal-request FRAME]...
//
// With --uid, runs as that user (and group) from the start. Listens on
// --listen (bound and listening with effective user id --listen-euid when
// given), connects to the administration socket --admin and sends each
// --admin-request frame, then N frames
// {"type":"admin.connect","data":"<listen path>"}. Each
// connection the service dials back gets every --request frame (a 0x0C is
// appended) --repeat times (once by default), all in one go, once
// "appInstance.connect" arrived on it. With --stall-after, a dialled-back
// connection is no longer read once that many frames have arrived on it (an
// instance that hangs); its end is still reported. With --jit, it first
// compiles code at run time as a runtime's JIT does, and runs it: a regular
// expression through Debian's PCRE2 JIT, or a function written to anonymous
// memory that is then made executable. Each SIGUSR1 sends every
// --signal-request frame on each dialled-back connection. Every event is one
// line on standard output:
//   admin: <frame>            instance<K>: accepted
//   admin: closed             instance<K>: <frame>
//                             instance<K>: closed
// Runs until killed.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sandbox/standin/run_as.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vek_desktop_standin: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void Say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

sockaddr_un Addr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) Die("path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Compiles and runs code at run time; false when it could not.
bool CompileAtRunTime(const std::string& how) {
  if (how == "mmap") {
    // mov eax, 42; ret
    const unsigned char code[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3};
    void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    std::memcpy(mem, code, sizeof(code));
    if (::mprotect(mem, 4096, PROT_READ | PROT_EXEC) != 0) return false;
    return reinterpret_cast<int (*)()>(mem)() == 42;
  }
  if (how != "pcre2") return false;
  // The library's own entry points, looked up by name.
  void* lib = ::dlopen("libpcre2-8.so.0", RTLD_NOW);
  if (lib == nullptr) return false;
  using Compile = void* (*)(const unsigned char*, size_t, uint32_t, int*, size_t*, void*);
  using JitCompile = int (*)(void*, uint32_t);
  using MatchData = void* (*)(const void*, void*);
  using JitMatch = int (*)(const void*, const unsigned char*, size_t, size_t, uint32_t, void*, void*);
  auto compile = reinterpret_cast<Compile>(::dlsym(lib, "pcre2_compile_8"));
  auto jit = reinterpret_cast<JitCompile>(::dlsym(lib, "pcre2_jit_compile_8"));
  auto matchData = reinterpret_cast<MatchData>(::dlsym(lib, "pcre2_match_data_create_from_pattern_8"));
  auto jitMatch = reinterpret_cast<JitMatch>(::dlsym(lib, "pcre2_jit_match_8"));
  if (!compile || !jit || !matchData || !jitMatch) return false;
  const unsigned char pattern[] = "^vek-[a-z]+$";
  int err = 0;
  size_t off = 0;
  void* re = compile(pattern, sizeof(pattern) - 1, 0, &err, &off, nullptr);
  if (re == nullptr || jit(re, 1 /* PCRE2_JIT_COMPLETE */) != 0) return false;
  void* md = matchData(re, nullptr);
  const unsigned char subject[] = "vek-standin";
  return md != nullptr && jitMatch(re, subject, sizeof(subject) - 1, 0, 0, md, nullptr) > 0;
}

volatile sig_atomic_t signalled = 0;

struct Conn {
  int fd;
  std::string name;
  bool instance;
  std::string buf;
  long frames = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string admin, listen_path;
  long uid = -1, euid = -1, connects = 1, repeat = 1, stall_after = -1;
  std::vector<std::string> requests, admin_requests, signal_requests;
  std::string jit;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--admin")
      admin = value;
    else if (flag == "--listen")
      listen_path = value;
    else if (flag == "--uid")
      uid = std::atol(value.c_str());
    else if (flag == "--repeat")
      repeat = std::atol(value.c_str());
    else if (flag == "--stall-after")
      stall_after = std::atol(value.c_str());
    else if (flag == "--listen-euid")
      euid = std::atol(value.c_str());
    else if (flag == "--connects")
      connects = std::atol(value.c_str());
    else if (flag == "--request")
      requests.push_back(value);
    else if (flag == "--admin-request")
      admin_requests.push_back(value);
    else if (flag == "--jit")
      jit = value;
    else if (flag == "--signal-request")
      signal_requests.push_back(value);
    else {
      std::fprintf(stderr, "vek_desktop_standin: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (admin.empty() || listen_path.empty()) {
    std::fprintf(stderr, "vek_desktop_standin: --admin and --listen are required\n");
    return 2;
  }

  if (uid >= 0 && !standin::RunAs(static_cast<uid_t>(uid))) Die("run as user");
  if (!jit.empty() && !CompileAtRunTime(jit)) Die("compile code at run time with " + jit);
  // SIGUSR1 is taken only while waiting in ppoll, so that none is missed.
  struct sigaction sa {};
  sa.sa_handler = [](int) { signalled = 1; };
  ::sigaction(SIGUSR1, &sa, nullptr);
  sigset_t usr1, waiting;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &waiting);
  sigdelset(&waiting, SIGUSR1);
  ::unlink(listen_path.c_str());
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ln < 0) Die("socket");
  if (euid >= 0 && ::seteuid(static_cast<uid_t>(euid)) != 0) Die("seteuid");
  sockaddr_un la = Addr(listen_path);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&la), sizeof(la)) != 0) Die("bind " + listen_path);
  if (::listen(ln, 16) != 0) Die("listen");
  if (euid >= 0 && ::seteuid(0) != 0) Die("seteuid back");

  int ad = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un aa = Addr(admin);
  if (::connect(ad, reinterpret_cast<sockaddr*>(&aa), sizeof(aa)) != 0) Die("connect " + admin);
  std::vector<Conn> conns{{ad, "admin", false, {}}};
  for (const auto& r : admin_requests) SendAll(ad, r + "\f");
  for (long i = 0; i < connects; ++i) SendAll(ad, "{\"type\":\"admin.connect\",\"data\":" + Quote(listen_path) + "}\f");

  int instances = 0;
  for (;;) {
    std::vector<pollfd> fds{{ln, POLLIN, 0}};
    for (const auto& c : conns) {
      bool stalled = c.instance && stall_after >= 0 && c.frames >= stall_after;
      // A stalled connection is still watched for its end (POLLHUP).
      fds.push_back({c.fd, static_cast<short>(stalled ? 0 : POLLIN), 0});
    }
    if (::ppoll(fds.data(), fds.size(), nullptr, &waiting) < 0) {
      if (errno != EINTR) Die("poll");
      if (signalled) {
        signalled = 0;
        std::string burst;
        for (const auto& r : signal_requests) burst += r + "\f";
        for (const auto& c : conns)
          if (c.instance) SendAll(c.fd, burst);
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.push_back({fd, "instance" + std::to_string(++instances), true, {}});
        Say(conns.back().name + ": accepted");
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 1];
      if ((fds[i].events & POLLIN) == 0) {
        Say(c.name + ": closed");
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(c.fd, chunk, sizeof(chunk));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        Say(c.name + ": closed");
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      for (size_t pos; (pos = c.buf.find('\f')) != std::string::npos;) {
        std::string frame = c.buf.substr(0, pos);
        c.buf.erase(0, pos + 1);
        ++c.frames;
        Say(c.name + ": " + frame);
        if (c.instance && frame == "{\"type\":\"appInstance.connect\",\"data\":\"ok\"}") {
          std::string burst;
          for (const auto& r : requests) burst += r + "\f";
          std::string all;
          for (long k = 0; k < repeat; ++k) all += burst;
          SendAll(c.fd, all);
        }
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
}
