#pragma once
// Small loopback fixtures: a port nobody listens on, and a listener whose
// accept queue is full, so further connection attempts hang unanswered.
#include <string>

namespace ferrows::test {

// A loopback port that was free a moment ago (connects are refused).
unsigned short closed_port(const std::string& address = "127.0.0.1");

class HangingListener {
 public:
  explicit HangingListener(const std::string& address = "127.0.0.1");
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;
  unsigned short port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[4] = {-1, -1, -1, -1};
  unsigned short port_ = 0;
};

}  // namespace ferrows::test
