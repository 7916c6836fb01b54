#pragma once

// The SQLite connection behind the node registry: table `nodes` and its
// statements (prepared on first use, then reused). Storage only: the callers
// hash passwords and pass the time in. Not thread-safe: the HTTP thread alone
// uses it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/crypto/secrets.hpp"

namespace harborvale::nodes {

// A node is online when its last registration is at most this old.
inline constexpr std::uint64_t ONLINE_WINDOW_MS = 40000;

// Rows the registry keeps at most, about 0.5 KB each. A new remote ID beyond
// it takes the place of the oldest one-shot row (below), or is refused.
inline constexpr std::uint64_t kMaxNodeRows = 1'000'000;
// A one-shot row (no password, registered once and never again, since a
// node heartbeats every 10 s) may make room for a new remote ID once its
// registration is this old.
inline constexpr std::uint64_t kOneShotRowAgeMs = 60 * 60 * 1000;

// New remote IDs one customer (addresses::customer_key: an IPv4 address, an
// IPv6 /48) may add within kCustomerWindowMs. A rate rather than a lifetime
// count: an office's roll-out or a carrier NAT's many homes stay far below
// it on any day, while filling the registry from one customer takes
// kMaxNodeRows / this many days, and in one day about a thousand customers.
inline constexpr std::uint64_t kNewIdsPerCustomer = 1'000;
inline constexpr std::uint64_t kCustomerWindowMs = 24 * 60 * 60 * 1000;
// Remote IDs whose row made room but whose secret stays bound, kept at most;
// at this bound no bound row makes room any more.
inline constexpr std::uint64_t kMaxRetiredBindings = 1'000'000;

struct RegistryLimits {
  std::uint64_t max_rows = kMaxNodeRows;
  std::uint64_t one_shot_age_ms = kOneShotRowAgeMs;
  std::uint64_t new_ids_per_customer = kNewIdsPerCustomer;
  std::uint64_t customer_window_ms = kCustomerWindowMs;
  std::uint64_t max_retired_bindings = kMaxRetiredBindings;
};

// True when `now_ms - last_seen_ms` (0 when the registration lies in the
// future) is within the online window.
bool is_node_online(std::uint64_t last_seen_ms, std::uint64_t now_ms) noexcept;

// One row as the upsert writes it.
struct NodeRow {
  std::uint64_t remote_id = 0;
  std::string display_name;
  bool require_password = false;
  std::optional<std::string> password_hash;
  std::uint64_t last_seen_unix_ms = 0;
};

struct NodeConnectRow {
  bool require_password = false;
  std::optional<std::string> password_hash;
  std::uint64_t last_seen_unix_ms = 0;
};

struct NodeStatusRow {
  std::string display_name;
  bool require_password = false;
  std::uint64_t last_seen_unix_ms = 0;
};

// A write that found no room is told apart from a database failure.
struct WriteError {
  bool registry_full = false;
  std::string message;
  // Set when the adding customer has added its whole allowance: the
  // milliseconds until it may add again.
  std::optional<std::uint64_t> customer_wait_ms = std::nullopt;
};

// A lookup that found no row is told apart from a database failure.
struct LookupError {
  bool not_found = false;
  std::string message;
};

class NodeDatabase {
 public:
  // Opens (creating when missing) the database file, creates table `nodes`
  // when it is missing and adds the columns `node_secret_hash`,
  // `first_registered_unix_ms` and `first_registered_by` to a table written
  // before they existed (rows already there keep NULL: nobody knows whether
  // they are one-shot, so they never make room, and they count for no
  // customer), the indexes of one-shot rows and of rows by customer, and
  // table `retired_bindings` (remote IDs whose row made room, with the digest
  // of the secret they stay bound to). A path beginning
  // "file:" is an SQLite URI. Errors are the start-up texts "failed to open
  // sqlite db at {}: {}" and "failed to initialize schema: {}".
  static std::expected<NodeDatabase, std::string> open(const std::string& path, RegistryLimits limits = {});

  NodeDatabase(NodeDatabase&&) noexcept;
  NodeDatabase& operator=(NodeDatabase&&) noexcept;
  ~NodeDatabase();

  // Inserts the row or replaces every column of the existing one but its
  // node secret; with `bind_secret`, also sets that, in the same transaction.
  std::expected<void, std::string> upsert_node(const NodeRow& row,
                                               const std::optional<crypto::Sha256Digest>& bind_secret = std::nullopt);
  // Adds the row of a remote ID not in the table yet, registered first at
  // its `last_seen_unix_ms`, with `bind_secret` when given, counted for
  // `customer` (nullopt: for nobody, as a node taking back its retired
  // binding is). A customer that has added its allowance within the window
  // gets `customer_wait_ms`. At the row cap the oldest one-shot row older
  // than the one-shot age is deleted in the same transaction, its binding
  // kept in `retired_bindings`; when none may go, nothing is written and the
  // error is `registry_full`. The ID's own retired binding is dropped: its
  // row holds it again.
  std::expected<void, WriteError> insert_node(const NodeRow& row,
                                              const std::optional<crypto::Sha256Digest>& bind_secret,
                                              const std::optional<std::string>& customer = std::nullopt);
  // Whether insert_node at `now_ms` would find room; a failed lookup counts
  // as room, so that the insert itself reports it.
  bool has_room_for_new_row(std::uint64_t now_ms);
  // How long `customer` must wait before it may add a remote ID at `now_ms`;
  // nullopt when it may now (a failed lookup counts as may, so that the
  // insert itself reports it).
  std::optional<std::uint64_t> customer_wait_ms(const std::string& customer, std::uint64_t now_ms);
  // The digest of the secret a remote ID whose row made room stays bound
  // to; nullopt when it has none.
  std::expected<std::optional<crypto::Sha256Digest>, std::string> read_retired_binding(std::uint64_t remote_id);
  // The digest of the node secret the row is bound to; nullopt for a row not bound yet.
  std::expected<std::optional<crypto::Sha256Digest>, LookupError> read_node_secret_hash(std::uint64_t remote_id);
  std::expected<NodeConnectRow, LookupError> read_connect_row(std::uint64_t remote_id);
  std::expected<NodeStatusRow, LookupError> read_status_row(std::uint64_t remote_id);

 private:
  struct Impl;
  explicit NodeDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harborvale::nodes
