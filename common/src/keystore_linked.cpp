// The key-store client's libsecret table for the programs that link libsecret. This file holds
// nothing else, so a program that brings its own table (the host's loader) never pulls it in.
#include "hollistern/keystore_library.h"

namespace hollistern::keystore {

Result<const LibsecretCalls*> libsecret_calls() {
#define HOLLISTERN_LIBSECRET_LINKED(name) &::name,
  static constexpr LibsecretCalls kLinked{HOLLISTERN_LIBSECRET_CALLS(HOLLISTERN_LIBSECRET_LINKED)};
#undef HOLLISTERN_LIBSECRET_LINKED
  return &kLinked;
}

}  // namespace hollistern::keystore
