// Jump-host tunnel: an SSH direct-tcpip channel offered as a TCP connection on 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "net/socket.hpp"
#include "types.hpp"

namespace varnel_core::jump {

// Owns the forwarding thread; dropping it stops the thread and waits for it.
class Tunnel {
 public:
  Tunnel(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  Tunnel(Tunnel&&) noexcept = default;
  Tunnel& operator=(Tunnel&& o) noexcept {
    if (this != &o) {
      shutdown();
      stop_ = std::move(o.stop_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~Tunnel() { shutdown(); }
  // Whether the forwarding thread is still serving (tests use it).
  bool running() const { return thread_ && thread_->joinable(); }

 private:
  void shutdown() {
    if (stop_) stop_->store(true);
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
};

struct Opened {
  net::Socket stream;  // connected to the tunnel's local end
  Tunnel tunnel;
};

// Logs in to the jump host and opens the tunnel to target_host:target_port.
Result<Opened> open(const JumpHost& jump, const std::string& target_host, std::uint16_t target_port);

}  // namespace varnel_core::jump
