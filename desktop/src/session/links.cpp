/*
 * Holds sftp links until the page asks for them. deliver parses a JSON array of links and hands
 * the batch to queue_open_urls, which appends the accepted ones and signals the page;
 * take_pending_urls then empties the queue. Both ends work on PENDING_URLS under its lock.
 */
#include "session/links.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "sftp/auth.hpp"
#include "text/url.hpp"

namespace varnel_app::links {

PendingUrls PENDING_URLS;

bool accepted(std::string_view text) {
  static constexpr std::string_view kPrefix = "sftp://";
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return true;
}

void queue_open_urls(const EmitOpenUrl& emit, const std::vector<std::string>& links) {
  std::lock_guard lock(PENDING_URLS.lock);
  // Comparing sizes gives one event per batch, and none when no link was accepted.
  const auto before = PENDING_URLS.urls.size();
  for (const auto& link : links)
    if (accepted(link)) PENDING_URLS.urls.push_back(link);
  // Sent under the lock, so a take_pending_urls that reacts to the event finds this batch.
  if (PENDING_URLS.urls.size() > before && emit) emit();
}

std::vector<std::string> take_pending_urls() {
  std::lock_guard lock(PENDING_URLS.lock);
  // The exchange leaves an empty list, so each queued entry is handed out once.
  return std::exchange(PENDING_URLS.urls, {});
}

std::vector<std::string> links_in_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args)
    if (auto u = url::parse(arg)) out.push_back(std::move(*u));
  return out;
}

void deliver(const EmitOpenUrl& emit, std::string_view payload) {
  // With exceptions off, malformed text gives a discarded value, which is no array and ends the
  // call below.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_array()) return;
  std::vector<std::string> batch;
  for (const auto& item : json) {
    if (!item.is_string()) return;
    auto u = url::parse(item.get<std::string>());
    // One bad entry drops the whole batch, whereas links_in_args skips just the bad argument.
    if (!u) return;
    batch.push_back(std::move(*u));
  }
  queue_open_urls(emit, batch);
}

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("take_pending_urls", [](dispatch::Context&) { return Answer::ok(nlohmann::json(take_pending_urls())); });
  // A link prefers a saved site whose login can be made; an agent site needs a running agent.
  d.bind("ssh_agent_running",
         [](dispatch::Context&) { return Answer::ok(nlohmann::json(varnel_core::sftp::agent_configured())); });
}

}  // namespace varnel_app::links
