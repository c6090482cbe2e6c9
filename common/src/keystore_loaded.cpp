// The key-store client's libsecret table loaded at the first call, for the browser host: a host
// started for one message that needs no key store then loads none of libsecret, GIO, GObject or
// GLib. The library is found by the dynamic loader's own search, by its soname, as a linked
// program would find it, and is never unloaded (GLib cannot be).
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "hollistern/keystore.h"
#include "hollistern/keystore_library.h"

namespace hollistern::keystore {
namespace {

// The soname of the libsecret the client was built against.
constexpr const char* kLibsecretSoname = "libsecret-1.so.0";

// Every name resolved now, so a missing one fails here rather than at some later call.
Result<LibsecretCalls> load() {
  void* library = ::dlopen(kLibsecretSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail_composed(kUnavailable, Error(::dlerror()));
  LibsecretCalls calls{};
  const char* missing = nullptr;
#define HOLLISTERN_LIBSECRET_LOOKUP(name)                                       \
  calls.name = reinterpret_cast<decltype(calls.name)>(::dlsym(library, #name)); \
  if (calls.name == nullptr && missing == nullptr) missing = #name;
  HOLLISTERN_LIBSECRET_CALLS(HOLLISTERN_LIBSECRET_LOOKUP)
#undef HOLLISTERN_LIBSECRET_LOOKUP
  // A library without one of the names stays loaded but unused: closing a GLib library is unsafe.
  if (missing != nullptr)
    return fail_composed(kUnavailable, Error(std::string(kLibsecretSoname) + " lacks " + missing));
  return calls;
}

}  // namespace

Result<const LibsecretCalls*> libsecret_calls() {
  static std::mutex mutex;
  static LibsecretCalls calls{};
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto attempt = load();
    if (!attempt) return std::unexpected(attempt.error());
    calls = *attempt;
    loaded = true;
  }
  return &calls;
}

}  // namespace hollistern::keystore
