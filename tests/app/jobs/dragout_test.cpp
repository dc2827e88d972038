// Drag-out: the copies' names and folders, downloads and reuse against a real sshd, and the command's
// answers from shells that cannot begin a drag.
#include "jobs/dragout.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <future>

#include "app/handlers.hpp"
#include "app/recording_shell.hpp"
#include "browse/archive.hpp"
#include "browse/file_commands.hpp"
#include "browse/preview_files.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "jobs/local_copy.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_test;
using namespace varnel_app;
using nlohmann::json;
namespace core = varnel_core;

// SipHash-1-3 written out from the algorithm's description, to check the library's configuration.
std::uint64_t siphash13_zero_key(const std::string& m) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // One mixing round. The steps depend on each other's results, and the comma operators keep them
  // in the written order.
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  // Whole 8-byte words go first: a message of 13 bytes gives full = 8 and leaves 5 bytes for the
  // last word.
  const std::size_t full = m.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t w = 0;
    // Reads from the highest byte down, so the first byte ends up lowest: a little-endian word
    // whatever the machine.
    for (int k = 7; k >= 0; --k) w = w << 8 | static_cast<unsigned char>(m[i + k]);
    v3 ^= w, round(), v0 ^= w;
  }
  // The last word carries the message length in its top byte, where the shift keeps just the low 8
  // bits, and the bytes left over, at most 7, below it. For 13 bytes the top byte is 13 and the 5
  // others fill bits 0 to 39.
  std::uint64_t b = static_cast<std::uint64_t>(m.size()) << 56;
  for (std::size_t k = 0; k < m.size() - full; ++k)
    b |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[full + k])) << (8 * k);
  // One round for each word and three to finish are the 1 and the 3 in the algorithm's name.
  v3 ^= b, round(), v0 ^= b, v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(LocalCopy, NamesAndHashes) {
  // The name is the last part of the path once trailing slashes are dropped. Where that leaves
  // nothing, "." or "..", which cannot name a file, "file" stands in; "..." is an ordinary name,
  // and spaces and UTF-8 stay as they are.
  const struct {
    const char* path;
    const char* name;
  } names[] = {{"/a/x.txt", "x.txt"}, {"x.txt", "x.txt"}, {"/a/dir/", "dir"}, {"/a//b//", "b"},
               {"/", "file"},         {"", "file"},       {"//", "file"},     {"/a/..", "file"},
               {"/a/.", "file"},      {"/a/...", "..."},  {"/a/ b ", " b "},  {"/a/\xc3\xa9.txt", "\xc3\xa9.txt"}};
  for (const auto& c : names) EXPECT_EQ(local_copy::file_name(c.path), c.name) << c.path;

  for (const auto& [id, path] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "/a/x.txt"}, {0x04030201, "/home/u/longer path with more than eight bytes.txt"}, {7, ""}}) {
    // The hashed message is the id as four little-endian bytes, the path, then one 0xff byte.
    // Session 1 with "/a/x.txt" makes 4 + 8 + 1 = 13 bytes; the id 0x04030201 would show a wrong
    // byte order; the empty path leaves 5 bytes and no whole word.
    std::string m(4, '\0');
    for (int k = 0; k < 4; ++k) m[k] = static_cast<char>(id >> (8 * k));
    m += path;
    m += '\xff';
    EXPECT_EQ(local_copy::hash(id, path), siphash13_zero_key(m)) << path;
  }
  // Padded with zeros to 16 digits, so folder names have one length.
  EXPECT_EQ(local_copy::hex(0xabc), "0000000000000abc");
  EXPECT_EQ(local_copy::hex(local_copy::hash(1, "/a")).size(), 16u);
  EXPECT_NE(local_copy::hash(1, "/a"), local_copy::hash(2, "/a"));
}

// Runs each test against its own sshd with one session open. Files are placed straight into a
// folder the server's user can read, and prepare asks for them through the session as the command
// would.
class DragOut : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = add();
    dir_ = server_.make_user_dir("work").string();
  }
  std::uint32_t add() {
    auto t = core::transport::connect(server_.credentials());
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failed connection the session is still listed, with an empty transport.
    EXPECT_TRUE(t) << t.error().display();
    auto s = std::make_shared<SessionState>(sessions_.take_id());
    if (t) s->transport = std::move(t).value();
    sessions_.insert(s);
    return s->id;
  }
  void put(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    // The test process made these, so the file and its direct parent are handed to the user that
    // sshd serves them to.
    SshServer::give_to_user(p.parent_path());
    SshServer::give_to_user(p);
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  // The sizes are those a listing would have shown; tests pass stale ones on purpose.
  Answer prepare(std::uint32_t id, const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::vector<dragout::RemoteFile> list;
    for (auto& [path, size] : files) list.push_back({path, size});
    return dragout::prepare_drag_out(sessions_, id, list);
  }

  // Members are destroyed in reverse order, so the sessions go before the server they are
  // connected to.
  SshServer server_;
  Sessions sessions_;
  std::uint32_t id_ = 0;
  std::string dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat judges a link itself and not its target. The mask keeps the set-id and sticky bits too,
  // so a comparison with 0600 also rules those out.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(DragOut, CopiesNamedByHashKeepTheirNamesAndArePrivate) {
  put("a/x.txt", "from a");
  put("b/x.txt", "from b, longer");
  // The third entry repeats the first. The answer keeps the order and the count of the request,
  // and the repeat gets the same path.
  Answer a = prepare(id_, {{p("a/x.txt"), 6}, {p("b/x.txt"), 14}, {p("a/x.txt"), 6}});
  ASSERT_TRUE(a.is_ok()) << *a.failure();
  ASSERT_EQ(a.value().size(), 3u);
  const fs::path first = a.value()[0].get<std::string>(), second = a.value()[1].get<std::string>();
  EXPECT_EQ(first.filename(), "x.txt");
  EXPECT_EQ(second.filename(), "x.txt");
  // Both copies must be called "x.txt" when dropped, so the folder named by the hash is what keeps
  // them apart.
  EXPECT_NE(first.parent_path(), second.parent_path());
  EXPECT_EQ(a.value()[2], a.value()[0]);
  EXPECT_EQ(read_file(first), "from a");
  EXPECT_EQ(read_file(second), "from b, longer");

  // Below the private temporary folder: "varnel-drag-{pid}/{hash}/{name}", folders 0700, files 0600.
  const fs::path base = *extras::private_temp_dir();
  EXPECT_EQ(first, base / ("varnel-drag-" + std::to_string(::getpid())) /
                       local_copy::hex(local_copy::hash(id_, p("a/x.txt"))) / "x.txt");
  // copy_relative gives everything below the private folder, the part with the process id
  // included.
  EXPECT_EQ(first, base / dragout::copy_relative(id_, p("a/x.txt")));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(first.parent_path()), 0700u);
  EXPECT_EQ(mode_of(first.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(first), 0600u);

  // The same path from another session gets a copy of its own.
  const std::uint32_t other = add();
  Answer b = prepare(other, {{p("a/x.txt"), 6}});
  ASSERT_TRUE(b.is_ok()) << *b.failure();
  EXPECT_NE(b.value()[0], a.value()[0]);
  EXPECT_EQ(read_file(b.value()[0].get<std::string>()), "from a");
}

TEST_F(DragOut, ReusesACopyOnlyWhileItIsTheServersFile) {
  put("f.txt", "12345");
  Answer a = prepare(id_, {{p("f.txt"), 5}});
  ASSERT_TRUE(a.is_ok()) << *a.failure();
  const fs::path copy = a.value()[0].get<std::string>();
  // Of the server file's size and time: reused as it is (a copy marked here shows it).
  const auto stamp = fs::last_write_time(copy);
  // "marks" has the 5 bytes of the original and gets the old time back, so the copy still looks
  // current. A new download would bring "12345" back.
  write_file(copy, "marks");
  fs::last_write_time(copy, stamp);
  ASSERT_TRUE(prepare(id_, {{p("f.txt"), 5}}).is_ok());
  EXPECT_EQ(read_file(copy), "marks");
  // Changed on the server at the same size: downloaded again, whatever size the listing showed.
  put("f.txt", "abcde");
  // Both writes may fall within one second, so the server file's time is moved ahead by hand; the
  // size alone would show no change.
  fs::last_write_time(fs::path(dir_) / "f.txt", stamp + std::chrono::seconds(10));
  ASSERT_TRUE(prepare(id_, {{p("f.txt"), 5}}).is_ok());
  EXPECT_EQ(read_file(copy), "abcde");
  // Of another size: downloaded again over the old copy.
  put("f.txt", "a longer text");
  // The request still says 5 although the file now has 13 bytes: what the server reports decides,
  // not the listing.
  ASSERT_TRUE(prepare(id_, {{p("f.txt"), 5}}).is_ok());
  EXPECT_EQ(read_file(copy), "a longer text");
  EXPECT_EQ(mode_of(copy), 0600u);
  // A link planted where the copy belongs is replaced, never written through.
  TempDir elsewhere;
  write_file(elsewhere / "target", "keep");
  fs::remove(copy);
  fs::create_symlink(elsewhere / "target", copy);
  ASSERT_TRUE(prepare(id_, {{p("f.txt"), 13}}).is_ok());
  // The target keeps its text and the link is gone, so the copy was made as a new file in the
  // link's place.
  EXPECT_EQ(read_file(elsewhere / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(read_file(copy), "a longer text");
}

TEST_F(DragOut, NamesOfOddPathsAndFailures) {
  put("dir/plain", "x");
  EXPECT_EQ(dragout::copy_relative(id_, p("dir/")).filename(), "dir");
  // The slash is left out of the name but not out of the hash, so the two spellings get separate
  // folders.
  EXPECT_NE(dragout::copy_relative(id_, p("dir/")), dragout::copy_relative(id_, p("dir")));

  EXPECT_EQ(prepare(id_, {}).value(), json::array());

  // One file that fails makes the whole answer a failure, even though the first could be copied.
  Answer missing = prepare(id_, {{p("dir/plain"), 1}, {p("nope/gone.txt"), 3}});
  ASSERT_FALSE(missing.is_ok());
  EXPECT_NE(missing.failure()->find("no such file"), std::string::npos) << *missing.failure();  // the display text
  // "/" and "" are named "file"; a folder cannot be downloaded.
  Answer root = prepare(id_, {{"/", 0}});
  ASSERT_FALSE(root.is_ok());
  // The copy's folder is made before the download is tried, so it remains after the failure.
  EXPECT_TRUE(fs::exists(*extras::private_temp_dir() / dragout::copy_relative(id_, "/").parent_path()));
  EXPECT_EQ(dragout::copy_relative(id_, "/").filename(), "file");
  EXPECT_EQ(dragout::copy_relative(id_, "/a/..").filename(), "file");

  // Unknown session: refused before anything is made.
  const fs::path unknown_dir = *extras::private_temp_dir() / dragout::copy_relative(999, p("dir/plain")).parent_path();
  EXPECT_EQ(*prepare(999, {{p("dir/plain"), 1}}).failure(), "not connected");
  // The session is looked up even for an empty list, which a known session answers with an empty
  // array.
  EXPECT_EQ(*prepare(999, {}).failure(), "not connected");
  EXPECT_FALSE(fs::exists(unknown_dir));
  // A session whose connection slot is empty answers "not connected" when a download is needed only.
  auto empty = std::make_shared<SessionState>(sessions_.take_id());
  sessions_.insert(empty);
  EXPECT_EQ(*prepare(empty->id, {{p("dir/plain"), 1}}).failure(), "not connected");
}

// A shell whose main thread never runs what it is given.
class DeafShell : public RecordingShell {
 public:
  // The function is destroyed unrun when post returns, together with what it captured. The command
  // waiting for its result then gets an error instead of waiting for good.
  void post(std::function<void()> fn) override { std::function<void()> dropped = std::move(fn); }
};

// A shell that records the drags it is asked to begin and ends them at once.
class DragShell : public RecordingShell {
 public:
  Status begin_file_drag(platform::FileDrag drag) override {
    drags.push_back({drag.window, drag.paths, drag.image_png.size()});
    // Calls back before begin_file_drag has returned, so the caller must be ready for an end that
    // early.
    if (drag.ended) drag.ended(true);
    return {};
  }
  struct Begun {
    std::string window;
    std::vector<std::string> paths;
    std::size_t image = 0;
  };
  std::vector<Begun> drags;
};

// Sends a command the way a page would and waits for its reply, which arrives through a promise
// because the handler may answer from another thread. The window name travels in the request.
Answered dispatch(dispatch::Dispatcher& d, platform::Shell& shell, Sessions& sessions, const std::string& window,
                  const std::string& command, json args) {
  dispatch::Context ctx{sessions, shell};
  auto p = std::make_shared<std::promise<Answered>>();
  auto f = p->get_future();
  platform::Request req{command, std::move(args), std::make_unique<PromiseReply>(p), window};
  EXPECT_TRUE(d.dispatch(ctx, req));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(DragOutCommand, AnswersOfTheMainThreadStep) {
  Sessions sessions;
  dispatch::Dispatcher d;
  install_handlers(d);
  const json paths = {{"paths", {"/tmp/a b.txt", "/tmp/c"}}};

  RecordingShell plain;  // no native windows
  Answered a = dispatch(d, plain, sessions, "main", "drag_out", paths);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.failure, "unsupported window handle");

  DeafShell deaf;
  a = dispatch(d, deaf, sessions, "main", "drag_out", paths);
  EXPECT_EQ(a.failure, "receiving on a closed channel");

  DragShell shell;
  a = dispatch(d, shell, sessions, "transfers", "drag_out", paths);
  EXPECT_TRUE(a.ok) << a.failure;
  EXPECT_EQ(a.value, nullptr);
  ASSERT_EQ(shell.drags.size(), 1u);
  EXPECT_EQ(shell.drags[0].window, "transfers");  // the calling window
  EXPECT_EQ(shell.drags[0].paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
  // The shell is handed the built-in image whole.
  EXPECT_EQ(shell.drags[0].image, dragout::DRAG_IMAGE.size());

  a = dispatch(d, shell, sessions, "main", "drag_out", {{"paths", json::array()}});
  EXPECT_EQ(a.failure, "nothing to drag");
  // No session was ever added, so any id is unknown here.
  a = dispatch(d, shell, sessions, "main", "prepare_drag_out", {{"sessionId", 4}, {"files", json::array()}});
  EXPECT_EQ(a.failure, "not connected");
  // The same unknown session, yet the missing field is what gets reported: the arguments are
  // decoded before the session is looked up.
  a = dispatch(d, shell, sessions, "main", "prepare_drag_out", {{"sessionId", 4}, {"files", {{{"path", "/x"}}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.failure.find("missing field `size`"), std::string::npos) << a.failure;
}

TEST(DragOutCommand, TheDragImageIsA48PixelPalettePng) {
  const std::string_view png = dragout::DRAG_IMAGE;
  // 33 bytes are the 8 of the signature and the 25 of the header chunk: 4 of length, 4 of type, 13
  // of data and 4 of checksum. The fixed offsets below lie within them.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG numbers are big-endian. Each byte goes through unsigned char, since a plain char above
  // 0x7f could be negative and spoil the upper bits.
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<unsigned char>(png[at + 1]) << 16 | static_cast<unsigned char>(png[at + 2]) << 8 |
           static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 48u);
  EXPECT_EQ(be32(20), 48u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 3);  // palette
  // The last chunk has no data, so its type stands just before the final 4 bytes of checksum.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");

  // It decodes, and shows the squares and the stroke in their colours on the dark ground.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  // Closing ends the input, and it fails if the image was cut short.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns the image, so it is released after the last pixel has been read.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 48);
  // Rows can be padded and pixels can have an alpha byte, so the offset uses the image's own row
  // stride and channel count, not 48 and 3.
  auto rgb = [&](int x, int y) {
    const guchar* px =
        gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * gdk_pixbuf_get_n_channels(image);
    return std::array<int, 3>{px[0], px[1], px[2]};
  };
  EXPECT_EQ(rgb(1, 1), (std::array<int, 3>{24, 28, 36}));
  EXPECT_EQ(rgb(8, 20), (std::array<int, 3>{214, 158, 46}));
  EXPECT_EQ(rgb(38, 30), (std::array<int, 3>{49, 130, 206}));
  EXPECT_EQ(rgb(24, 24), (std::array<int, 3>{56, 179, 109}));
  g_object_unref(loader);
}

}  // namespace
