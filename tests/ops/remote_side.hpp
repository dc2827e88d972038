// The server the folder operations run against in these tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "transport/transport.hpp"

namespace varnel_test {

class RemoteSide {
 public:
  RemoteSide();
  ~RemoteSide();
  RemoteSide(const RemoteSide&) = delete;
  RemoteSide& operator=(const RemoteSide&) = delete;

  // An empty folder that the server serves under the same absolute path.
  std::filesystem::path make_dir(const std::string& name);
  // Lets the server's user change what the test made below `p` itself.
  void hand_over(const std::filesystem::path& p);
  // A fresh connection.
  varnel_core::TransportPtr connect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel_test
