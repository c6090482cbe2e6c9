// Chunked payloads over the shared key-store client. The client's own error texts are translated
// into the ones the extension reads; no payload byte ever reaches an error text.
#include "keyring_storage/keyring_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/json_codec.h"
#include "hollistern/keystore.h"
#include "hollistern/text.h"
#include "messaging/records.h"

namespace hollistern::host {
namespace {

// Stores a payload either as one Base64 entry or as numbered chunk entries described by a JSON
// header, and reads both forms back. store_chunked picks the form by size; retrieve_chunked learns
// it from the main entry alone, so the size limits can change without making stored data
// unreadable. The sync tracker functions, the deletes and the purge are thin layers over these
// chunked operations. Client failures pass through client_error and become StorageError values,
// which fmt_storage_error finally words for the extension.
constexpr std::string_view kContentMismatch = "content does not match its metadata";

// Binds each call to kKeyringService, so the callers above tell entries apart by account alone.
class PlatformKeyStore final : public KeyStore {
 public:
  Result<std::optional<SecretBuffer>> read(std::string_view account) override {
    return keystore::read(kKeyringService, account);
  }
  Status write(std::string_view account, std::string_view text) override {
    return keystore::write(kKeyringService, account, text);
  }
  Result<bool> remove(std::string_view account) override { return keystore::remove(kKeyringService, account); }
};

StorageError keyring_error(std::string text) { return StorageError{StorageError::Kind::Keyring, std::move(text)}; }

// The client's failure as the extension reads it: an unreachable Secret Service, or any other
// failure, each with the Secret Service's own reason.
StorageError client_error(const Error& error) {
  const std::string& message = error.message();
  // The separator belongs to the prefix, so cutting it off leaves just the reason to put behind
  // the new wording.
  const std::string unavailable = std::string(keystore::kUnavailable) + ": ";
  if (message.starts_with(unavailable)) {
    return keyring_error(
        fmt::format("Couldn't access platform secure storage: {}", message.substr(unavailable.size())));
  }
  // The innermost text available here: the direct cause's message if there is one, otherwise the
  // error's own.
  const std::string& reason = error.cause() != nullptr ? error.cause()->message() : message;
  return keyring_error(fmt::format("Platform secure storage failure: {}", reason));
}

// Each entry is encoded on its own, so a chunk can be decoded without its neighbours.
StorageResult<void> write_entry(KeyStore& store, const std::string& account, crypto::ByteView bytes) {
  const SecretBuffer text = encode_chunk_base64(bytes);
  if (auto written = store.write(account, text.view()); !written) {
    return std::unexpected(client_error(written.error()));
  }
  return {};
}

// The entry's text, or nothing when there is no such entry; a text that is not UTF-8 is refused.
StorageResult<std::optional<SecretBuffer>> read_entry(KeyStore& store, const std::string& account) {
  auto read = store.read(account);
  if (!read) return std::unexpected(client_error(read.error()));
  // Absence is not an error here: an empty optional skips the check and is passed on, and the
  // caller decides what it means.
  if (*read && !text::is_valid_utf8((*read)->view())) return std::unexpected(keyring_error(std::string(kNotUtf8Text)));
  return std::move(*read);
}

// Removes chunk entries from `first` on, up to the first one that does not exist.
StorageResult<void> remove_chunks_from(KeyStore& store, std::string_view user, std::string_view kind,
                                       std::size_t first) {
  // The loop has no upper bound and ends at the first account that remove reports as absent, or at
  // an error. Deleting starts it at 0, storing at the number of chunks just written.
  for (std::size_t i = first;; ++i) {
    auto removed = store.remove(chunk_account(user, kind, i));
    if (!removed) return std::unexpected(client_error(removed.error()));
    if (!*removed) return {};
  }
}

StorageError invalid_chunk(std::string text) { return StorageError{StorageError::Kind::InvalidChunk, std::move(text)}; }

// The main entry's text read as a chunk header, or nothing when it is a Base64 payload.
std::optional<ChunkMetadata> chunk_header(std::string_view text) {
  // Parsing as JSON is not proof enough: the four characters "true" or "1234" are valid Base64 and
  // valid JSON too. They fail as a ChunkMetadata record and so count as payload, while a real
  // header starts with a brace, which Base64 does not use.
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  auto header = json::from_json<ChunkMetadata>(*parsed);
  if (!header) return std::nullopt;
  return std::move(*header);
}

// Reads the announced chunks in index order, then checks the total size and, if the header has
// one, the digest before handing out any byte.
StorageResult<SecretBuffer> join_chunks(KeyStore& store, std::string_view user, std::string_view kind,
                                        const ChunkMetadata& header) {
  std::vector<SecretBuffer> parts;
  std::size_t joined = 0;
  for (std::size_t i = 0; i < header.total_chunks; ++i) {
    auto text = read_entry(store, chunk_account(user, kind, i));
    if (!text) return std::unexpected(std::move(text.error()));
    // A chunk entry that is absent altogether is reported as a keyring error; MissingChunk is kept
    // for a total that does not add up.
    if (!*text) return std::unexpected(keyring_error(std::string(kNoEntryText)));
    auto bytes = decode_standard_base64((*text)->view());
    if (!bytes) return std::unexpected(invalid_chunk(bytes.error().message()));
    joined += bytes->size();
    parts.push_back(std::move(*bytes));
  }
  // With 3 chunks and 160000 bytes announced but 150000 found, the error says expected 3, got 2,
  // since 150000 / 75000 is 2. The division rounds down, so a partly filled chunk is not counted.
  if (joined != header.total_size.value) {
    return std::unexpected(StorageError{
        StorageError::Kind::MissingChunk, {}, header.total_chunks, static_cast<std::uint16_t>(joined / kChunkSize)});
  }
  // Allocated once at the checked size, so the joined secret is not copied around by a growing
  // buffer.
  SecretBuffer payload(joined);
  std::size_t at = 0;
  for (const SecretBuffer& part : parts) {
    std::copy(part.data(), part.data() + part.size(), payload.data() + at);
    at += part.size();
  }
  // The size check cannot notice chunks of equal length with other content; the digest does. A
  // header without a digest is accepted on its size alone.
  if (header.blake3) {
    const auto digest = crypto::blake3_hash(payload.span());
    auto announced = codec::hex_decode(*header.blake3);
    // The four-iterator form of equal also compares lengths, so a digest text that is too short or
    // too long is a mismatch rather than a read past its end.
    if (!announced || !std::equal(digest.begin(), digest.end(), announced->begin(), announced->end())) {
      return std::unexpected(invalid_chunk(std::string(kContentMismatch)));
    }
  }
  return payload;
}

StorageResult<void> store_chunks(KeyStore& store, std::string_view user, std::string_view kind,
                                 crypto::ByteView payload) {
  // Rounds up: 100001 bytes give (100001 + 74999) / 75000 = 2 chunks, the first of 75000 bytes and
  // the second of 25001.
  const std::size_t count = (payload.size() + kChunkSize - 1) / kChunkSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kChunkSize;
    const auto chunk = payload.subspan(begin, std::min(kChunkSize, payload.size() - begin));
    if (auto written = write_entry(store, chunk_account(user, kind, i), chunk); !written) return written;
  }
  // Taken over the whole raw payload, not over the Base64 texts, because join_chunks compares it
  // after decoding and joining.
  const auto digest = crypto::blake3_hash(payload);
  const ChunkMetadata header{static_cast<std::uint16_t>(count), json::Count{payload.size()}, codec::hex_encode(digest)};
  const SecretString text = json::to_json(header);
  if (auto written = store.write(main_account(user, kind), text); !written) {
    return std::unexpected(client_error(written.error()));
  }
  return {};
}

}  // namespace

KeyStore& platform_key_store() {
  // Built on the first call and kept until the process ends, so the reference may be held for the
  // host's whole life.
  static PlatformKeyStore store;
  return store;
}

std::string fmt_storage_error(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::Keyring: return fmt::format("Keyring error: {}", error.text);
    case StorageError::Kind::Serialization: return fmt::format("Serialization error: {}", error.text);
    case StorageError::Kind::InvalidChunk: return fmt::format("Invalid chunk: {}", error.text);
    case StorageError::Kind::MissingChunk:
      return fmt::format("Missing chunk: expected {}, got {}", error.expected, error.got);
  }
  // Reached only by a kind outside the enumerators, since each case above returns.
  return error.text;
}

std::string main_account(std::string_view user, std::string_view kind) { return fmt::format("{}:{}", kind, user); }

std::string chunk_account(std::string_view user, std::string_view kind, std::size_t index) {
  return fmt::format("{}:{}:chunk-{}", kind, user, index);
}

SecretBuffer encode_chunk_base64(crypto::ByteView bytes) { return codec::base64_encode_secret(bytes); }

// Translates the codec's failure into the text the extension reads, and moves a success into a
// buffer meant for secrets.
Result<SecretBuffer> decode_standard_base64(std::string_view text) {
  auto bytes = codec::base64_decode_checked(text);
  if (!bytes) return fail(codec::base64_failure_text(bytes.error()));
  SecretBuffer out(*bytes);
  // The codec's own result still holds the decoded secret, so it is wiped before it is released.
  secure_wipe(bytes->data(), bytes->size());
  return out;
}

StorageResult<void> store_chunked(KeyStore& store, std::string_view user, std::string_view kind,
                                  crypto::ByteView payload) {
  // Stays 0 for a payload stored whole, so the clean-up below then starts at chunk 0.
  std::size_t chunks = 0;
  if (payload.size() <= kChunkThreshold) {
    if (auto written = write_entry(store, main_account(user, kind), payload); !written) return written;
  } else {
    if (auto written = store_chunks(store, user, kind, payload); !written) return written;
    // Must match the count in store_chunks: a smaller number here would make the clean-up delete
    // chunks just written.
    chunks = (payload.size() + kChunkSize - 1) / kChunkSize;
  }
  // Left-overs of an earlier, larger payload are never read (the main entry decides what is); a
  // failure to remove them leaves the new payload stored and whole, so it is not the store's failure.
  (void)remove_chunks_from(store, user, kind, chunks);
  return {};
}

StorageResult<std::optional<SecretBuffer>> retrieve_chunked(KeyStore& store, std::string_view user,
                                                            std::string_view kind) {
  auto text = read_entry(store, main_account(user, kind));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<SecretBuffer>();
  // The header test comes first, because a header is not valid Base64 and would otherwise be
  // reported as a broken payload.
  if (auto header = chunk_header((*text)->view())) {
    auto joined = join_chunks(store, user, kind, *header);
    if (!joined) return std::unexpected(std::move(joined.error()));
    return std::optional<SecretBuffer>(std::move(*joined));
  }
  auto payload = decode_standard_base64((*text)->view());
  if (!payload) return std::unexpected(invalid_chunk(payload.error().message()));
  return std::optional<SecretBuffer>(std::move(*payload));
}

StorageResult<void> delete_chunked(KeyStore& store, std::string_view user, std::string_view kind) {
  // Only an error stops the delete. A main entry that was not there counts as removed, and the
  // chunks are still cleared.
  if (auto removed = store.remove(main_account(user, kind)); !removed) {
    return std::unexpected(client_error(removed.error()));
  }
  return remove_chunks_from(store, user, kind, 0);
}

StorageResult<void> delete_config_data(KeyStore& store, std::string_view user) {
  return delete_chunked(store, user, kConfigKind);
}

StorageResult<void> delete_sites_data(KeyStore& store, std::string_view user) {
  return delete_chunked(store, user, kSitesKind);
}

StorageResult<void> store_sync_tracker_blob(KeyStore& store, std::string_view user, std::string_view json) {
  return store_chunked(store, user, kSyncTrackerKind, crypto::bytes_of(json));
}

StorageResult<std::optional<std::string>> load_sync_tracker_blob(KeyStore& store, std::string_view user) {
  auto payload = retrieve_chunked(store, user, kSyncTrackerKind);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<std::string>();
  const std::string_view bytes = (*payload)->view();
  std::string out;
  out.reserve(bytes.size());
  // Advances by the decoded size for good and malformed sequences alike; good ones are copied byte
  // for byte.
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Utf8Char c = text::next_utf8(bytes, i);
    out += c.code == text::kMalformed ? std::string_view("\xEF\xBF\xBD") : bytes.substr(i, c.size);
    i += c.size;
  }
  return std::optional<std::string>(std::move(out));
}

PurgeResult purge_all_data(KeyStore& store, std::string_view user) {
  PurgeResult result;
  // Each delete has already run by the time its outcome arrives here, so one failure adds a line
  // to errors and does not hold back the next. A flag also becomes true when there was nothing to
  // delete.
  auto record = [&](std::string_view label, const StorageResult<void>& outcome, bool& flag) {
    if (outcome) {
      flag = true;
    } else {
      result.errors.push_back(fmt::format("{}: {}", label, fmt_storage_error(outcome.error())));
    }
  };
  record("Config", delete_config_data(store, user), result.config_deleted);
  record("Sites", delete_sites_data(store, user), result.sites_deleted);
  record("Sync tracker", delete_chunked(store, user, kSyncTrackerKind), result.sync_tracker_deleted);
  return result;
}

}  // namespace hollistern::host
