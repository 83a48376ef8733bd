#pragma once

// The fake Store and Lambda service of realistic_device.h served from a child
// process of their own over loopback TCP, so that a server measured in yet
// another process pays for none of their CPU, and this process (the clients)
// for none of it either.

#include <sys/types.h>

#include <atomic>
#include <string>

namespace corvane::bench {

class PeerProcess {
 public:
  // Forks the child and waits until it serves. Construct it before this
  // process starts any thread (gRPC's included): the child is a fork.
  PeerProcess();
  // Closes the control pipe (the child ends on its own) and reaps the child.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // "127.0.0.1:<port>"; empty when the child did not start.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // The Store and Lambda calls the child has served so far, all methods.
  long servedCalls() const { return served_->load(std::memory_order_relaxed); }

  // The stored device names this configuration from now on (as a device does
  // once it has been reconfigured), so that later calls find it unchanged.
  // Returns once the child has stored it.
  bool setDeviceConfig(const std::string& configId);

 private:
  pid_t pid_ = -1;
  int control_ = -1;  // commands to the child, one a line
  int replies_ = -1;  // its answers, one a line
  std::string address_;
  std::atomic<long>* served_ = nullptr;  // shared with the child
};

}  // namespace corvane::bench
