// Local deletes in the real window: Delete moves to the desktop's trash (the freedesktop.org layout
// under the XDG data folder of the test's own HOME), Shift+Delete deletes permanently after its own
// question, and where the trash cannot be used the window says so and asks before deleting for good.
// Each flow checks that nothing but the chosen entries moved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/harness.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string DELETE_KEY = "\xEE\x80\x97";  // U+E017
const std::string SHIFT_KEY = "\xEE\x80\x88";   // U+E008

// Every path below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class TrashFlows : public varnel_test::UiTest {
 protected:
  void SetUp() override {
    home_ = varnel_test::test_home();
    data_ = home_ / ".local/share";
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) old_data_ = old;
    // The trash of this HOME, never the one of the user who runs the tests.
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    fs::remove_all(data_ / "Trash");
    // Default preferences (the deletes ask first), whatever an earlier flow of this HOME saved.
    fs::remove(home_ / ".config/varnel/prefs-app.json");
    work_ = home_ / "work";
    fs::remove_all(work_);
    fs::create_directories(work_ / "folder" / "deep");
    varnel_test::write_file(work_ / "keep.txt", "stays");
    varnel_test::write_file(work_ / "gone.txt", "bye");
    varnel_test::write_file(work_ / "folder" / "deep" / "inner.txt", "inside");
    UiTest::SetUp();
  }
  void TearDown() override {
    UiTest::TearDown();
    if (old_data_)
      ::setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  // Shows the work folder in the local pane.
  void open_work() {
    reload();
    close_connect_dialog();
    ASSERT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=work]') !== null"), true);
    wd_->double_click(wd_->find(".pane[data-kind=local] tr[data-name='work']"));
    ASSERT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"gone.txt\"]') !== null"), true);
  }

  // Selects the row and presses Delete (with Shift when `shift`); answers the dialog's question.
  json press_delete(const std::string& name, bool shift) {
    // Script events: WebDriver does not take table rows as click targets. The pane takes the focus
    // on a pointer press, which a script click alone does not send.
    wd_->script(
        "document.querySelector('.pane[data-kind=local]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: "
        "true}));"
        "document.querySelector('.pane[data-kind=local] tr[data-name=\"' + arguments[0] + '\"]').click();",
        json::array({name}));
    if (shift)
      wd_->chord(SHIFT_KEY, DELETE_KEY);
    else
      wd_->keys(DELETE_KEY);
    return wd_->wait_for("document.querySelector('.delete-dialog p')?.innerText");
  }

  json confirm_and_wait_gone(const std::string& name) {
    wd_->click(wd_->find(".delete-dialog button.danger"));
    return wd_->wait_for(
        "document.querySelector('.delete-dialog') === null && "
        "document.querySelector('.pane[data-kind=local] tr[data-name=\"" +
        name + "\"]') === null");
  }

  fs::path home_, data_, work_;
  std::optional<std::string> old_data_;
};

TEST_F(TrashFlows, DeleteMovesToTheTrashAndShiftDeleteDeletesForGood) {
  if (!needs("local_trash", {{"path", (home_ / "no-such-file").string()}})) GTEST_SKIP() << "local_trash is not built";
  open_work();

  EXPECT_EQ(press_delete("gone.txt", false), "Move “gone.txt” to the trash?");
  EXPECT_EQ(wd_->script("return document.querySelector('.delete-dialog button.danger').innerText;"), "Move to Trash");
  ASSERT_EQ(confirm_and_wait_gone("gone.txt"), true);

  const fs::path trash = data_ / "Trash";
  EXPECT_FALSE(fs::exists(work_ / "gone.txt"));
  ASSERT_TRUE(fs::exists(trash / "files" / "gone.txt"));
  EXPECT_EQ(varnel_test::read_file(trash / "files" / "gone.txt"), "bye");
  const std::string info = varnel_test::read_file(trash / "info" / "gone.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
  EXPECT_NE(info.find("gone.txt"), std::string::npos) << info;
  // Nothing else left its place, and the trash holds only what was deleted.
  EXPECT_EQ(tree(work_), (std::set<std::string>{"keep.txt", "folder", "folder/deep", "folder/deep/inner.txt"}));
  EXPECT_EQ(tree(trash / "files"), (std::set<std::string>{"gone.txt"}));

  // Shift+Delete: its own question, then the folder is gone for good, not in the trash.
  EXPECT_EQ(press_delete("folder", true), "Permanently delete “folder”?");
  ASSERT_EQ(confirm_and_wait_gone("folder"), true);
  EXPECT_FALSE(fs::exists(work_ / "folder"));
  EXPECT_EQ(tree(work_), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(tree(trash / "files"), (std::set<std::string>{"gone.txt"}));
}

TEST_F(TrashFlows, WithoutATrashItSaysSoAndAsksBeforeDeletingForGood) {
  if (!needs("local_trash", {{"path", (home_ / "no-such-file").string()}})) GTEST_SKIP() << "local_trash is not built";
  // A file where the trash folder would be: the trash cannot be made.
  fs::create_directories(data_);
  varnel_test::write_file(data_ / "Trash", "not a folder");
  open_work();

  EXPECT_EQ(press_delete("gone.txt", false), "Move “gone.txt” to the trash?");
  wd_->click(wd_->find(".delete-dialog button.danger"));
  const json said = wd_->wait_for("document.querySelector('.delete-dialog[data-mode=untrashable] p')?.innerText");
  ASSERT_TRUE(said.is_string()) << said;
  EXPECT_EQ(said.get<std::string>().rfind("The trash is not available for “gone.txt”: ", 0), 0u) << said;
  EXPECT_TRUE(fs::exists(work_ / "gone.txt"));

  // Cancel keeps the file.
  wd_->click(wd_->find(".delete-dialog .actions button:not(.danger)"));
  ASSERT_EQ(wd_->wait_for("document.querySelector('.delete-dialog') === null"), true);
  EXPECT_TRUE(fs::exists(work_ / "gone.txt"));

  // Asked again and answered, it is deleted permanently; nothing else changed.
  press_delete("gone.txt", false);
  wd_->click(wd_->find(".delete-dialog button.danger"));
  ASSERT_EQ(wd_->wait_for("document.querySelector('.delete-dialog[data-mode=untrashable]') !== null"), true);
  EXPECT_EQ(wd_->script("return document.querySelector('.delete-dialog button.danger').innerText;"),
            "Delete permanently");
  ASSERT_EQ(confirm_and_wait_gone("gone.txt"), true);
  EXPECT_EQ(tree(work_), (std::set<std::string>{"keep.txt", "folder", "folder/deep", "folder/deep/inner.txt"}));
  EXPECT_EQ(varnel_test::read_file(data_ / "Trash"), "not a folder");
}

}  // namespace
