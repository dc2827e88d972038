/*
 * Turns the build's config constants and the running program's location into updater settings,
 * afresh for each call, and answers the two update commands from them. A check answers an offer or
 * null. An install ends in restart, which replaces the process, so on success the page gets no
 * answer.
 */
#include "update/update_commands.hpp"

#include "config/product.hpp"
#include "update/updates.hpp"

namespace varnel_app::updates {

using nlohmann::json;

namespace {

Settings update_settings() {
  Settings s;
  s.endpoints = {std::string(config::UPDATE_ENDPOINT)};
  s.pubkey = std::string(config::UPDATE_PUBKEY);
  s.require_signed_version = config::REQUIRE_SIGNED_VERSION;
  s.current_version = std::string(config::VERSION);
  // Left empty when the location is unknown; install_update then refuses, while check_update needs
  // no folder.
  if (auto where = running_install()) {
    s.install_dir = where->dir;
    s.program = where->program;
  }
  return s;
}

}  // namespace

void bind_commands(dispatch::Dispatcher& d) {
  d.bind("check_update", [](dispatch::Context&) {
    const auto info = check_update(update_settings());
    return Answer::ok(info ? to_json(*info) : nlohmann::ordered_json(nullptr));
  });
  d.bind("install_update", [](dispatch::Context&) {
    const auto settings = update_settings();
    if (settings.install_dir.empty()) return Answer::fail("the installed program folder could not be found");
    auto installed = install_update(settings);
    if (!installed.is_ok()) return Answer(std::move(installed).error());
    // Answers only when the new program could not be started.
    return Answer::fail(restart(*installed));
  });
}

}  // namespace varnel_app::updates
