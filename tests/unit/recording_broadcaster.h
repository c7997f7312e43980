// A broadcaster for tests of the administration service's routes: keeps each
// event as "<name> <message JSON>".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/vek-admind/api/api.h"

namespace testutil {

class RecordingBroadcaster : public vek::api::Broadcaster {
 public:
  void Broadcast(const context::Context&, const std::string& event, const json::Value& message) override {
    std::lock_guard lk(mu_);
    events_.push_back(event + " " + json::Dump(message));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace testutil
