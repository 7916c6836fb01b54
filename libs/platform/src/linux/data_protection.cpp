#include <harborvale/platform/data_protection.hpp>

#include <harborvale/platform/paths.hpp>

#include <harborvale/crypto/symmetric.hpp>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace harborvale::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Leads every blob so that a later format can be told apart.
constexpr std::uint8_t kFormatVersion = 1;

using Key = std::array<std::uint8_t, kKeySize>;
template <typename T>
using Result = std::expected<T, std::string>;

std::string errno_text(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(code));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Key> read_key(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text("cannot open key file", path, errno));
  Key key;
  std::array<std::uint8_t, kKeySize + 1> buffer;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot read key file", path, errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total == buffer.size()) break;
  }
  if (total != kKeySize) return std::unexpected(fmt::format("key file {} is not a {}-byte key", path.string(), kKeySize));
  std::memcpy(key.data(), buffer.data(), kKeySize);
  return key;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key under a private name and links it into place, so that two
// processes starting at once agree on one key and nobody reads a half-written one.
Result<Key> create_key(const std::filesystem::path& path) {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(std::string("cannot draw a random key"));
  }
  const auto staging = path.parent_path() / fmt::format(".{}.{}", path.filename().string(), ::getpid());
  {
    Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_text("cannot create key file", staging, errno));
    if (!write_all(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0) {
      const int code = errno;
      ::unlink(staging.c_str());
      return std::unexpected(errno_text("cannot write key file", staging, code));
    }
  }
  const int linked = ::link(staging.c_str(), path.c_str());
  const int code = errno;
  ::unlink(staging.c_str());
  if (linked == 0) return key;
  if (code == EEXIST) return read_key(path);
  return std::unexpected(errno_text("cannot create key file", path, code));
}

Result<Key> user_key() {
  const auto dir = user_data_dir();
  if (!dir) return std::unexpected(std::string("user data folder not available"));
  const auto folder = *dir / "Harborvale";
  const auto path = folder / "data-protection.key";
  if (::access(path.c_str(), F_OK) == 0) return read_key(path);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create folder {}: {}", folder.string(), error.message()));
  return create_key(path);
}

// The user's key as the crypto library's AES-256-GCM key.
Result<crypto::SymmetricKey> user_cipher_key() {
  auto key = user_key();
  if (!key) return std::unexpected(key.error());
  auto cipher_key = crypto::SymmetricKey::from_bytes(*key);
  key->fill(0);
  if (!cipher_key) return std::unexpected(std::string("invalid key file"));
  return *cipher_key;
}

}  // namespace

// A blob is the format byte, the 12-byte nonce, then the ciphertext with its
// 16-byte tag.
Result<std::vector<std::uint8_t>> protect_for_current_user(std::span<const std::uint8_t> plain) {
  auto key = user_cipher_key();
  if (!key) return std::unexpected(key.error());
  auto sealed = crypto::symmetric::encrypt(*key, plain);
  if (!sealed) return std::unexpected(std::string("encryption failed"));

  std::vector<std::uint8_t> out;
  out.reserve(1 + sealed->nonce.size() + sealed->ciphertext.size());
  out.push_back(kFormatVersion);
  out.insert(out.end(), sealed->nonce.begin(), sealed->nonce.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

Result<std::vector<std::uint8_t>> unprotect_for_current_user(std::span<const std::uint8_t> protected_bytes) {
  if (protected_bytes.size() < 1 + kNonceSize + kTagSize || protected_bytes[0] != kFormatVersion) {
    return std::unexpected(std::string("not protected data"));
  }
  auto key = user_cipher_key();
  if (!key) return std::unexpected(key.error());

  const auto nonce = protected_bytes.subspan(1, kNonceSize);
  const auto body = protected_bytes.subspan(1 + kNonceSize);
  crypto::EncryptedData sealed{{nonce.begin(), nonce.end()}, {body.begin(), body.end()}};
  auto plain = crypto::symmetric::decrypt(*key, sealed);
  if (!plain) return std::unexpected(std::string("data was not protected for this user"));
  return std::move(*plain);
}

}  // namespace harborvale::platform
