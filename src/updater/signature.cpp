// Ed25519 signatures of release archives, checked with OpenSSL.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/parts.h"

namespace velto::updater {
namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EncodeCtxFree {
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Standard base64 with padding; white space (line breaks of PEM bodies) is ignored.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    // White space is removed before the length check, so "AAAA\nAAAA" counts as 8 characters.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  }
  // Only padded base64 is accepted. A 32-byte key encodes to 44 characters ending in one '=',
  // while empty input or a length such as 43 is rejected.
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return std::nullopt;
  // Each 4 characters decode to at most 3 bytes, with 3 bytes of slack. For 44 characters that is
  // 36 bytes allocated, and the resize below trims the vector to the 32 actually decoded.
  std::vector<unsigned char> out(compact.size() / 4 * 3 + 3);
  int n = 0;
  int tail = 0;
  EVP_DecodeInit(ctx.get());
  // Returns -1 on bad characters. Otherwise `n` holds the bytes decoded so far.
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(compact.data()),
                       static_cast<int>(compact.size())) < 0) {
    return std::nullopt;
  }
  // Final writes any remaining bytes after the first `n`, and fails on truncated input.
  if (EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Result<Pkey> PublicKey(std::string_view base64) {
  auto bytes = DecodeBase64(base64);
  if (!bytes) return Fail("invalid public key: not base64");
  // Exactly 32 bytes are taken as a raw Ed25519 key, and any other length is parsed as DER
  // SubjectPublicKeyInfo.
  if (bytes->size() == 32) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes->data(), bytes->size()));
    if (!key) return Fail("invalid public key");
    return key;
  }
  const unsigned char* p = bytes->data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes->size())));
  // d2i_PUBKEY advances `p`, and requiring it to reach the end rejects trailing bytes after the
  // DER structure.
  if (!key || p != bytes->data() + bytes->size()) return Fail("invalid public key");
  // A well-formed key of another type, such as RSA, is refused.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("invalid public key: not an Ed25519 key");
  return key;
}

// A read-only mapping of a whole file (an empty file maps to nothing).
class MappedFile {
 public:
  ~MappedFile() {
    // An empty or unopened file was never mapped, so there is nothing to unmap.
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Status Open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(path.string() + ": " + ErrnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(path.string() + ": " + ErrnoText(err));
    }
    // The size comes from the opened descriptor, so it belongs to the same file that is mapped.
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      // For 0 bytes mmap would fail, so an empty file leaves data_ null with size 0.
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return Fail(path.string() + ": " + ErrnoText(err));
      }
      data_ = m;
    }
    ::close(fd);
    return Ok();
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

Status VerifySignature(const std::filesystem::path& path, std::string_view signature_base64,
                       std::string_view public_key_base64) {
  // OpenSSL's error queue is per thread; leave nothing in it for other users of the library.
  struct ClearErrors {
    // Runs on every return path through the destructor, including the early failures below.
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  // The key is checked before the signature, so a missing or bad key is reported even when the
  // update is unsigned.
  if (public_key_base64.empty()) return Fail("no public key configured");
  auto key = PublicKey(public_key_base64);
  if (!key) return std::unexpected(key.error());
  if (signature_base64.empty()) return Fail("the update has no signature");
  auto signature = DecodeBase64(signature_base64);
  if (!signature) return Fail("the signature is not base64");
  // An Ed25519 signature is always 64 bytes, and any other size fails before the file is even
  // opened.
  if (signature->size() != 64) {
    return Fail("the signature has " + std::to_string(signature->size()) + " bytes, expected 64");
  }
  // Ed25519 signs the whole message at once; the archive is mapped rather than copied.
  MappedFile file;
  if (auto opened = file.Open(path); !opened) return opened;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is given, because Ed25519 signs the message directly. This is why the one-shot
  // EVP_DigestVerify is used instead of update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail("cannot start the signature check");
  }
  // An empty archive maps to a null pointer, so a valid pointer is passed with length 0 instead.
  static const unsigned char kEmpty = 0;
  int ok = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            file.size() > 0 ? file.data() : &kEmpty, file.size());
  // 0 (mismatch) and negative values (errors) are both reported as a mismatch.
  if (ok != 1) return Fail("the signature does not match the archive");
  return Ok();
}

}  // namespace velto::updater
