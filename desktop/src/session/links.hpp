// The queue of "sftp" links that the system opened with the application, waiting for the front end.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command/dispatcher.hpp"

namespace varnel_app::links {

struct PendingUrls {
  std::mutex lock;
  std::vector<std::string> urls;
};
// Accepted links in arrival order; duplicates are kept.
extern PendingUrls PENDING_URLS;

// Sends "open-url" (no payload) to every window.
using EmitOpenUrl = std::function<void()>;

// Whether a link's text begins with "sftp://", letters compared without regard to case.
bool accepted(std::string_view text);

// Appends the accepted links and sends "open-url" once when at least one was appended.
void queue_open_urls(const EmitOpenUrl& emit, const std::vector<std::string>& links);

// Takes the whole queue out, leaving it empty.
std::vector<std::string> take_pending_urls();

// The links among a launch's arguments: every argument that parses as a URL, in its serialised form.
std::vector<std::string> links_in_args(const std::vector<std::string>& args);

// One batch from the link handler: a JSON array of URL texts. A payload that is not an array of
// strings, or that holds a text that is not a URL, is dropped whole.
void deliver(const EmitOpenUrl& emit, std::string_view payload);

// Binds take_pending_urls.
void bind_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app::links
