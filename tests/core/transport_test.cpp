/*
 * Checks what the Transport base class supplies by itself, along with the helpers that transfers
 * share. A minimal subclass implements the required operations with fixed answers, so a reply of
 * another kind must come from an inherited default. The temporary name tests treat
 * upload_temp_name as a pure function of the target path. The copy tests feed copy_with_progress
 * from lambdas in memory, which lets them watch chunk sizes, progress values, cancelling and read
 * errors without a server.
 */
#include "transport/transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace varnel_core;

namespace {

// Offers only the operations every protocol must have, so the inherited defaults show.
class Bare : public Transport {
 public:
  // Counts calls, to show that a plain download reaches the progress variant exactly once.
  int downloads = 0;
  Result<std::vector<Entry>> list_dir(const std::string&) override { return std::vector<Entry>{}; }
  Result<std::uint64_t> download_progress(const std::string&, const std::filesystem::path&,
                                          const Progress& p) override {
    ++downloads;
    // Reports once and obeys the answer: true gives 1 byte, false gives a cancelled error. Uploads
    // use 2 instead, so a mix-up of the two directions would show in the result.
    return p(1, 1) ? Result<std::uint64_t>(1) : Error::cancelled();
  }
  Result<std::uint64_t> upload_progress(const std::filesystem::path&, const std::string&, const Progress& p) override {
    return p(2, 2) ? Result<std::uint64_t>(2) : Error::cancelled();
  }
  Status mkdir(const std::string&) override { return {}; }
  Status remove_file(const std::string&) override { return {}; }
  Status remove_dir(const std::string&) override { return {}; }
  Status rename(const std::string&, const std::string&) override { return {}; }
};

}  // namespace

TEST(Transport, DefaultsAnswerNotImplementedTexts) {
  Bare t;
  const Progress p = [](auto, auto) { return true; };
  EXPECT_EQ(t.set_permissions("/a", 0644).error().display(),
            "not implemented: permissions are not supported on this protocol");
  EXPECT_EQ(t.download_resume("/a", "/tmp/x", 0, p).error().display(),
            "not implemented: resume is not supported on this protocol");
  EXPECT_EQ(t.upload_resume("/tmp/x", "/a", p).error().display(),
            "not implemented: upload resume is not supported on this protocol");
  EXPECT_EQ(t.exec_command("ls").error().display(), "not implemented: exec is not supported on this protocol");
  EXPECT_EQ(t.copy_file("/a", "/b").error().display(), "not implemented: copy is not supported on this protocol");
  // Unlike the optional operations above, these two succeed by default, so a protocol with nothing
  // to do for them need not override them.
  EXPECT_TRUE(t.keepalive().ok());
  EXPECT_TRUE(t.disconnect().ok());
}

TEST(Transport, PlainTransfersUseProgressVariants) {
  Bare t;
  // The plain call takes no callback, so the inherited version has to pass one that answers true;
  // otherwise the result would be a cancelled error and not 1.
  EXPECT_EQ(*t.download("/a", "/tmp/x"), 1u);
  EXPECT_EQ(*t.upload("/tmp/x", "/a"), 2u);
  EXPECT_EQ(t.downloads, 1);
}

// One name per target, so the next transfer of a file finds what a killed one left.
TEST(UploadTempName, OneHiddenNamePerTarget) {
  EXPECT_EQ(upload_temp_name("/srv/www/index.html"), "/srv/www/.index.html.varnel-part");
  EXPECT_EQ(upload_temp_name("/srv/www/index.html"), upload_temp_name("/srv/www/index.html"));
  EXPECT_EQ(upload_temp_name("plain.txt"), ".plain.txt.varnel-part");
  // The last component is empty after a trailing slash, so the leading dot and the suffix meet:
  // "." + "" + ".varnel-part".
  EXPECT_EQ(upload_temp_name("/dir/"), "/dir/..varnel-part");
}

// A name at the 255-byte limit still gets a temporary name the server can create: the name part
// is shortened, whole characters only, and a hash of the whole name keeps two such names apart.
TEST(UploadTempName, LongNamesStayWithinTheLimit) {
  std::string name;
  // 127 two-byte characters make 254 bytes, and the final x or y brings the name to 255. The two
  // names differ in that last byte alone, which shortening drops, so the hash has to tell them
  // apart.
  for (int i = 0; i < 127; ++i) name += "\xC3\xBC";
  const std::string a = upload_temp_name("/srv/" + name + "x");
  const std::string b = upload_temp_name("/srv/" + name + "y");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, upload_temp_name("/srv/" + name + "x"));
  for (const std::string& temp : {a, b}) {
    ASSERT_EQ(temp.rfind("/srv/.", 0), 0u);
    const std::string last = temp.substr(5);
    EXPECT_LE(last.size(), MAX_NAME_BYTES);
    // The kept part lies between the leading dot and the '~', so its length is the index of '~'
    // less one for the dot. An even count means that no two-byte character was split.
    const std::size_t kept = last.find('~') - 1;
    EXPECT_EQ(kept % 2, 0u) << "a character was cut in two";
    EXPECT_EQ(last.substr(1, kept), name.substr(0, kept));
  }
}

TEST(CopyWithProgress, CountsFromOffsetAndAnswersOwnBytes) {
  const std::string data(1'200'000, 'x');
  std::size_t pos = 0;
  std::string out;
  std::vector<std::uint64_t> seen;
  const transport::Reader r = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    // Once pos reaches the end this gives 0, which is how the copy learns that the input is
    // finished.
    const std::size_t n = std::min(cap, data.size() - pos);
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return n;
  };
  const transport::Writer w = [&](const char* buf, std::size_t len) -> Status {
    out.append(buf, len);
    return {};
  };
  const Progress p = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 1'201'000u);
    seen.push_back(done);
    return true;
  };
  auto n = transport::copy_with_progress(r, w, 1'201'000, p, 1000);
  ASSERT_TRUE(n.ok());
  // The answer leaves out the starting offset: 1,200,000 bytes were copied here, although progress
  // ends at 1,201,000.
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(out, data);
  // Chunks are 524,288 bytes, so two full ones and a rest of 151,424 give three reports, each with
  // the offset of 1000 added.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000 + 524288, 1000 + 1048576, 1000 + 1200000}));
}

TEST(CopyWithProgress, FalseFromCallbackCancels) {
  // This reader never reports an end, so the copy stops only because the callback answers false.
  const transport::Reader r = [](char*, std::size_t cap) -> Result<std::size_t> { return cap; };
  const transport::Writer w = [](const char*, std::size_t) -> Status { return {}; };
  const Progress stop = [](auto, auto) { return false; };
  EXPECT_EQ(transport::copy_with_progress(r, w, 0, stop, 0).error().display(), "cancelled");
}

TEST(CopyWithProgress, FailedReadIsIo) {
  const transport::Reader r = [](char*, std::size_t) -> Result<std::size_t> { return Error::io_os(5); };
  const transport::Writer w = [](const char*, std::size_t) -> Status { return {}; };
  const Progress p = [](auto, auto) { return true; };
  EXPECT_EQ(transport::copy_with_progress(r, w, 0, p, 0).error().kind, ErrorKind::Io);
}
