// The contract of the ranged operations, the hinted transfers and upload_leftovers, on every
// target that offers them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "conformance/fixture.hpp"
#include "transport/transport.hpp"

using namespace varnel_core;
using varnel_test::random_bytes;
using varnel_test::read_file;
using varnel_test::write_file;

namespace {

constexpr std::uint64_t MI = 1024 * 1024;
const Progress always = [](std::uint64_t, std::uint64_t) { return true; };

class Ranged : public varnel_test::TargetTest {
 protected:
  // The bytes [offset, offset + length) through read_range, with what it answered.
  Result<std::string> read(const std::string& name, std::uint64_t offset, std::uint64_t length,
                           const DownloadSource& source) {
    std::string out;
    std::uint64_t next = offset;
    const RangeSink sink = [&](std::uint64_t where, const char* data, std::size_t n) -> Status {
      EXPECT_EQ(where, next);  // in order
      next += n;
      out.append(data, n);
      return {};
    };
    auto n = t_->read_range(at(name), offset, length, sink, always, source);
    if (!n) return std::move(n).error();
    EXPECT_EQ(*n, out.size());
    return out;
  }
};

TEST_P(Ranged, ReadRangeHandsOnTheBytesOfOneVersion) {
  if (!caps_.download_resume) {
    EXPECT_EQ(t_->read_range(at("x"), 0, 1, {}, always, {}).error().kind, ErrorKind::NotImplemented);
    return;
  }
  const std::string data = random_bytes(3 * MI + 17, 61);
  put("r.bin", data);
  auto e = t_->stat_file(at("r.bin"));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->size, data.size());
  const DownloadSource source{e->size, e->mtime};
  struct Case {
    std::uint64_t offset, length, expect;
  };
  // Inside, at the start, across the end (fewer bytes), and past the end (none).
  for (const Case c : {Case{MI + 5, MI, MI}, Case{0, 100, 100}, Case{3 * MI, MI, 17}, Case{data.size(), 10, 0}}) {
    SCOPED_TRACE(c.offset);
    auto got = read("r.bin", c.offset, c.length, source);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, data.substr(c.offset, c.expect));
  }
  // A file that is no longer the one the job found.
  auto stale = read("r.bin", 0, 10, DownloadSource{data.size() + 1, source.mtime});
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().display().find("changed on the server during the transfer"), std::string::npos)
      << stale.error().display();
}

TEST_P(Ranged, WriteRangesThenFinishUploadPutsTheWholeFileInPlace) {
  const std::string data = random_bytes(2 * MI + 99, 62);
  const auto src = local_ / "src.bin";
  write_file(src, data);
  auto opened = transport::open_local(src);
  ASSERT_TRUE(opened);
  const int fd = opened->fd.get();
  if (!t_->ranged_writes()) {
    EXPECT_EQ(t_->write_range(fd, at("w"), 0, 1, always).error().kind, ErrorKind::NotImplemented);
    return;
  }
  put("w.bin", "old");
  const std::string temp = upload_temp_name(at("w.bin"));
  // The range at the start first, as FTP needs.
  auto a = t_->write_range(fd, temp, 0, MI, always);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, MI);
  auto b = t_->write_range(fd, temp, MI, 4 * MI, always);  // the local file ends first
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, data.size() - MI);
  ASSERT_TRUE(t_->finish_upload(temp, at("w.bin"), src));
  EXPECT_EQ(get("w.bin"), data);
  for (const auto& n : names(root_)) EXPECT_EQ(n.find(".varnel-part"), std::string::npos) << n;
}

// What a listing said is a hint only: a stale one costs nothing of the data, which is read to the
// file's real end. Where the file is looked at again after the copy it is not the listed file, and
// the download says so; S3, whose answers are all of one version, takes that version.
TEST_P(Ranged, HintedTransfersOutliveStaleHints) {
  const std::string data = random_bytes(MI + 3, 63);
  put("h.bin", data);
  const bool objects = target_->on_disk(at("h.bin")).empty();
  for (const DownloadSource hint :
       {DownloadSource{data.size(), std::nullopt}, DownloadSource{10, 1}, DownloadSource{data.size() + MI, 2}}) {
    SCOPED_TRACE(hint.size);
    const auto dst = local_ / ("h" + std::to_string(hint.size));
    auto n = t_->download_hinted(at("h.bin"), dst, always, hint);
    EXPECT_EQ(read_file(dst), data);
    if (hint.size == data.size() || objects) {
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, data.size());
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(transport::is_changed_on_server(n.error())) << n.error().display();
    }
  }
  const auto src = local_ / "u.bin";
  write_file(src, data);
  // A target said to be absent that is not, and one that is.
  for (const std::string name : {"h.bin", "new.bin"}) {
    SCOPED_TRACE(name);
    auto n = t_->upload_hinted(src, at(name), always, UploadTarget{true});
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(get(name), data);
  }
}

TEST_P(Ranged, UploadLeftoversStayEmptyWhenTheServerCleansUp) {
  const std::string data = random_bytes(3 * MI, 64);
  const auto src = local_ / "l.bin";
  write_file(src, data);
  put("l.bin", "kept");
  // Cancelled midway: the transport removed its temporary file itself.
  std::size_t calls = 0;
  auto n = t_->upload_progress(src, at("l.bin"), [&](std::uint64_t, std::uint64_t) { return ++calls < 2; });
  if (!n) {
    EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(t_->upload_leftovers().empty());
  }
  for (const auto& name : names(root_)) EXPECT_EQ(name.find(".varnel-part"), std::string::npos) << name;
  // A whole upload clears what an earlier one named.
  ASSERT_TRUE(t_->upload(src, at("l.bin")));
  EXPECT_TRUE(t_->upload_leftovers().empty());
  EXPECT_EQ(get("l.bin"), data);
}

}  // namespace

VARNEL_CONFORMANCE_SUITE(Ranged);
