/*
 * Decides after a failed load whether the file may be written again: Failed tries to move it away
 * and records the outcome in a flag that CheckWrite consults. The flag has no lock of its own, so
 * callers must serialise these calls.
 */
#include "cmd/vek-admind/config/load_guard.h"

#include "base/context/context.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/store/store.h"

namespace vek::config {

errors::Error LoadGuard::Failed(const std::string& path, errors::Error err) {
  auto log = logger::ServerLogger();
  const auto ctx = context::Background();
  auto aside = store::KeepAside(path);
  if (aside) {
    inPlace_ = false;
    log->Error(ctx, "file failed to load, kept aside", {logger::String("path", path), logger::String("kept_as", *aside),
                                                       logger::Error(err)});
  } else if (aside.error().Is(store::ErrNotExist) || !store::detail::FileExists(path)) {
    // Gone in the meantime: nothing is left to protect.
    inPlace_ = false;
  } else {
    // The file is still there, so CheckWrite refuses until a later load succeeds or a later Failed
    // finds the file moved or gone.
    inPlace_ = true;
    log->Error(ctx, "file failed to load and could not be kept aside; it will not be written",
               {logger::String("path", path), logger::String("reason", aside.error().Message()), logger::Error(err)});
  }
  return err;
}

errors::Error LoadGuard::CheckWrite(const std::string& path) const {
  if (!inPlace_) return {};
  return errors::Errorf("{} failed to load and is left as it is", path);
}

}  // namespace vek::config
