#pragma once

// A read-only connection to the registry for the relay's admission: finds the
// secret a node is bound to, from any thread, however many nodes there are.
// In WAL mode it reads beside the HTTP half's writes without waiting for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "harborvale/crypto/secrets.hpp"

namespace harborvale::nodes {

class NodeSecretReader {
 public:
  // Opens the database that NodeDatabase::open has made ready. Errors are
  // "failed to open sqlite db at {}: {}".
  static std::expected<std::shared_ptr<NodeSecretReader>, std::string> open(const std::string& path);

  // The digest of the secret the row is bound to; nullopt when there is no
  // such row or it is not bound yet. Safe from any thread: one lookup at a time.
  std::expected<std::optional<crypto::Sha256Digest>, std::string> bound_secret(std::uint64_t remote_id);

  struct Impl;
  explicit NodeSecretReader(std::unique_ptr<Impl> impl);
  ~NodeSecretReader();
  NodeSecretReader(const NodeSecretReader&) = delete;
  NodeSecretReader& operator=(const NodeSecretReader&) = delete;

 private:
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harborvale::nodes
