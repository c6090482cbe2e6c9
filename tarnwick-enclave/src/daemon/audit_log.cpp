// The audit log's records and their chain. The file is opened for each record and closed again,
// so no descriptor stays open and a file removed between records is simply created anew.
#include "daemon/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/paths.h"
#include "hollistern/text.h"
#include "hollistern/unique_fd.h"
#include "storage/files.h"

namespace hollistern::enclave {
namespace {

constexpr char kAuditFileName[] = "audit.log";
// The log holds who connected and which sites were asked for: private to the user.
constexpr mode_t kAuditDirMode = 0700;
constexpr mode_t kAuditFileMode = 0600;
// Separates the previous HMAC from the record in the HMAC's message.
constexpr std::string_view kChainSeparator = "|";

std::optional<AuditChainHead> chain_head_of(std::string_view line) {
  auto record = json::parse(line);
  if (!record || record->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* hmac = record->find("hmac");
  if (hmac == nullptr || hmac->kind() != json::Kind::String) return std::nullopt;
  auto bytes = codec::hex_decode(hmac->as_string());
  if (!bytes || bytes->size() != kAuditChainHeadSize) return std::nullopt;
  AuditChainHead head{};
  std::copy(bytes->begin(), bytes->end(), head.begin());
  return head;
}

Result<UniqueFd> open_for_append(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), kFlags, kAuditFileMode));
  if (!fd.valid() && errno == ENOENT && path.has_parent_path()) {
    const std::filesystem::path dir = path.parent_path();
    auto made = paths::ensure_dir(dir.parent_path(), dir.filename().string(), kAuditDirMode);
    if (!made) return std::unexpected(made.error());
    fd.reset(::open(path.c_str(), kFlags, kAuditFileMode));
  }
  if (!fd.valid()) return fail(std::strerror(errno));
  // A file left by an older version may be readable by others; the log is the user's alone.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), kAuditFileMode);  // best effort
  return fd;
}

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "no bytes written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string write_audit_event(const AuditEvent& event) {
  json::Writer w;
  json::write_tagged(w, event);
  return std::string(w.text().view());
}

std::filesystem::path audit_log_path() {
  auto config = storage::user_config_home();
  if (!config) return kAuditFileName;
  return *config / storage::kConfigDirName / kAuditFileName;
}

AuditLog load_audit_chain_head(const std::filesystem::path& path) {
  AuditLog log{path, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return log;
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::trim_ascii_blanks(line).empty() || !text::is_valid_utf8(line)) continue;
    last = line;
  }
  if (auto head = chain_head_of(text::trim_ascii_blanks(last))) log.chain_head = *head;
  return log;
}

Status append_audit_event(AuditLog& log, const crypto::HmacSha256Key& key, const AuditEvent& event,
                          const Clock& clock) {
  const std::uint64_t ts = clock.unix_millis() / 1000;
  const std::string prev = codec::hex_encode(log.chain_head);

  json::Writer record;
  record.begin_object().key("ts").unsigned_integer(ts).key("event");
  json::write_tagged(record, event);
  record.key("prev").string(prev);
  // The HMAC covers the record as it stands before its "hmac" member: its text so far, closed.
  const std::string message = prev + std::string(kChainSeparator) + std::string(record.text().view()) + "}";
  auto mac = key.mac(crypto::bytes_of(message));
  if (!mac) return fail_composed("audit log write", mac.error());
  const AuditChainHead head = *mac;
  record.key("hmac").string(codec::hex_encode(head)).end_object();
  const std::string line = std::string(record.text().view()) + "\n";

  auto fd = open_for_append(log.path);
  if (!fd) return fail_composed("audit log open", fd.error());
  if (auto written = write_fully(fd->get(), line); !written) return fail_composed("audit log write", written.error());
  fd->reset();
  log.chain_head = head;
  return {};
}

}  // namespace hollistern::enclave
