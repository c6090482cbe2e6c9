// A recording seam over the daemon's key-store calls: it lists every call that reaches the key
// store and, once a chosen call comes, can stand for a daemon killed there: that call (or the one
// after it) and every later call fail without reaching the key store, which keeps exactly what the
// steps before had written.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/keyring.h"

namespace hollistern::enclave::testing {

class RecordingKeyring : public storage::KeyringSeam {
 public:
  struct Call {
    storage::KeyringCall call;
    std::string name;
  };
  enum class Cut { Before, After };
  // The first call of this kind whose entry name begins with `name`.
  struct CutPoint {
    storage::KeyringCall call;
    std::string name;
    Cut where;
  };

  RecordingKeyring() : installed_(*this) {}
  explicit RecordingKeyring(CutPoint cut) : cut_(std::move(cut)), installed_(*this) {}

  std::optional<Error> before(storage::KeyringCall call, std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (killed_) return Error("the daemon was killed");
    if (cut_ && cut_->call == call && name.starts_with(cut_->name)) {
      killed_ = true;
      if (cut_->where == Cut::Before) return Error("the daemon was killed");
    }
    calls_.push_back({call, std::string(name)});
    return std::nullopt;
  }

  // The names of the calls of one kind that reached the key store, in order.
  std::vector<std::string> names(storage::KeyringCall call) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Call& c : calls_) {
      if (c.call == call) out.push_back(c.name);
    }
    return out;
  }
  std::vector<std::string> writes() const { return names(storage::KeyringCall::Write); }

  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<CutPoint> cut_;
  bool killed_ = false;
  storage::ScopedKeyringSeam installed_;  // last: installed once the members above exist
};

}  // namespace hollistern::enclave::testing
