#include "secret_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace varnel_test {
namespace {

bool name_has_owner(const char* name) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

const SecretSchema* generic_schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

}  // namespace

KeyringSession::KeyringSession(Mode mode) { start(mode); }

void KeyringSession::start(Mode mode) {
  const fs::path run = dir_ / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const fs::path config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 (dir_ / "bus").string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  const fs::path addr = dir_ / "address";
  const std::string inner =
      mode == Mode::Unlocked    ? "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"
      : mode == Mode::NoDefault ? "exec gnome-keyring-daemon --foreground --components=secrets </dev/null"
                                : "exec sleep 600";
  session_ = Process::spawn(
      {"dbus-run-session", "--config-file=" + config.string(), "--", "sh", "-c",
       "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && " + inner, "sh", addr.string()},
      {{"XDG_RUNTIME_DIR", run.string()}}, dir_ / "session.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(addr) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(addr)) << read_file(dir_ / "session.log");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", read_file(addr).c_str(), 1);
  if (mode == Mode::NoService) return;
  while (!name_has_owner("org.freedesktop.secrets") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(name_has_owner("org.freedesktop.secrets")) << read_file(dir_ / "session.log");
  if (mode == Mode::NoDefault) return;
  // The login collection is made by the unlock; wait until it answers as the default one.
  while (std::chrono::steady_clock::now() < end) {
    GError* err = nullptr;
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &err);
    g_clear_error(&err);
    if (svc) {
      SecretCollection* c =
          secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
      g_clear_error(&err);
      g_object_unref(svc);
      if (c) {
        g_object_unref(c);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "no default collection: " << read_file(dir_ / "session.log");
}

KeyringSession::~KeyringSession() {
  session_.stop();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void KeyringSession::lock_default() {
  GError* err = nullptr;
  SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_TRUE(svc) << (err ? err->message : "");
  SecretCollection* c =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(c) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, c);
  const gint n = secret_service_lock_sync(svc, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(svc);
  ASSERT_EQ(n, 1) << (err ? err->message : "");
}

std::string KeyringSession::lookup(const std::string& service, const std::string& account) {
  std::string out;
  const int rc = run_shell("secret-tool lookup service '" + service + "' account '" + account + "'", &out);
  return rc == 0 ? out : std::string();
}

void KeyringSession::store_raw(const std::string& service, const std::string& account, const std::string& bytes) {
  GError* err = nullptr;
  SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GHashTable* attrs =
      secret_attributes_build(generic_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  const gboolean ok =
      secret_service_store_sync(nullptr, generic_schema(), attrs, SECRET_COLLECTION_DEFAULT, "raw", v, nullptr, &err);
  g_hash_table_unref(attrs);
  secret_value_unref(v);
  ASSERT_TRUE(ok) << (err ? err->message : "");
}

}  // namespace varnel_test
