#pragma once

// Who holds the server's connection places, by customer key
// (addresses::customer_key), and which of those connections wait: they have
// not handed the program a complete request yet (an idle keep-alive
// connection, a head still arriving, a body waiting for room or arriving).
// When every place is taken, a newcomer from a customer holding fewer takes
// the place of the oldest waiting connection of the customer holding the
// most, and one holding as many takes the place of its own oldest waiting
// one; a connection whose request is being served or answered is never
// taken. Not locked: its owner locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace harborvale::http::detail {

class Places {
 public:
  using Id = std::uint64_t;

  void open(Id id, const std::string& customer);
  // False when `id` holds no place (it was taken, or never opened).
  bool close(Id id);
  bool holds(Id id) const { return connections_.contains(id); }

  void start_waiting(Id id);
  // False when `id` no longer holds its place: its connection must end.
  bool stop_waiting(Id id);

  // The connection whose place a newcomer from `customer` takes: the oldest
  // waiting one of the customer holding the most (of those with one waiting;
  // between equals, the one waiting longest) if `customer` holds fewer, or
  // else its own oldest waiting one.
  std::optional<Id> to_make_room_for(const std::string& customer) const;
  bool any_waiting() const { return waiting_ != 0; }
  std::size_t held_by(const std::string& customer) const;

 private:
  struct Connection {
    std::string customer;
    std::optional<std::uint64_t> waiting_since;
  };
  struct Customer {
    std::size_t held = 0;
    // By the turn each began to wait.
    std::map<std::uint64_t, Id> waiting;
  };

  std::unordered_map<Id, Connection> connections_;
  std::unordered_map<std::string, Customer> customers_;
  std::uint64_t next_turn_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace harborvale::http::detail
