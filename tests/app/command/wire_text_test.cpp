// Byte strings on the command channel: names that are not UTF-8 cross as text and come back as
// the same bytes, while UTF-8 text crosses unchanged.
#include "text/wire_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/recording_shell.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"

using namespace std::string_literals;
using nlohmann::json;
namespace wire = varnel_app::wire_text;

namespace {

TEST(WireText, BytesAndTheirChannelText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"plain.txt", "plain.txt"},
           {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
           {"\xFF\xFElatin.txt", "\0FF\0FElatin.txt"s},
           {"d\xE9j\xE0", "d\0E9j\0E0"s},
           {"a\xE2\x82", "a\0E2\082"s},        // a sequence cut short
           {"\xED\xA0\x80", "\0ED\0A0\080"s},  // an encoded surrogate
           {"\xC3\xA9\xC3", "\xC3\xA9\0C3"s},  // valid, then a lone lead byte at the end
           {"/srv/d\xE9j\xE0/x", "/srv/d\0E9j\0E0/x"s},
           // A NUL is written out too, so that no U+0000 on the channel is ever text of its own.
           {"nul\0"s + "41", "nul\0"s + "0041"},
           {"\0\xFF"s, "\0"s + "00" + "\0"s + "FF"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wire::encode(c.bytes), c.text);
    EXPECT_EQ(wire::decode(c.text), c.bytes);
  }
  // A U+0000 that does not start an escape is left alone.
  for (const std::string& odd : {"\0"s, "a\0F"s, "\0ff"s, "\0G1"s}) EXPECT_EQ(wire::decode(odd), odd);
}

TEST(WireText, EveryStringAtAnyDepth) {
  json v = {{"name", "\xFF"}, {"list", {"ok", "\xFE", 3}}, {"nested", {{"path", "/a/\xE9"}}}};
  wire::encode_strings(v);
  EXPECT_EQ(v, (json{{"name", "\0FF"s}, {"list", {"ok", "\0FE"s, 3}}, {"nested", {{"path", "/a/\0E9"s}}}}));
  wire::decode_strings(v);
  EXPECT_EQ(v["nested"]["path"], "/a/\xE9");
}

// The dispatcher hands handlers the bytes and writes their answers as channel text.
TEST(WireText, CommandsSeeBytesAndAnswerText) {
  varnel_app::Sessions sessions;
  varnel_test::RecordingShell shell;
  varnel_app::dispatch::Dispatcher dispatcher;
  varnel_app::dispatch::Context ctx{sessions, shell};
  std::string seen;
  dispatcher.bind("list_local", [&](varnel_app::dispatch::Context&, const std::string& path) {
    seen = path;
    return varnel_app::Answer::ok(nlohmann::ordered_json::array({{{"name", "\xFF\xFE.txt"}}, {{"name", "ok"}}}));
  });
  auto p = std::make_shared<std::promise<varnel_test::Answered>>();
  auto answered = p->get_future();
  varnel_app::platform::Request r{
      "list_local", {{"path", "/d\0E9j\0E0"s}}, std::make_unique<varnel_test::PromiseReply>(p), "main"};
  ASSERT_TRUE(dispatcher.dispatch(ctx, r));
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto a = answered.get();
  EXPECT_EQ(seen, "/d\xE9j\xE0");
  ASSERT_TRUE(a.ok) << a.failure;
  EXPECT_EQ(a.value, nlohmann::ordered_json::array({{{"name", "\0FF\0FE.txt"s}}, {{"name", "ok"}}}));
}

}  // namespace
