// What the benchmarks read of a process from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// CPU seconds (user + system) of a process so far; 0 when it is gone.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at the third (state); utime and stime are the 14th and 15th.
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A numeric field of /proc/<pid>/status ("Threads", "VmRSS" in KiB); 0 when absent.
inline long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Samples the summed thread count and resident size of a set of processes
// (one pid, or every process of a name) every `period` while a run lasts.
class Sampler {
 public:
  using Pids = std::function<std::vector<pid_t>()>;

  Sampler(Pids pids, std::chrono::milliseconds period) : pids_(std::move(pids)) {
    thread_ = std::thread([this, period] {
      while (!stop_) {
        long t = 0, rss = 0, anon = 0;
        for (pid_t p : pids_()) {
          t += StatusField(p, "Threads");
          rss += StatusField(p, "VmRSS");
          anon += StatusField(p, "RssAnon");
        }
        if (rss > 0) {
          maxThreads_ = std::max(maxThreads_, t);
          sumThreads_ += t;
          maxRssKiB_ = std::max(maxRssKiB_, rss);
          maxAnonKiB_ = std::max(maxAnonKiB_, anon);
          minRssKiB_ = minRssKiB_ ? std::min(minRssKiB_, rss) : rss;
          lastRssKiB_ = rss;
          rssKiB_.push_back(rss);
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Samples() const { return static_cast<long>(rssKiB_.size()); }
  long MaxThreads() const { return maxThreads_; }
  double MeanThreads() const { return rssKiB_.empty() ? 0 : static_cast<double>(sumThreads_) / Samples(); }
  long MinRssKiB() const { return minRssKiB_; }
  long MaxRssKiB() const { return maxRssKiB_; }
  // The largest anonymous part of the resident size (heap, stacks, buffers:
  // what is not mapped from files such as the program and its libraries).
  long MaxAnonKiB() const { return maxAnonKiB_; }
  long LastRssKiB() const { return lastRssKiB_; }
  // The largest sample of the first and of the second half of the run: equal
  // when the size stayed flat after the start.
  std::pair<long, long> HalvesMaxKiB() const {
    auto mid = rssKiB_.begin() + static_cast<std::ptrdiff_t>(rssKiB_.size() / 2);
    auto mx = [](auto b, auto e) { return b == e ? 0L : *std::max_element(b, e); };
    return {mx(rssKiB_.begin(), mid), mx(mid, rssKiB_.end())};
  }

 private:
  Pids pids_;
  std::atomic<bool> stop_{false};
  long maxThreads_ = 0, sumThreads_ = 0, maxRssKiB_ = 0, maxAnonKiB_ = 0, minRssKiB_ = 0, lastRssKiB_ = 0;
  std::vector<long> rssKiB_;
  std::thread thread_;
};

}  // namespace bench
