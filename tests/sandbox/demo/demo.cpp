// vek-demo: the device from nothing to an enrolled device with a filtered
// service tunnel, inside vek-sandbox (scripts/demo runs it there). It sets up
// the organisation's cloud (stand-in), two vantors, vekwgs and vek-admind,
// stages the device with a deploy key, shows the host's DNS taken over by
// DNS filtering and given back for the user's one-hour ITP switch-off,
// brings the desktop application's tunnel up and shows what a user would
// check; then it keeps everything
// running until Ctrl-C (or SIGTERM), when the sandbox takes it all away.
// Exit status: 0 after a full run and a stop, 1 when a step failed, 2 outside
// the sandbox.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/buildinfo/buildinfo.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/orchestration_world.h"
#include "tests/sandbox/harness/sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sandbox::OrchestrationWorld;

// The administration service's clock (its periodic tasks and the one-hour
// ITP switch-off) runs at this speed.
constexpr double kTimeScale = 0.01;

// Guards stopping, which the signal thread in main sets and Run's thread reads; cv wakes the wait
// at the end of Run.
std::mutex mu;
std::condition_variable cv;
bool stopping = false;

// Takes mu, which is not recursive, so it must not be called with mu held. The final wait in Run
// holds mu and therefore reads stopping directly.
bool Stopping() {
  std::lock_guard l(mu);
  return stopping;
}

// Flushes after each line so that progress shows at once even when standard output is a pipe or a
// file.
void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Strips newlines and spaces from the end only; leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What a failed command said: its "Error: " line, else the last line of its
// standard error (or output).
std::string LastLine(const sandbox::CommandResult& r) {
  // Standard output is looked at only when standard error is completely empty.
  std::string text = Trim(r.err.empty() ? r.out : r.err);
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    // rfind with position 0 tests for a prefix, and 7 is the length of "Error: ". For
    // "note\nError: no route\nbye" the second line matches and "no route" is returned; without
    // such a line the result would be "bye".
    if (line.rfind("Error: ", 0) == 0) return line.substr(7);
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Tries cond about every 100 ms and at least once, even with a zero limit. False means the limit
// passed or a stop was requested. The limit is not checked while cond runs, so a slow cond can
// overrun it.
template <class F>
bool PollFor(F cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until || Stopping()) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Collects one row per result in the order reported, printing each at once and again in the
// closing table. Once failed is set it stays set, and it decides Run's exit status after the last
// step.
struct Summary {
  std::vector<std::pair<std::string, std::string>> rows;
  bool failed = false;
  void Ok(const std::string& what, const std::string& text) {
    rows.emplace_back(what, text);
    Line("     ok: " + text);
  }
  void Fail(const std::string& what, const std::string& text) {
    rows.emplace_back(what, "FAILED: " + text);
    failed = true;
    Line("     FAILED: " + text);
  }
  // A skipped step counts as a failure, so a run that could not check everything does not end with
  // status 0.
  void Skip(const std::string& what, const std::string& why) {
    rows.emplace_back(what, "not run: " + why);
    failed = true;
    Line("     not run: " + why);
  }
  void Print() const {
    Line("");
    Line("Summary");
    for (const auto& [what, text] : rows) {
      // Starts the texts in one column: "ITP" gets 12 spaces and "DNS take-over" gets 2. Names of
      // 15 characters or more get a single space, because the unsigned subtraction would wrap
      // round for longer ones.
      std::string pad(what.size() < 15 ? 15 - what.size() : 1, ' ');
      Line("  " + what + pad + text);
    }
    Line("");
  }
};

// Number of the step last begun. Steps call Begin before they test for enrolment, so skipped steps
// keep their numbers too.
int Step = 0;
void Begin(const std::string& what) { Line("[" + std::to_string(++Step) + "] " + what); }

// Runs the steps in a fixed order, since later ones build on the state earlier ones leave in the
// world. A failed step is recorded and the run goes on; only a world that does not start ends it
// at once.
int Run() {
  sandbox::OrchestrationOptions o;
  o.admind = VEK_ADMIND_PROGRAM;
  o.vekwgs = VEKWGS_PROGRAM;
  o.desktopApp = VEK_DESKTOP_STANDIN;
  o.loginctl = VEK_LOGINCTL_STANDIN;
  o.timeScale = kTimeScale;
  o.progress = [](std::string_view line) { Line("     " + std::string(line)); };
  Begin("setting up the sandbox's world");
  auto w = OrchestrationWorld::Start(std::move(o));
  if (!w) {
    Line("     FAILED: " + w.error().Message());
    return 1;
  }
  // Only a reference: w owns the world and must live until Run returns.
  OrchestrationWorld& world = **w;
  Summary sum;
  // Stops are honoured between steps like this, leaving with 0 and without the summary.
  if (Stopping()) return 0;

  // The host's own DNS, before the tunnel service takes it over.
  auto oneLine = [](std::string s) {
    // Keeps a reply of several lines in one summary row. It works on a copy, so hostDns stays
    // unaltered for the exact comparison in the switch-off step.
    for (auto& c : s)
      if (c == '\n') c = ';';
    return s;
  };
  // Must be read before enrolment, as DNS filtering later rewrites the link's DNS. The switch-off
  // step compares against this text to prove that the setting came back unchanged.
  const std::string hostDns = world.LanLinkDns();
  Begin("host DNS of link " + world.LanLink());
  if (hostDns.find(world.LanNameServer()) != std::string::npos)
    sum.Ok("host DNS", oneLine(hostDns) + " (the LAN's name server)");
  else
    sum.Fail("host DNS", "the LAN's name server is not the link's: " + oneLine(hostDns));
  if (Stopping()) return 0;

  // Enrolment.
  Begin(std::string("enrolling: vek-admind stage ") + OrchestrationWorld::kDeployKey);
  // Becomes true only when both the stage command and the restart of vek-admind succeed. The steps
  // that depend on the organisation's settings are skipped otherwise.
  bool enrolled = false;
  if (auto r = world.Admind({"stage", OrchestrationWorld::kDeployKey}); !r) {
    sum.Fail("enrolment", r.error().Message());
  } else if (!r->Ok()) {
    sum.Fail("enrolment", "vek-admind stage: " + LastLine(*r));
  } else if (auto err = world.RestartAdmind()) {
    // Here a true value is an error, the reverse of the result tested in the first branch.
    sum.Fail("enrolment", "restarting vek-admind: " + err.Message());
  } else {
    enrolled = true;
    // Serves the summary text only; it stays "?" when the staged file does not parse or names no
    // activeOrg.
    std::string org = "?";
    if (auto staged = json::Parse([] {
          std::ifstream in(std::string(OrchestrationWorld::kProduct) + "/staged-config3.json");
          return std::string(std::istreambuf_iterator<char>(in), {});
        }()))
      org = staged->value("activeOrg", std::string("?"));
    std::string who = "?";
    auto reg = world.Cloud().Control("GET", "/registrations");
    std::string password;
    if (reg && !reg->second["registrations"].empty())
      password = reg->second["registrations"].back().value("client_cert_password", std::string());
    auto p12 = sandbox::Run({"openssl", "pkcs12", "-info", "-nokeys", "-in",
                             std::string(OrchestrationWorld::kProduct) + "/client.p12", "-passin", "pass:" + password});
    if (p12 && p12->Ok()) {
      auto at = p12->out.find("subject=");
      // 8 is the length of "subject=". With "subject=CN = x\n" found at 0 and its newline at 14,
      // the count is 14 - 0 - 8 = 6, giving "CN = x". Without a newline the count is huge and
      // substr stops at the end of the text.
      if (at != std::string::npos) who = Trim(p12->out.substr(at + 8, p12->out.find('\n', at) - at - 8));
    }
    sum.Ok("enrolment", "device certificate " + who + " for \"" + org + "\" (client.p12 reads with openssl)");
  }
  if (Stopping()) return 0;

  Begin("organisation's CAs in the trust store");
  if (!enrolled) {
    sum.Skip("trust store", "needs enrolment");
  } else {
    auto verify = world.VerifyTrusted();
    auto curl = world.CurlTrusted();
    if (verify && verify->Ok() && curl && curl->Ok())
      sum.Ok("trust store", std::string("URL-filtering root CA installed; https://") + OrchestrationWorld::kTrustedName +
                                "/ answers " + curl->out + " with the system's trust store");
    else
      sum.Fail("trust store", std::string("https://") + OrchestrationWorld::kTrustedName + "/ is not trusted: " +
                                  (curl ? LastLine(*curl) : curl.error().Message()));
  }
  if (Stopping()) return 0;

  Begin("ITP settings in vekwgs");
  if (!enrolled) {
    sum.Skip("ITP", "needs enrolment");
  } else {
    OrchestrationWorld::Filtering f;
    PollFor(
        [&] {
          auto s = world.FilteringState();
          // A failed reading leaves f as it was, so after a timeout the summary still shows the
          // last state that was read. The poll's own result is dropped because f is judged below.
          if (s) f = *s;
          return s && s->dns && s->url;
        },
        20s);
    // Shown for information; an unreadable mode does not fail the step.
    std::string mode = world.Users().GnomeProxy(OrchestrationWorld::kDesktopUser, "mode").value_or("(unreadable)");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
    std::string text = std::string("DNS filtering ") + (f.dns ? "on" : "off") + " (resolver " + sandbox::kFilterAddr +
                       "), URL filtering " + (f.url ? "on" : "off") + " (proxy 127.0.0.1:8080; " +
                       OrchestrationWorld::kDesktopUser + "'s GNOME proxy mode " + mode + ")";
    if (f.dns && f.url)
      sum.Ok("ITP", text);
    else
      sum.Fail("ITP", text);
  }
  if (Stopping()) return 0;

  Begin("host DNS taken over by the local DNS proxy");
  if (!enrolled) {
    sum.Skip("DNS take-over", "needs enrolment (DNS filtering takes the host's DNS over)");
  } else {
    sandbox::KdigResult lan;
    // The link pointing at the local proxy is not enough: the second poll checks that a LAN name
    // still resolves afterwards. Each poll has its own 30 s.
    const bool taken = PollFor([&] { return world.LanLinkDns().find("127.0.0.5") != std::string::npos; }, 30s);
    const bool answered = PollFor(
        [&] {
          lan = world.Resolve(OrchestrationWorld::kLanName);
          // Compares the whole list, so an additional address counts as a mismatch just as a
          // missing one does.
          return lan.addresses == std::vector<std::string>{OrchestrationWorld::kLanAddress};
        },
        30s);
    if (taken && answered)
      sum.Ok("DNS take-over", oneLine(world.LanLinkDns()) + "; " + OrchestrationWorld::kLanName + " -> " +
                                  OrchestrationWorld::kLanAddress + " still from the LAN's name server");
    else if (!taken)
      sum.Fail("DNS take-over", "the link does not point at 127.0.0.5: " + oneLine(world.LanLinkDns()));
    else
      sum.Fail("DNS take-over", std::string(OrchestrationWorld::kLanName) + " did not resolve: " + Trim(lan.out));
  }
  if (Stopping()) return 0;

  // The user's one-hour ITP switch-off: the host's DNS is given back exactly
  // as it was, and taken over again at the deadline.
  Begin("the user switches ITP off for an hour (" + std::to_string(int(3600 * kTimeScale)) +
        " s on the demo's clock)");
  if (!enrolled) {
    sum.Skip("ITP off", "needs enrolment");
  } else {
    // The first run after enrolment applies the organisation's settings
    // once more and then records the version: switch off after it.
    PollFor(
        [] {
          std::ifstream in(std::string(OrchestrationWorld::kProduct) + "/vek-admind.json");
          // With exceptions turned off, a missing or half-written file gives a discarded value,
          // which is not an object, so the poll simply tries again. After 60 s the switch-off is
          // attempted regardless.
          auto settings = json::Value::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
          return settings.is_object() && settings.value("version", "") == vek::buildinfo::Version;
        },
        60s);
    auto reply = world.Ipc("itpAbility.disable", json::Value{{"userCode", "4711"}});
    if (!reply) {
      sum.Fail("ITP off", reply.error().Message());
    } else if (*reply != json::Value({{"data", "ok"}})) {
      sum.Fail("ITP off", "itpAbility.disable answered " + reply->dump());
    } else if (PollFor([&] { return world.LanLinkDns() == hostDns; }, 30s)) {
      sum.Ok("ITP off", "host DNS given back: " + oneLine(world.LanLinkDns()));
      // The hour on the scaled clock: 3,600,000 ms * 0.01 = 36,000 ms. With the 60 s margin the
      // poll below waits up to 96 s.
      const auto hour = std::chrono::milliseconds(int64_t(3600'000 * kTimeScale));
      if (PollFor([&] { return world.LanLinkDns().find("127.0.0.5") != std::string::npos; }, hour + 60s))
        sum.Ok("ITP back", "at the deadline, host DNS taken over again: " + oneLine(world.LanLinkDns()));
      else
        sum.Fail("ITP back", "host DNS not taken over again: " + oneLine(world.LanLinkDns()));
    } else {
      sum.Fail("ITP off", "host DNS not given back as it was: " + oneLine(world.LanLinkDns()) + " (was " +
                              oneLine(hostDns) + ")");
    }
  }
  if (Stopping()) return 0;

  Begin("desktop application's service tunnel through two vantors");
  // This step and the private name after it do not test enrolled, so they run even when enrolment
  // failed.
  auto t = world.PostServiceTunnel();
  if (!t) {
    sum.Fail("tunnel", t.error().Message());
  } else if (t->status != 200) {
    sum.Fail("tunnel", "POST /tun/config answered " + std::to_string(t->status) + ": " + t->body);
  } else {
    std::string text = std::to_string(t->healthyVantors) + " of " + std::to_string(t->vantors) + " vantors healthy";
    if (t->healthyVantors == t->vantors)
      sum.Ok("tunnel", "Healthy (" + text + ")");
    else
      sum.Fail("tunnel", text);
  }
  if (Stopping()) return 0;

  Begin(std::string("private name ") + OrchestrationWorld::kPrivateName + " through the tunnel");
  // A single lookup without polling. The comparison with a one-element list also guarantees that
  // addresses[0] exists in the success text.
  auto k = world.Resolve(OrchestrationWorld::kPrivateName);
  if (k.addresses == std::vector<std::string>{OrchestrationWorld::kPrivateAddress})
    sum.Ok("private name", std::string(OrchestrationWorld::kPrivateName) + " -> " + k.addresses[0] +
                               " (vantor 1's name server, through the tunnel)");
  else
    sum.Fail("private name", std::string(OrchestrationWorld::kPrivateName) + " did not resolve: " + Trim(k.out));
  if (Stopping()) return 0;

  Begin(std::string("filtered name ") + OrchestrationWorld::kFilteredName);
  if (!enrolled) {
    sum.Skip("filtered name", "needs enrolment (DNS filtering comes with the organisation's ITP settings)");
  } else {
    // The DNS filter first probes the resolver and checks for a captive
    // portal.
    sandbox::KdigResult b;
    PollFor(
        [&] {
          // b keeps the latest reply, which is compared again after the poll and supplies the
          // failure text.
          b = world.Resolve(OrchestrationWorld::kFilteredName);
          return b.addresses == std::vector<std::string>{sandbox::kBlockPageAddr};
        },
        30s);
    if (b.addresses == std::vector<std::string>{sandbox::kBlockPageAddr})
      sum.Ok("filtered name", std::string(OrchestrationWorld::kFilteredName) + " refused: the filtering resolver " +
                                  "answers with its block page " + sandbox::kBlockPageAddr);
    else
      sum.Fail("filtered name", "not blocked: " + Trim(b.out));
  }

  sum.Print();
  if (sum.failed) {
    Line("Some steps failed (above). Stopping.");
    return 1;
  }
  Line("The device is enrolled and its tunnel is up inside the sandbox. Ctrl-C stops everything.");
  std::unique_lock l(mu);
  // The wait releases mu so that the signal thread can set stopping. The predicate is tested
  // first, so a stop that arrived before this point returns at once instead of being missed.
  cv.wait(l, [] { return stopping; });
  return 0;
}

}  // namespace

int main() {
  // Comes before everything else, because the steps change DNS, the trust store and services that
  // must belong to the sandbox.
  sandbox::RequireSandbox();
  // Ctrl-C and SIGTERM end the run between steps (every step is bounded in
  // time); the world then stops its processes, and the sandbox takes the
  // rest with its namespaces.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must precede the creation of threads, which inherit the mask. An unblocked thread could take
  // the signal with its default action and end the process without the world's cleanup.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // sigwait receives the signal in an ordinary thread, where printing and locking are allowed,
  // unlike in a signal handler. The thread takes one signal and ends; later ones stay blocked, so
  // a second Ctrl-C does not interrupt the cleanup.
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    Line("Stopping.");
    std::lock_guard l(mu);
    stopping = true;
    cv.notify_all();
  }).detach();
  // Run's locals, the world among them, are destroyed before this call returns, so the cleanup is
  // done by the time main exits.
  const int rc = Run();
  return rc;
}
