#include "settings/secret.hpp"

#include <exception>
#include <thread>

#include "config/product.hpp"
#include "diag/diag.hpp"

namespace varnel_app::secret {
namespace {

namespace kc = platform::keychain;

const char* const CRASHED = "the password keyring crashed";

// Refused before the keychain is asked.
Status check_account(const std::string& account) {
  if (account.empty()) return Failure{"Attribute user is invalid: cannot be empty"};
  if (service().empty()) return Failure{"Attribute service is invalid: cannot be empty"};
  return {};
}

// Runs one keychain step on a worker thread of its own and waits for it, so a failure inside the
// keychain layer ends only that thread. Nothing comes back when the thread could not run or failed.
template <class T, class F>
std::optional<T> on_worker(F step) {
  std::optional<T> out;
  try {
    // A failure escaping the step goes to the failure hook like that of any thread.
    diag::spawn(
        "varnel-keychain", [&] { out = step(); }, [&](const diag::Failure&) { out.reset(); })
        .join();
  } catch (const std::exception&) {
    out.reset();
  }
  return out;
}

// A set or delete step: its failure explained; a step that could not run or failed inside "crashed".
Status explained(const std::optional<Status>& step) {
  if (!step) return Failure{CRASHED};
  if (!step->is_ok()) return Failure{explain(step->error())};
  return {};
}

}  // namespace

const std::string& service() {
  static const std::string id(config::IDENTIFIER);
  return id;
}

std::string explain(const Failure& f) {
  if (f.is(FailureKind::Unavailable)) return "The system keychain is unavailable (" + f.text + ")";
  return f.text;
}

std::optional<std::string> secret_get(const std::string& account) {
  auto r = on_worker<std::optional<std::string>>([&]() -> std::optional<std::string> {
    if (!check_account(account).is_ok()) return std::nullopt;
    auto found = kc::find(service(), account);
    if (!found.is_ok()) return std::nullopt;
    return std::move(found).value();
  });
  return r ? *r : std::nullopt;
}

Status secret_set(const std::string& account, const std::string& password) {
  return explained(on_worker<Status>([&]() -> Status {
    if (auto bad = check_account(account); !bad.is_ok()) return bad;
    return kc::store(service(), account, "Varnel: " + account, password);
  }));
}

Status secret_delete(const std::string& account) {
  return explained(on_worker<Status>([&]() -> Status {
    if (auto bad = check_account(account); !bad.is_ok()) return bad;
    auto removed = kc::remove(service(), account);
    if (!removed.is_ok() && removed.error().is(FailureKind::Missing)) return {};
    return removed;
  }));
}

std::string health() {
  auto r = on_worker<std::string>([&]() -> std::string {
    // A locked collection hides its items, so a plain look-up would read as "no entry".
    if (auto st = kc::check_default_collection(); !st.is_ok()) return explain(st.error());
    auto found = kc::find(service(), PROBE_ACCOUNT);
    if (!found.is_ok() && !found.error().is(FailureKind::Missing)) return explain(found.error());
    return "OK";
  });
  return r ? *r : std::string(CRASHED);
}

Answer secret_get_command(const std::string& account) {
  auto pw = secret_get(account);
  return pw ? Answer::ok(*pw) : Answer::ok(nullptr);
}

Answer secret_set_command(const std::string& account, const std::string& password) {
  return answer_of(secret_set(account, password));
}

Answer secret_delete_command(const std::string& account) { return answer_of(secret_delete(account)); }

}  // namespace varnel_app::secret
