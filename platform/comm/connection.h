// Connection: the communication layer's handle on a peer node.
//
// Holds the peer's address text (its IP); empty means "no connection". A value
// type: copy freely, any thread.
#pragma once

#include <string>
#include <utility>

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::string address) : address_(std::move(address)) {}
  Connection(const Connection&) = default;
  Connection& operator=(const Connection&) = default;
  virtual ~Connection() = default;

  // The peer's address; empty when there is no connection.
  const std::string& GetAddress() const { return address_; }
  bool IsEmpty() const { return address_.empty(); }

 private:
  std::string address_;
};
