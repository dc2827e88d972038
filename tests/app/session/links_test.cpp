// The URL parser's serialisation and the queue of opened links.
#include "session/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/url.hpp"

namespace {

struct UrlCase {
  const char* input;
  std::optional<std::string> stored;
};

TEST(UrlParse, TableOfLinks) {
  const UrlCase cases[] = {
      // Percent-escapes stay as they were written.
      {"sftp://h/%7e", "sftp://h/%7e"},
      {"sftp://h/a%zz", "sftp://h/a%zz"},
      // The scheme is lowered, the host of a non-special scheme is not.
      {"SFTP://HOST/", "sftp://HOST/"},
      {"sftp://", "sftp://"},
      {"sftp:", "sftp:"},
      {"sftp://h", "sftp://h"},
      {"sftp://h:", "sftp://h"},
      {"sftp://user:p%40ss@host:22/dir/file?x=1#frag", "sftp://user:p%40ss@host:22/dir/file?x=1#frag"},
      {"sftp://h:022/", "sftp://h:22/"},
      {"sftp://u:@h/", "sftp://u@h/"},
      {"sftp://@h/", "sftp://h/"},
      {"sftp://a@b@h/", "sftp://a%40b@h/"},
      {"sftp://us er:p w@h/", "sftp://us%20er:p%20w@h/"},
      {"sftp://user@host:2222/a b", "sftp://user@host:2222/a%20b"},
      {"sftp://h/a/./b/../c", "sftp://h/a/c"},
      {"sftp://h/%2e%2E/x", "sftp://h/x"},
      {"sftp://h/a/..", "sftp://h/"},
      {"sftp://h//x", "sftp://h//x"},
      {"sftp://h/a\\b", "sftp://h/a\\b"},
      {"sftp://h/\xC3\xBC", "sftp://h/%C3%BC"},
      {"sftp://h\xC3\xBC/", "sftp://h%C3%BC/"},
      {"sftp://h/{x}^`", "sftp://h/%7Bx%7D%5E%60"},
      {"sftp://h?q=a b'<", "sftp://h?q=a%20b'%3C"},
      {"sftp://h#a b`", "sftp://h#a%20b%60"},
      {"sftp:/h/x", "sftp:/h/x"},
      {"  sftp://h/\tx\n ", "sftp://h/x"},
      {"sftp://[::1]:22/", "sftp://[::1]:22/"},
      {"sftp://[0:0:0:0:0:0:0:1]/", "sftp://[::1]/"},
      {"sftp://[1:0:0:2:0:0:0:3]/", "sftp://[1:0:0:2::3]/"},
      {"sftp://[::ffff:192.168.0.1]/", "sftp://[::ffff:c0a8:1]/"},
      {"sftp://[::1", std::nullopt},
      {"sftp://[1::2::3]/", std::nullopt},
      {"sftp://h:65536/", std::nullopt},
      {"sftp://h:99999999999999999999/", std::nullopt},
      {"sftp://h:x/", std::nullopt},
      {"sftp://a b/", std::nullopt},
      {"sftp://h|x/", std::nullopt},
      {"sftp://user@/", std::nullopt},
      {"sftp://u@:22/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"//h/x", std::nullopt},
      {"1sftp://h/", std::nullopt},
      // Other schemes: only whether they are URLs matters to the queue.
      {"mailto:a@b", "mailto:a@b"},
      {"https://example.com/a", "https://example.com/a"},
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https://xn--bcher-kva.de/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"https://exa mple.com/", std::nullopt},
      {"http://", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.256.256.256/", std::nullopt},
      {"http://h%00/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(varnel_app::url::parse(c.input), c.stored) << "input: " << c.input;
}

struct Queue : ::testing::Test {
  int events = 0;
  varnel_app::links::EmitOpenUrl emit = [this] { ++events; };
  void SetUp() override { (void)varnel_app::links::take_pending_urls(); }
};

TEST_F(Queue, AcceptsOnlySftpLinksAndAnnouncesOnce) {
  varnel_app::links::queue_open_urls(emit, {"sftp://a/", "https://b/", "SFTP://C/", "sftp:/x", "sftp:"});
  EXPECT_EQ(events, 1);
  EXPECT_EQ(varnel_app::links::take_pending_urls(), (std::vector<std::string>{"sftp://a/", "SFTP://C/"}));
  EXPECT_TRUE(varnel_app::links::take_pending_urls().empty());

  varnel_app::links::queue_open_urls(emit, {"https://b/", "ftp://c/"});
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(varnel_app::links::take_pending_urls().empty());
}

TEST_F(Queue, DuplicatesAreKeptInOrder) {
  varnel_app::links::queue_open_urls(emit, {"sftp://h/"});
  varnel_app::links::queue_open_urls(emit, {"sftp://h/"});
  EXPECT_EQ(events, 2);
  EXPECT_EQ(varnel_app::links::take_pending_urls(), (std::vector<std::string>{"sftp://h/", "sftp://h/"}));
}

TEST_F(Queue, DeliveryStoresTheSerialisation) {
  varnel_app::links::deliver(emit, R"(["SFTP://HOST/", "sftp://h/%7e", "sftp://", "https://x/"])");
  EXPECT_EQ(events, 1);
  EXPECT_EQ(varnel_app::links::take_pending_urls(),
            (std::vector<std::string>{"sftp://HOST/", "sftp://h/%7e", "sftp://"}));
}

TEST_F(Queue, BadDeliveriesChangeNothing) {
  for (const char* payload : {"not json", "{}", R"("sftp://h/")", R"(["sftp://h/", 3])",
                              R"(["sftp://h/", "not a url"])", R"(["sftp://h:99999/"])"}) {
    varnel_app::links::deliver(emit, payload);
    EXPECT_TRUE(varnel_app::links::take_pending_urls().empty()) << payload;
  }
  EXPECT_EQ(events, 0);
}

TEST(LinksInArgs, KeepsTheUrlsOfALaunch) {
  EXPECT_EQ(varnel_app::links::links_in_args({"--flag", "sftp://u@h:2222/%7e", "plain", "SFTP://X"}),
            (std::vector<std::string>{"sftp://u@h:2222/%7e", "sftp://X"}));
}

}  // namespace
