// Sealing and unsealing the master seed with the TPM through tpm2-tss's ESAPI. Every TPM object
// this file touches is held by an RAII owner, because a TPM without a resource manager keeps a
// leaked transient object or session until it runs out of slots (0x902) for every later caller.
#include "storage/tpm.h"

#include <fcntl.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "hollistern/file_io.h"
#include "hollistern/paths.h"
#include "storage/files.h"
#include "storage/tier.h"

namespace hollistern::enclave::storage {
namespace {

// The master seed's length; the plaintext's first kSeedSize bytes are the seed.
constexpr std::size_t kSeedSize = 32;
// RSA-2048: a 256-byte modulus, so a 256-byte ciphertext.
constexpr TPMI_RSA_KEY_BITS kWrappingKeyBits = 2048;
// The parameter-encryption cipher of the salted session.
constexpr TPMI_AES_KEY_BITS kSessionAesBits = 128;

// The error number in bits 0-5 of a format-one response code.
constexpr TSS2_RC kFormatOneErrorMask = 0x3f;
// The TCTI whose configuration is a device path.
constexpr std::string_view kDeviceTctiName = "device";

constexpr char kUnwrapContext[] = "TPM unwrap";
constexpr char kSealContext[] = "TPM seal";
constexpr char kReadBlobContext[] = "Read TPM blob";
constexpr char kDecryptContext[] = "TPM RSA decrypt";
constexpr char kEncryptContext[] = "TPM RSA encrypt";
constexpr char kBlobCorruptText[] = "TPM blob corrupt: expected {} bytes, got {}";
constexpr char kShortPlaintextText[] = "TPM unwrap: short plaintext ({} bytes)";
constexpr char kLoadKeyText[] = "tr_from_tpm_public(0x{:08x}): {}";
constexpr char kCreateKeyText[] = "Create TPM wrapping key: {}";
constexpr char kPersistKeyText[] = "Persist TPM wrapping key at 0x{:08x}: {}";
constexpr char kSeedSizeText[] = "Master seed must be at least {} bytes, got {}";
constexpr char kOpenTctiText[] = "Cannot open the TPM through \"{}\": {}";
constexpr char kNoPermissionText[] =
    "Permission denied opening the TPM device {}: the user must be a member of the \"tss\" group "
    "(sudo usermod -aG tss $USER, then log in again)";
constexpr char kEsysInitText[] = "Cannot start a TPM ESAPI context: {}";

// The library's decoding of a response code, with the raw code for looking it up.
std::string tss_text(TSS2_RC rc) { return fmt::format("{} (0x{:x})", Tss2_RC_Decode(rc), rc); }

// A TPM answer "that handle holds nothing", as the TPM or a resource manager passes it on.
bool is_empty_handle(TSS2_RC rc) {
  const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
  if (layer != TSS2_TPM_RC_LAYER && layer != TSS2_RESMGR_TPM_RC_LAYER) return false;
  const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
  // Format-one codes carry the handle's or parameter's index in the upper bits; compare the error.
  return (code & TPM2_RC_FMT1) != 0 && (code & (TPM2_RC_FMT1 | kFormatOneErrorMask)) == TPM2_RC_HANDLE;
}

struct EsysFinalizer {
  void operator()(ESYS_CONTEXT* context) const { Esys_Finalize(&context); }
};
struct TctiFinalizer {
  void operator()(TSS2_TCTI_CONTEXT* tcti) const { Tss2_TctiLdr_Finalize(&tcti); }
};

}  // namespace

// The TCTI below the ESAPI context; members are destroyed in reverse order, the context first.
struct TpmContext::State {
  std::unique_ptr<TSS2_TCTI_CONTEXT, TctiFinalizer> tcti;
  std::unique_ptr<ESYS_CONTEXT, EsysFinalizer> esys;
};

namespace {

// An ESAPI-allocated output structure.
struct EsysFreer {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFreer>;

// An ESAPI output that holds a secret: overwritten before it is freed.
struct EsysWipingFreer {
  std::size_t size = 0;
  void operator()(void* p) const {
    if (p != nullptr) secure_wipe(p, size);
    Esys_Free(p);
  }
};
template <class T>
using EsysSecretPtr = std::unique_ptr<T, EsysWipingFreer>;

// One ESYS_TR. Transient objects and sessions are flushed from the TPM; a persistent object's
// ESAPI metadata is only closed, since the object itself must stay. The owning TpmContext must
// outlive it.
class TpmHandle {
 public:
  enum class Release { kFlush, kClose };
  TpmHandle(ESYS_CONTEXT* esys, ESYS_TR handle, Release how) : esys_(esys), handle_(handle), how_(how) {}
  TpmHandle(TpmHandle&& other) noexcept
      : esys_(other.esys_), handle_(std::exchange(other.handle_, ESYS_TR_NONE)), how_(other.how_) {}
  TpmHandle& operator=(TpmHandle&& other) noexcept {
    if (this != &other) {
      static_cast<void>(release());  // replaced on a path that no longer needs it
      esys_ = other.esys_;
      handle_ = std::exchange(other.handle_, ESYS_TR_NONE);
      how_ = other.how_;
    }
    return *this;
  }
  // On a path that already failed there is nobody left to tell about a failed flush.
  ~TpmHandle() { static_cast<void>(release()); }

  ESYS_TR get() const { return handle_; }

  // Idempotent; the success paths call it themselves so that a failed flush is reported.
  TSS2_RC release() {
    if (handle_ == ESYS_TR_NONE) return TSS2_RC_SUCCESS;
    const TSS2_RC rc = how_ == Release::kFlush ? Esys_FlushContext(esys_, handle_) : Esys_TR_Close(esys_, &handle_);
    handle_ = ESYS_TR_NONE;
    return rc;
  }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_;
  Release how_;
};

TPMT_RSA_DECRYPT oaep_sha256() {
  TPMT_RSA_DECRYPT scheme{};
  scheme.scheme = TPM2_ALG_OAEP;
  scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

// The wrapping key: an unrestricted RSA-2048 decryption key with an empty auth value, generated
// inside the TPM and bound to it.
TPM2B_PUBLIC wrapping_key_template() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& area = in.publicArea;
  area.type = TPM2_ALG_RSA;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                          TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_DECRYPT;
  TPMS_RSA_PARMS& rsa = area.parameters.rsaDetail;
  rsa.symmetric.algorithm = TPM2_ALG_NULL;
  rsa.scheme.scheme = TPM2_ALG_OAEP;
  rsa.scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  rsa.keyBits = kWrappingKeyBits;
  rsa.exponent = 0;  // the TPM's default, 65537
  return in;
}

// The device a "device:<path>" TCTI opens, or nothing for another kind of TCTI.
std::optional<std::string> device_path_of(std::string_view tcti) {
  const auto colon = tcti.find(':');
  if (tcti.substr(0, colon) != kDeviceTctiName) return std::nullopt;
  if (colon == std::string_view::npos || colon + 1 == tcti.size()) return kTpmDevice;
  return std::string(tcti.substr(colon + 1));
}

// Why the TCTI could not be opened; a device the user may not open gets the group hint.
std::string tcti_failure_text(const std::string& tcti, TSS2_RC rc) {
  if (auto device = device_path_of(tcti)) {
    const int fd = ::open(device->c_str(), O_RDWR | O_CLOEXEC);
    const int error_number = errno;
    if (fd >= 0) ::close(fd);
    if (fd < 0 && error_number == EACCES) return fmt::format(kNoPermissionText, *device);
  }
  return fmt::format(kOpenTctiText, tcti, tss_text(rc));
}

// The persistent wrapping key, or the TPM's response code when it cannot be loaded.
std::expected<TpmHandle, TSS2_RC> load_wrapping_key(ESYS_CONTEXT* esys) {
  ESYS_TR key = ESYS_TR_NONE;
  const TSS2_RC rc = Esys_TR_FromTPMPublic(esys, kWrappingKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &key);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  return std::expected<TpmHandle, TSS2_RC>(std::in_place, esys, key, TpmHandle::Release::kClose);
}

// Creates the wrapping key under the owner hierarchy and makes it persistent at kWrappingKeyHandle.
Status create_wrapping_key(ESYS_CONTEXT* esys) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in_public = wrapping_key_template();
  const TPM2B_DATA outside_info{};
  const TPML_PCR_SELECTION creation_pcr{};
  ESYS_TR primary_handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* creation_ticket = nullptr;
  TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                  &in_public, &outside_info, &creation_pcr, &primary_handle, &out_public,
                                  &creation_data, &creation_hash, &creation_ticket);
  EsysPtr<TPM2B_PUBLIC> public_owner(out_public);
  EsysPtr<TPM2B_CREATION_DATA> data_owner(creation_data);
  EsysPtr<TPM2B_DIGEST> hash_owner(creation_hash);
  EsysPtr<TPMT_TK_CREATION> ticket_owner(creation_ticket);
  if (rc != TSS2_RC_SUCCESS) return fail(fmt::format(kCreateKeyText, tss_text(rc)));
  TpmHandle primary(esys, primary_handle, TpmHandle::Release::kFlush);

  ESYS_TR persistent_handle = ESYS_TR_NONE;
  rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         kWrappingKeyHandle, &persistent_handle);
  if (rc != TSS2_RC_SUCCESS) return fail(fmt::format(kPersistKeyText, kWrappingKeyHandle, tss_text(rc)));
  TpmHandle persistent(esys, persistent_handle, TpmHandle::Release::kClose);
  if (const TSS2_RC flushed = primary.release(); flushed != TSS2_RC_SUCCESS) {
    return fail(fmt::format(kCreateKeyText, tss_text(flushed)));
  }
  return {};
}

// An HMAC session without a policy, salted with the wrapping key so that only this TPM can know
// its key, with AES-128-CFB parameter encryption. `attributes` says which direction is encrypted.
std::expected<TpmHandle, TSS2_RC> start_salted_session(ESYS_CONTEXT* esys, ESYS_TR key, TPMA_SESSION attributes) {
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = kSessionAesBits;
  symmetric.mode.aes = TPM2_ALG_CFB;
  ESYS_TR session_handle = ESYS_TR_NONE;
  TSS2_RC rc = Esys_StartAuthSession(esys, key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                     TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session_handle);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  std::expected<TpmHandle, TSS2_RC> session(std::in_place, esys, session_handle, TpmHandle::Release::kFlush);
  rc = Esys_TRSess_SetAttributes(esys, session_handle, attributes, 0xff);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  return session;
}

// The RSA-OAEP-SHA-256 ciphertext of `seed` under the wrapping key; the seed travels to the TPM
// encrypted by the salted session.
Result<crypto::Bytes> encrypt_to_wrapping_key(ESYS_CONTEXT* esys, ESYS_TR key, crypto::ByteView seed) {
  auto session = start_salted_session(esys, key, TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_DECRYPT);
  if (!session) return fail_composed(kEncryptContext, Error(tss_text(session.error())));
  // The seed in the TSS's message form, built in secret memory (the structure is plain data).
  SecretBuffer message_memory(sizeof(TPM2B_PUBLIC_KEY_RSA));
  auto* message = new (message_memory.data()) TPM2B_PUBLIC_KEY_RSA{};
  message->size = static_cast<UINT16>(seed.size());
  std::copy(seed.begin(), seed.end(), message->buffer);
  const TPMT_RSA_DECRYPT scheme = oaep_sha256();
  const TPM2B_DATA empty_label{};
  TPM2B_PUBLIC_KEY_RSA* out = nullptr;
  const TSS2_RC rc =
      Esys_RSA_Encrypt(esys, key, session->get(), ESYS_TR_NONE, ESYS_TR_NONE, message, &scheme, &empty_label, &out);
  EsysPtr<TPM2B_PUBLIC_KEY_RSA> ciphertext(out);
  if (rc != TSS2_RC_SUCCESS) return fail_composed(kEncryptContext, Error(tss_text(rc)));
  if (const TSS2_RC flushed = session->release(); flushed != TSS2_RC_SUCCESS) {
    return fail_composed(kEncryptContext, Error(tss_text(flushed)));
  }
  return crypto::Bytes(ciphertext->buffer, ciphertext->buffer + ciphertext->size);
}

// The plaintext of `ciphertext`, decrypted by the wrapping key inside a salted session whose
// response is encrypted. Every failure here is one of the decryption step.
Result<SecretBuffer> decrypt_with_wrapping_key(ESYS_CONTEXT* esys, ESYS_TR key, crypto::ByteView ciphertext) {
  auto session = start_salted_session(esys, key, TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_ENCRYPT);
  if (!session) return fail_composed(kDecryptContext, Error(tss_text(session.error())));
  TPM2B_PUBLIC_KEY_RSA input{};
  input.size = static_cast<UINT16>(ciphertext.size());
  std::copy(ciphertext.begin(), ciphertext.end(), input.buffer);
  const TPMT_RSA_DECRYPT scheme = oaep_sha256();
  const TPM2B_DATA empty_label{};
  TPM2B_PUBLIC_KEY_RSA* out = nullptr;
  const TSS2_RC rc =
      Esys_RSA_Decrypt(esys, key, session->get(), ESYS_TR_NONE, ESYS_TR_NONE, &input, &scheme, &empty_label, &out);
  EsysSecretPtr<TPM2B_PUBLIC_KEY_RSA> message(out, EsysWipingFreer{sizeof(TPM2B_PUBLIC_KEY_RSA)});
  if (rc != TSS2_RC_SUCCESS) return fail_composed(kDecryptContext, Error(tss_text(rc)));
  if (const TSS2_RC flushed = session->release(); flushed != TSS2_RC_SUCCESS) {
    return fail_composed(kDecryptContext, Error(tss_text(flushed)));
  }
  return SecretBuffer(std::span<const std::uint8_t>(message->buffer, message->size));
}

// The first kSealedSeedSize bytes of the sealed seed file.
Result<crypto::Bytes> read_sealed_blob(const std::filesystem::path& path) {
  auto contents = file_io::read_if_present(path);
  if (!contents) return fail_composed(kReadBlobContext, contents.error());
  if (!*contents) {
    return fail_composed(kReadBlobContext, Error(fmt::format("{}: {}", path.string(), std::strerror(ENOENT))));
  }
  crypto::Bytes blob = std::move(**contents);
  if (blob.size() < kSealedSeedSize) return fail(fmt::format(kBlobCorruptText, kSealedSeedSize, blob.size()));
  blob.resize(kSealedSeedSize);
  return blob;
}

Result<SecretBuffer> unseal_steps() {
  auto path = master_seed_tpm_path();
  if (!path) return std::unexpected(path.error());
  auto blob = read_sealed_blob(*path);
  if (!blob) return std::unexpected(blob.error());
  auto context = tpm_open_context();
  if (!context) return std::unexpected(context.error());
  ESYS_CONTEXT* esys = context->state().esys.get();
  auto key = load_wrapping_key(esys);
  if (!key) return fail(fmt::format(kLoadKeyText, kWrappingKeyHandle, tss_text(key.error())));
  auto plaintext = decrypt_with_wrapping_key(esys, key->get(), *blob);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (plaintext->size() < kSeedSize) return fail(fmt::format(kShortPlaintextText, plaintext->size()));
  return SecretBuffer(plaintext->span().first(kSeedSize));
}

Status seal_steps(crypto::ByteView seed) {
  if (seed.size() < kSeedSize) return fail(fmt::format(kSeedSizeText, kSeedSize, seed.size()));
  auto path = master_seed_tpm_path();
  if (!path) return std::unexpected(path.error());
  auto context = tpm_open_context();
  if (!context) return std::unexpected(context.error());
  ESYS_CONTEXT* esys = context->state().esys.get();
  auto key = load_wrapping_key(esys);
  if (!key && is_empty_handle(key.error())) {
    if (auto created = create_wrapping_key(esys); !created) return created;
    key = load_wrapping_key(esys);
  }
  if (!key) return fail(fmt::format(kLoadKeyText, kWrappingKeyHandle, tss_text(key.error())));
  auto ciphertext = encrypt_to_wrapping_key(esys, key->get(), seed.first(kSeedSize));
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return file_io::write_replacing(*path, *ciphertext, 0600);
}

}  // namespace

TpmContext::TpmContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
TpmContext::TpmContext(TpmContext&&) noexcept = default;
TpmContext& TpmContext::operator=(TpmContext&&) noexcept = default;
TpmContext::~TpmContext() = default;
void TpmContext::close() { state_.reset(); }

Result<TpmContext> tpm_open_context() {
  const std::string tcti = paths::env(kTctiVariable).value_or(kDefaultTcti);
  auto state = std::make_unique<TpmContext::State>();
  TSS2_TCTI_CONTEXT* tcti_context = nullptr;
  // Always a name: the loader's default search would quietly try other TPMs, a network one among them.
  TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_context);
  if (rc != TSS2_RC_SUCCESS) return fail(tcti_failure_text(tcti, rc));
  state->tcti.reset(tcti_context);
  ESYS_CONTEXT* esys = nullptr;
  rc = Esys_Initialize(&esys, tcti_context, nullptr);
  if (rc != TSS2_RC_SUCCESS) return fail(fmt::format(kEsysInitText, tss_text(rc)));
  state->esys.reset(esys);
  return TpmContext(std::move(state));
}

Result<std::filesystem::path> master_seed_tpm_path() { return data_file(kMasterSeedTpmFile); }

Status seal_master_seed(crypto::ByteView seed) {
  if (auto sealed = seal_steps(seed); !sealed) return fail_composed(kSealContext, sealed.error());
  return {};
}

Result<SecretBuffer> unseal_master_seed() {
  auto seed = unseal_steps();
  if (!seed) return fail_composed(kUnwrapContext, seed.error());
  return seed;
}

}  // namespace hollistern::enclave::storage
