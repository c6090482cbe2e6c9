// The key-store client all three programs share: entries in the desktop's Secret Service
// (libsecret), each named by a (service, account) pair and holding one text.
//
// Every entry is stored under one attribute schema, so any of the programs finds what another wrote:
//   schema "com.hollistern.Secret", flags SECRET_SCHEMA_NONE (the schema name is stored with the item
//   and matched on lookup), attributes "service" and "account", both strings. Items go to the
//   default collection with the label "Hollistern: {service}/{account}".
//
// Threads: every call is synchronous and may be made from any thread at the same time; libsecret
// runs each blocking call on a main context of its own and shares one thread-safe connection.
// Blocking: a call returns when the Secret Service answers or D-Bus gives up (no bus, or no owner of
// the service name, fails at once; an unresponsive owner is cut off by D-Bus's reply timeout). A
// locked collection may make the Secret Service ask the user to unlock it, and the call then waits
// for that answer. Never call from a GUI thread.
// Errors name the entry but never contain a value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::keystore {

// Start of the outermost text when no Secret Service can be reached: "Secret Service unavailable:
// {cause}". Callers that offer a fallback compare against it.
inline constexpr std::string_view kUnavailable = "Secret Service unavailable";

// The entry's text, or nothing when there is no such entry (not an error). Fails with
// "Failed to read key-store entry {service}/{account}" (the Secret Service's reason chained as cause)
// or the kUnavailable text.
Result<std::optional<SecretBuffer>> read(std::string_view service, std::string_view account);

// Creates the entry or replaces its text. Fails with "Failed to write key-store entry
// {service}/{account}" or the kUnavailable text.
Status write(std::string_view service, std::string_view account, std::string_view text);

// Deletes the entry; true when there was one. Fails with "Failed to remove key-store entry
// {service}/{account}" or the kUnavailable text.
Result<bool> remove(std::string_view service, std::string_view account);

// Whether the entry exists, without reading (or unlocking) its text. Fails with "Failed to look up
// key-store entry {service}/{account}" or the kUnavailable text.
Result<bool> exists(std::string_view service, std::string_view account);

// exists() of one fixed entry for a caller that asks again and again (the daemon's storage-tier
// probe asks at every password): the connection to the Secret Service is kept from the first call
// that reaches it for the object's life, and the call's arguments are built once, so each answer
// costs one D-Bus round trip (SearchItems) and little else. A Secret Service that is missing at
// one call is looked for again at the next. Thread-safe; answers and fails exactly as exists().
class EntryProbe {
 public:
  // Fails with "Invalid key-store entry name" as every call does.
  static Result<EntryProbe> of(std::string_view service, std::string_view account);
  EntryProbe(EntryProbe&&) noexcept;
  EntryProbe& operator=(EntryProbe&&) noexcept;
  EntryProbe(const EntryProbe&) = delete;
  EntryProbe& operator=(const EntryProbe&) = delete;
  ~EntryProbe();

  Result<bool> exists() const;

 private:
  struct Kept;
  explicit EntryProbe(std::unique_ptr<Kept> kept);
  std::unique_ptr<Kept> kept_;
};

// The account names of every entry of `service`, sorted, without reading (or unlocking) any text.
// Fails with "Failed to list key-store entries of {service}" or the kUnavailable text.
Result<std::vector<std::string>> accounts(std::string_view service);

// Service and account names must be UTF-8 text without NUL characters; any other name fails before
// the Secret Service is asked, with "Invalid key-store entry name".

}  // namespace hollistern::keystore
