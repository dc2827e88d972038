// The keychain on Linux: the freedesktop Secret Service through libsecret. Items carry the
// attributes "service" and "account", so `secret-tool lookup service S account A` finds them.
// Nothing here ever asks to unlock a collection: that would need a prompt, and a locked
// collection is reported instead.
#include <libsecret/secret.h>

#include <memory>

#include "platform/glib_ptr.hpp"
#include "platform/keychain.hpp"

namespace varnel_app::platform::keychain {
namespace {

// SecretValue is reference-counted but no GObject, so it needs a deleter of its own.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Built once, on the first call, and kept for the life of the process, so the pointer stays valid.
// The zeroed entries after the two attributes end the list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    // Matches on the attributes alone, so items written under another schema name are found too.
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// The kind of a D-Bus or Secret Service error: whether the storage could not be reached at all.
bool no_access(const GError& e) {
  // Error codes have meaning only within their domain, so the domain is tested first. The codes
  // listed mean no bus, or a service that is absent or could not be started.
  if (e.domain == G_DBUS_ERROR) {
    switch (e.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED: return true;
      default: return false;
    }
  }
  return e.domain == SECRET_ERROR && e.code == SECRET_ERROR_IS_LOCKED;
}

// `unreachable`: whatever the error, the storage could not be reached.
Failure failure_of(GError* raw, bool unreachable = false) {
  // Takes ownership of raw, so callers must not free it; a null raw is allowed and gives the text
  // "unknown error".
  GErr e(raw);
  if (!e) return unreachable ? no_storage_access("unknown error") : platform_failure("unknown error");
  const bool access = unreachable || no_access(*e);
  // Drops the remote prefix: "GDBus.Error:org.example.Name: text" becomes "text".
  if (e->domain == G_DBUS_ERROR) g_dbus_error_strip_remote_error(e.get());
  const std::string message = e->message ? e->message : "unknown error";
  // Both failures carry FailureKind::Unavailable; the choice changes only the wording.
  return access ? no_storage_access(message) : platform_failure(message);
}

Failure locked() { return no_storage_access("the keyring is locked"); }

// A service connection of its own for every operation, so the state it reports (locked or not)
// is read fresh rather than from a proxy cached in another thread.
Outcome<GObj<SecretService>> open_service() {
  GError* err = nullptr;
  GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  // Without a session bus the storage is out of reach whatever the error code, hence true.
  if (!bus) return failure_of(err, true);
  // SECRET_SERVICE_NONE sets up no session in advance, so store has to ask for one itself.
  GObj<SecretService> svc(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &err));
  if (!svc) return failure_of(err);
  return svc;
}

Outcome<GObjList> search(SecretService* svc, const std::string& service, const std::string& account,
                         bool load_secrets) {
  GHash attrs(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  GError* err = nullptr;
  // Without SECRET_SEARCH_ALL only the first match would come back, while remove has to see them
  // all.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = secret_service_search_sync(svc, schema(), attrs.get(), flags, nullptr, &err);
  // The error decides, not the list: a null list without an error means that nothing matched.
  if (err) {
    g_list_free_full(items, g_object_unref);
    return failure_of(err);
  }
  return GObjList(items);
}

Outcome<GObj<SecretCollection>> default_collection(SecretService* svc) {
  GError* err = nullptr;
  GObj<SecretCollection> c(
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  if (err) return failure_of(err);
  if (!c) return no_storage_access("there is no default keyring");
  if (secret_collection_get_locked(c.get())) return locked();
  return c;
}

}  // namespace

// Returns the first match whose secret was loaded. With two matches, the first locked and the
// second holding "abc", the loop skips the first and returns "abc". If every match is skipped the
// answer is locked; no_entry is given only when nothing matched at all.
Outcome<std::string> find(const std::string& service, const std::string& account) {
  auto svc = open_service();
  if (!svc.is_ok()) return std::move(svc).error();
  auto found = search(svc->get(), service, account, true);
  if (!found.is_ok()) return std::move(found).error();
  GList* items = found->get();
  if (!items) return no_entry();
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    if (!g_utf8_validate(data, static_cast<gssize>(len), nullptr)) return bad_encoding();
    return std::string(data, len);
  }
  return locked();
}

Status store(const std::string& service, const std::string& account, const std::string& label,
             const std::string& password) {
  auto svc_or = open_service();
  if (!svc_or.is_ok()) return std::move(svc_or).error();
  SecretService* svc = svc_or->get();
  GError* err = nullptr;
  // The session carries the secret to the service, so it must exist before an item is written.
  if (!secret_service_ensure_session_sync(svc, nullptr, &err)) return failure_of(err);
  ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));

  auto found = search(svc, service, account, false);
  // A failed search is not reported: the code goes on to create an item, as when nothing matched.
  if (found.is_ok()) {
    for (GList* l = found->get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // The first unlocked match takes the new password and keeps its label; later matches are
      // left as they are.
      if (secret_item_get_locked(item)) continue;
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, &err)) return failure_of(err);
      return {};
    }
  }
  auto coll = default_collection(svc);
  if (!coll.is_ok()) return std::move(coll).error();
  GHash attrs(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes in this collection
  // instead of adding a second one.
  GObj<SecretItem> item(secret_item_create_sync(coll->get(), schema(), attrs.get(), label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &err));
  if (!item) return failure_of(err);
  return {};
}

Status remove(const std::string& service, const std::string& account) {
  auto svc = open_service();
  if (!svc.is_ok()) return std::move(svc).error();
  auto found = search(svc->get(), service, account, false);
  if (!found.is_ok()) return std::move(found).error();
  GList* items = found->get();
  if (!items) return no_entry();
  // All matches are checked before the first deletion, so one found locked here leaves the whole
  // set untouched.
  for (GList* l = items; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return locked();
  for (GList* l = items; l; l = l->next) {
    GError* err = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err);
    if (err) g_error_free(err);
  }
  return {};
}

// Goes through the same connection and collection checks as store does before creating an item,
// but writes nothing.
Status check_default_collection() {
  auto svc = open_service();
  if (!svc.is_ok()) return std::move(svc).error();
  auto coll = default_collection(svc->get());
  if (!coll.is_ok()) return std::move(coll).error();
  return {};
}

}  // namespace varnel_app::platform::keychain
