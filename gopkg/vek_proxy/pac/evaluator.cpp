#include "gopkg/vek_proxy/pac/evaluator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <duktape.h>
#include <fmt/format.h>

#include "gopkg/vek_proxy/pac/helpers_js.h"

namespace vek::vek_proxy::pac {

namespace {

using Clock = std::chrono::steady_clock;

// The heap's allocator: every block carries its size in front, so that the
// total can be held below the cap. Exceeding it makes the allocation fail,
// which the script engine turns into a catchable error.
struct HeapBudget {
  std::size_t cap;
  std::size_t used = 0;
};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<HeapBudget*>(udata);
  if (size > b->cap - b->used) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

void budgetFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* b = static_cast<HeapBudget*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, ptr);
    return nullptr;
  }
  auto* b = static_cast<HeapBudget*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t old;
  std::memcpy(&old, p, sizeof old);
  if (size > old && size - old > b->cap - b->used) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kHeader));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - old + size;
  return q + kHeader;
}

// Errors outside a protected call end the process that evaluates: only the
// child ever gets here with an untrusted script.
void fatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "pac evaluator fatal error: %s\n", msg ? msg : "");
  std::abort();
}

// dnsResolve(host): the first IPv4 address of host, or null.
duk_ret_t nativeDnsResolve(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (std::strlen(host) > 253 || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    duk_push_null(ctx);
    return 1;
  }
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  duk_push_string(ctx, buf);
  return 1;
}

// myIpAddress(): the address this host would use for an outside destination
// (a UDP socket connected without sending anything), else 127.0.0.1.
duk_ret_t nativeMyIpAddress(duk_context* ctx) {
  std::string ip = "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &self.sin_addr, buf, sizeof buf) && std::strcmp(buf, "0.0.0.0") != 0) ip = buf;
    }
    close(fd);
  }
  duk_push_string(ctx, ip.c_str());
  return 1;
}

std::string errorText(duk_context* ctx) {
  // An error object's stack-free text ("TypeError: ..."), or the thrown value.
  return duk_safe_to_string(ctx, -1);
}

struct Outcome {
  bool ok;
  std::string text;
};

Outcome evaluate(const std::string& script, const std::optional<PacCall>& call, const EvalLimits& limits) {
  if (script.size() > limits.maxScriptBytes)
    return {false, fmt::format("pac script too large: {} bytes, limit {}", script.size(), limits.maxScriptBytes)};
  HeapBudget budget{limits.maxHeapBytes};
  duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatalHandler);
  if (ctx == nullptr) return {false, "pac script: cannot create script heap"};
  struct Destroy {
    duk_context* c;
    ~Destroy() { duk_destroy_heap(c); }
  } destroy{ctx};

  duk_push_global_object(ctx);
  duk_push_c_function(ctx, nativeDnsResolve, 1);
  duk_put_prop_string(ctx, -2, "dnsResolve");
  duk_push_c_function(ctx, nativeMyIpAddress, 0);
  duk_put_prop_string(ctx, -2, "myIpAddress");
  duk_pop(ctx);
  if (duk_peval_string(ctx, kPacHelpersScript) != 0) return {false, "pac helpers: " + errorText(ctx)};
  duk_pop(ctx);

  duk_push_lstring(ctx, script.data(), script.size());
  duk_push_string(ctx, "pac");
  if (duk_pcompile(ctx, DUK_COMPILE_EVAL) != 0 || duk_pcall(ctx, 0) != 0) {
    std::string e = errorText(ctx);
    if (budget.used + 64 * 1024 > budget.cap || e.find("alloc failed") != std::string::npos)
      return {false, "pac script: memory limit exceeded: " + e};
    return {false, "pac script: " + e};
  }
  duk_pop(ctx);
  if (!call) return {true, ""};

  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_callable(ctx, -1))
    return {false, "pac script: FindProxyForURL is not a function"};
  duk_push_lstring(ctx, call->url.data(), call->url.size());
  duk_push_lstring(ctx, call->host.data(), call->host.size());
  if (duk_pcall(ctx, 2) != 0) {
    std::string e = errorText(ctx);
    if (e.find("alloc failed") != std::string::npos) return {false, "FindProxyForURL: memory limit exceeded: " + e};
    return {false, "FindProxyForURL: " + e};
  }
  if (!duk_is_string(ctx, -1)) return {false, "FindProxyForURL: result is not a string"};
  duk_size_t n = 0;
  const char* s = duk_get_lstring(ctx, -1, &n);
  if (n > limits.maxResultBytes)
    return {false, fmt::format("FindProxyForURL: result too large: {} bytes", static_cast<std::size_t>(n))};
  return {true, std::string(s, n)};
}

bool writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

std::string durationText(Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string EncodeChildReply(bool ok, std::string_view text) {
  std::string out;
  out.push_back(ok ? 'O' : 'E');
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(text);
  return out;
}

Result<std::string> ParseChildReply(std::string_view bytes, std::size_t maxText) {
  if (bytes.size() < 5) return Fail(errors::New("pac evaluator: short reply"));
  char kind = bytes[0];
  if (kind != 'O' && kind != 'E') return Fail(errors::New("pac evaluator: malformed reply"));
  uint64_t n = 0;
  for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  if (n > maxText) return Fail(errors::New("pac evaluator: reply too large"));
  if (bytes.size() != 5 + n) return Fail(errors::New("pac evaluator: reply length mismatch"));
  std::string_view text = bytes.substr(5);
  if (text.find('\0') != std::string_view::npos) return Fail(errors::New("pac evaluator: malformed reply"));
  if (kind == 'E') return Fail(errors::New(std::string(text)));
  return std::string(text);
}

Result<std::string> EvaluateInProcess(const std::string& script, const std::optional<PacCall>& call,
                                      const EvalLimits& limits) {
  Outcome o = evaluate(script, call, limits);
  if (!o.ok) return Fail(errors::New(std::move(o.text)));
  return std::move(o.text);
}

Result<std::string> EvaluateIsolated(const std::string& script, const std::optional<PacCall>& call,
                                     const EvalLimits& limits) {
  if (script.size() > limits.maxScriptBytes)
    return Fail(errors::Errorf("pac script too large: {} bytes, limit {}", script.size(), limits.maxScriptBytes));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::Errorf("pac evaluator: pipe: {}", std::strerror(errno)));
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return Fail(errors::Errorf("pac evaluator: fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    // Child: no descriptor but the reply pipe, killed with its parent, CPU
    // time bounded as a second guard behind the parent's deadline.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(2);
    if (dup2(fds[1], 3) < 0) _exit(2);
    syscall(SYS_close_range, 4u, ~0u, 0u);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count() + 1;
    rlimit cpu{static_cast<rlim_t>(secs), static_cast<rlim_t>(secs + 1)};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit nofile{16, 16};
    setrlimit(RLIMIT_NOFILE, &nofile);
    Outcome o = evaluate(script, call, limits);
    if (!o.ok && o.text.size() > 4096) o.text.resize(4096);
    bool ok = writeAll(3, EncodeChildReply(o.ok, o.text));
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const auto deadline = Clock::now() + limits.timeout;
  const std::size_t maxReply = 5 + std::max(limits.maxResultBytes, std::size_t{64} << 10);
  std::string reply;
  bool timedOut = false, oversized = false;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (reply.size() + static_cast<std::size_t>(n) > maxReply) {
      oversized = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timedOut || oversized) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Fail(errors::Errorf("pac script: evaluation timed out after {}", durationText(limits.timeout)));
  if (oversized) return Fail(errors::New("pac evaluator: reply too large"));
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)
      return Fail(errors::Errorf("pac script: evaluation timed out after {}", durationText(limits.timeout)));
    return Fail(errors::Errorf("pac evaluator: ended by signal {}", WTERMSIG(status)));
  }
  return ParseChildReply(reply, std::max(limits.maxResultBytes, std::size_t{64} << 10));
}

Result<std::unique_ptr<PacScript>> PacScript::Load(std::string text, EvalLimits limits) {
  auto r = EvaluateIsolated(text, std::nullopt, limits);
  if (!r) return Fail(r.error());
  return std::unique_ptr<PacScript>(new PacScript(std::move(text), limits));
}

Result<std::string> PacScript::FindProxyForURL(const std::string& url, const std::string& host) {
  std::lock_guard lock(mu_);
  return EvaluateIsolated(text_, PacCall{url, host}, limits_);
}

}  // namespace vek::vek_proxy::pac
