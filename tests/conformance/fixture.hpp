// What every contract test starts from: one target's server, a fresh connection and an empty
// remote folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "conformance/target.hpp"
#include "support/harness.hpp"

namespace varnel_test {

inline std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : targets()) names.push_back(name);
  return names;
}

class TargetTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = targets().at(GetParam())();
    caps_ = target_->caps();
    t_ = target_->connect();
    ASSERT_TRUE(t_) << "no connection to the " << GetParam() << " server";
    root_ = target_->root();
  }

  std::string at(const std::string& name) const { return root_ + "/" + name; }

  // Uploads `content` under `name` below the root, through a local file.
  void put(const std::string& name, const std::string& content) {
    const auto src = local_ / ("put-" + std::to_string(seq_++));
    write_file(src, content);
    auto n = t_->upload(src, at(name));
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_EQ(*n, content.size());
  }

  // Downloads `name` below the root and answers its content.
  std::string get(const std::string& name) {
    const auto dst = local_ / ("get-" + std::to_string(seq_++));
    auto n = t_->download(at(name), dst);
    EXPECT_TRUE(n) << n.error().display();
    return n ? read_file(dst) : std::string("<download failed>");
  }

  std::vector<varnel_core::Entry> list(const std::string& dir) {
    auto l = t_->list_dir(dir);
    EXPECT_TRUE(l) << dir << ": " << l.error().display();
    return l ? *l : std::vector<varnel_core::Entry>{};
  }

  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : list(dir)) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Target> target_;
  varnel_core::transport::Capabilities caps_;
  varnel_core::TransportPtr t_;
  std::string root_;
  TempDir local_{"varnel-contract-"};
  int seq_ = 0;
};

}  // namespace varnel_test

// Until a protocol registers its target a suite has nothing to run against.
#define VARNEL_CONFORMANCE_SUITE(Suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Targets, Suite, ::testing::ValuesIn(varnel_test::target_names()),              \
                           [](const ::testing::TestParamInfo<std::string>& info) { return info.param; }); \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite)
