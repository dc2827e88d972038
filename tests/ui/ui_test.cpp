// The front end in the real application window, driven through WebKitWebDriver under a private X
// display and D-Bus session: the frame, the entry rule, the local pane's listing and navigation, a
// large folder's virtual rows and the local folder watch. A flow whose backend command is not built
// yet is skipped with that reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/harness.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_test::TempDir;

// References rather than copies: binding needs only the address, so nothing here depends on the
// strings being initialised first.
const std::string& ESCAPE = varnel_test::KEY_ESCAPE;
const std::string& ENTER = varnel_test::KEY_ENTER;
const std::string& CONTROL = varnel_test::KEY_CONTROL;

using Ui = varnel_test::UiTest;

TEST_F(Ui, FrameWithoutSession) {
  // The ?. keeps the script from failing while there is no dialog yet; a script error would leave
  // wait_for as an exception instead of being polled again. On a time-out wait_for hands back the
  // last value, so the comparison fails and prints it.
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Connect to server");
  // A first start types the server's name first.
  EXPECT_EQ(wd_->wait_for("document.activeElement?.id"), "cd-host");
  // The page knows the home folder before it asks for anything, so the local pane shows it loading, never "/".
  const std::string home = varnel_test::test_home().string();
  EXPECT_EQ(wd_->script("return window.varnel.home;"), home);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .crumb.current')?.textContent.trim()"),
            varnel_test::test_home().filename().string());
  close_connect_dialog();
  EXPECT_EQ(wd_->script("return document.title;"), "Varnel");
  EXPECT_EQ(wd_->script("return document.querySelector('.placeholder').innerText.includes('Not connected.');"), true);
  // Label and state are folded into one string per button, "-" for disabled and "+" for enabled,
  // so a single comparison covers text, order and state. With nothing selected only F7 is enabled.
  EXPECT_EQ(
      wd_->script("return [...document.querySelectorAll('.fkeys button')].map(b => b.textContent.trim() + (b.disabled "
                  "? '-' : '+'));"),
      json::array({"F2 Rename-", "F3 View-", "F4 Edit-", "F5 Copy-", "F6 Move-", "F7 New folder+", "Del Delete-"}));
  EXPECT_EQ(wd_->script("return document.querySelector('.topbar').innerText.includes('Sync');"), false);

  wd_->click(wd_->find("button[title='Keyboard shortcuts']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Keyboard shortcuts");
  wd_->keys(ESCAPE);
  // The comparison turns the missing dialog into true. A bare null would count as falsy and be
  // polled until the limit.
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);
}

TEST_F(Ui, EntryRuleChoosesTheView) {
  // Origin and path only, without any old fragment, so that each case can append its own.
  const std::string base = wd_->script("return location.origin + location.pathname;");
  struct Case {
    std::string fragment;
    bool transfers;
  };
  // The last two cases pin an exact match: neither another letter case nor a longer name with the
  // same start opens the transfers view.
  for (const Case& c : {Case{"#transfers", true}, Case{"#Transfers", false}, Case{"#transfers2", false}}) {
    wd_->navigate(base + c.fragment);
    // Changing only the fragment keeps the current document, so the page has to be loaded again to
    // choose its view from the new one.
    reload();
    // The empty string is falsy, so polling goes on until one of the two views has been drawn.
    const json seen = wd_->wait_for(
        "document.querySelector('.transfers-view') ? 'transfers' : document.querySelector('.topbar') ? 'main' : ''");
    EXPECT_EQ(wd_->script("return location.hash;"), c.fragment);
    EXPECT_EQ(seen, c.transfers ? "transfers" : "main") << c.fragment;
  }
}

TEST_F(Ui, LocalPaneListsAndNavigates) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}})) GTEST_SKIP() << "list_local is not built yet";
  // The files exist before the reload, so the first listing already holds them and the flow does
  // not lean on the folder watch.
  fs::create_directories(home / "docs" / "deep");
  varnel_test::write_file(home / "b.txt", "bb");
  varnel_test::write_file(home / "docs" / "inside.md", "x");
  reload();
  close_connect_dialog();
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=\"b.txt\"]') !== null"), true);
  const json names = rows();
  // An assertion that ends the test, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_GE(names.size(), 2u);
  // By name alone b.txt would come before docs, so this order shows the grouping.
  EXPECT_EQ(names[0], "docs");  // folders first
  // Each date of the Changed column is shown whole, not cut short.
  const json changed = wd_->script(
      "return [...document.querySelectorAll('.pane[data-kind=local] tr[data-name] td:nth-child(4)')]"
      ".map(td => [td.textContent, td.scrollWidth <= td.clientWidth]);");
  // Without a row the loop below would pass having checked nothing.
  ASSERT_FALSE(changed.empty());
  for (const json& cell : changed) EXPECT_TRUE(cell[1].get<bool>()) << cell[0];

  wd_->double_click(wd_->find(".pane[data-kind=local] tr[data-name='docs']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"inside.md\"]') !== null"), true);
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('.pane[data-kind=local] .crumb')].pop().innerText;"),
            "docs");

  // Each wait settles one history step before the next click. This flow puts b.txt only in the
  // home folder and inside.md only in docs, so the row tells which folder is shown.
  wd_->click(wd_->find(".pane[data-kind=local] button[title='Back']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"b.txt\"]') !== null"), true);
  wd_->click(wd_->find(".pane[data-kind=local] button[title='Forward']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"inside.md\"]') !== null"), true);

  // A typed path: Ctrl+L, the path, Enter.
  wd_->click(wd_->find(".pane[data-kind=local] .footer"));
  wd_->chord(CONTROL, "l");
  // Must hold before going on, since the next script writes into whatever element has the focus.
  ASSERT_EQ(wd_->wait_for("document.activeElement?.classList.contains('path-input')"), true);
  // Assigning value from a script fires no event, so the input event is sent by hand for the page
  // to notice the text. The path travels as an argument and needs no quoting.
  wd_->script("const i = document.activeElement; i.value = arguments[0]; i.dispatchEvent(new Event('input'));",
              json::array({(home / "docs" / "deep").string()}));
  wd_->keys(ENTER);
  // Compared inside the page because the last crumb already has a text, "docs", which would end
  // the wait at once.
  EXPECT_EQ(
      wd_->wait_for("[...document.querySelectorAll('.pane[data-kind=local] .crumb')].pop()?.innerText === 'deep'"),
      true);
}

TEST_F(Ui, LargeFolderRendersOnlyAWindowOfRows) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}})) GTEST_SKIP() << "list_local is not built yet";
  const fs::path big = home / "big";
  fs::create_directories(big);
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    // Padding to five digits makes name order equal number order: 42 becomes f00042.txt, and the
    // list runs from f00000.txt to f09999.txt.
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    std::FILE* f = std::fopen((big / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  reload();
  close_connect_dialog();
  ASSERT_EQ(wd_->wait_for("document.querySelector('tr[data-name=big]') !== null", std::chrono::seconds(20)), true);
  wd_->double_click(wd_->find("tr[data-name='big']"));
  ASSERT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"f00000.txt\"]') !== null", std::chrono::seconds(20)),
            true);
  // Counts the rows present in the document, not the entries of the folder. The footer check below
  // shows that all 10000 are known although fewer than 200 are drawn.
  const int first = wd_->script("return document.querySelectorAll('tr[data-name]').length;").get<int>();
  EXPECT_GT(first, 10);
  EXPECT_LT(first, 200);
  EXPECT_EQ(wd_->script("return document.querySelector('.pane[data-kind=local] .footer').innerText;"), "10000 items");

  // The browser clamps scrollTop to the largest possible offset, so scrollHeight means the very
  // end.
  wd_->script("const r = document.querySelector('.pane[data-kind=local] .rows'); r.scrollTop = r.scrollHeight;");
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"f09999.txt\"]') !== null"), true);
  const int last = wd_->script("return document.querySelectorAll('tr[data-name]').length;").get<int>();
  EXPECT_LT(last, 200);
  // A missing row comes back as JSON null: the first rows have left the document, not just the
  // visible area.
  EXPECT_EQ(wd_->script("return document.querySelector('tr[data-name=\"f00000.txt\"]');"), nullptr);

  // Scrolled to its end, then back to a folder of one entry: the pane draws the row its footer counts.
  wd_->click(wd_->find(".pane[data-kind=local] button[title='Back']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .footer').innerText === '1 item'"), true);
  // Checked apart from the count, since the footer can be right while the drawn window still lies
  // beyond the single entry.
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=big]') !== null"), true);
}

TEST_F(Ui, LocalFolderChangeIsSeen) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}}) || !needs("watch_local", {{"path", home.string()}}))
    GTEST_SKIP() << "list_local or watch_local is not built yet";
  reload();
  ASSERT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .footer') !== null"), true);
  ASSERT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .crumb.current') !== null"), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the watch settle
  // No reload follows, so the row can appear only if the pane refreshes by itself.
  varnel_test::write_file(home / "arrived.txt", "new");
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"arrived.txt\"]') !== null", std::chrono::seconds(10)),
            true);
}

}  // namespace
