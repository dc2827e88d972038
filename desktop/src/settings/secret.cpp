#include "settings/secret.hpp"

#include <exception>
#include <thread>
#include <variant>

#include "config/product.hpp"
#include "diag/diag.hpp"

namespace varnel_app::secret {
namespace {

namespace kc = platform::keychain;

const char* const CRASHED = "the password keyring crashed";

Failure convert(const kc::Failure& f) {
  switch (f.kind) {
    case kc::FailureKind::Platform: return {FailureKind::Platform, f.message, {}};
    case kc::FailureKind::NoStorageAccess: return {FailureKind::NoStorageAccess, f.message, {}};
    case kc::FailureKind::NoEntry: return {FailureKind::NoEntry, {}, {}};
    case kc::FailureKind::BadEncoding: return {FailureKind::BadEncoding, {}, {}};
  }
  return {FailureKind::Platform, f.message, {}};
}

std::optional<Failure> check_account(const std::string& account) {
  if (account.empty()) return Failure{FailureKind::InvalidAttribute, "user", "cannot be empty"};
  if (service().empty()) return Failure{FailureKind::InvalidAttribute, "service", "cannot be empty"};
  return std::nullopt;
}

// Runs one keychain step on a worker thread of its own and waits for it, so a failure inside the
// keychain layer ends only that thread. Nothing comes back when the thread could not run or failed.
template <class T, class F>
std::optional<T> on_worker(F step) {
  std::optional<T> out;
  try {
    std::thread worker([&] {
      // A failure escaping the step goes to the failure hook like that of any thread.
      if (diag::guarded([&] { out = step(); })) out.reset();
    });
    worker.join();
  } catch (const std::exception&) {
    out.reset();
  }
  return out;
}

// The result of a set, delete or probe step: "" for success, else the text.
using StepText = std::string;

}  // namespace

std::string Failure::text() const {
  switch (kind) {
    case FailureKind::Platform: return "Platform secure storage failure: " + message;
    case FailureKind::NoStorageAccess: return "Couldn't access platform secure storage: " + message;
    case FailureKind::NoEntry: return "No matching entry found in secure storage";
    case FailureKind::BadEncoding: return "Data is not UTF-8 encoded";
    case FailureKind::InvalidAttribute: return "Attribute " + message + " is invalid: " + reason;
  }
  return message;
}

const std::string& service() {
  static const std::string id(config::IDENTIFIER);
  return id;
}

std::string explain(const Failure& f) {
  if (f.kind == FailureKind::Platform || f.kind == FailureKind::NoStorageAccess)
    return "The system keychain is unavailable (" + f.text() + ")";
  return f.text();
}

std::optional<std::string> secret_get(const std::string& account) {
  auto r = on_worker<std::optional<std::string>>([&]() -> std::optional<std::string> {
    if (check_account(account)) return std::nullopt;
    auto found = kc::find(service(), account);
    if (auto* pw = std::get_if<std::string>(&found)) return *pw;
    return std::nullopt;
  });
  return r ? *r : std::nullopt;
}

Status secret_set(const std::string& account, const std::string& password) {
  auto r = on_worker<StepText>([&]() -> StepText {
    if (auto bad = check_account(account)) return explain(*bad);
    if (auto f = kc::store(service(), account, "Varnel: " + account, password)) return explain(convert(*f));
    return {};
  });
  if (!r) return varnel_app::Failure{std::string(CRASHED)};
  if (r->empty()) return {};
  return varnel_app::Failure{*r};
}

Status secret_delete(const std::string& account) {
  auto r = on_worker<StepText>([&]() -> StepText {
    if (auto bad = check_account(account)) return explain(*bad);
    auto f = kc::remove(service(), account);
    if (!f || f->kind == kc::FailureKind::NoEntry) return {};
    return explain(convert(*f));
  });
  if (!r) return varnel_app::Failure{std::string(CRASHED)};
  if (r->empty()) return {};
  return varnel_app::Failure{*r};
}

std::string health() {
  auto r = on_worker<StepText>([&]() -> StepText {
    // A locked collection hides its items, so a plain look-up would read as "no entry".
    if (auto f = kc::check_default_collection()) return explain(convert(*f));
    auto found = kc::find(service(), PROBE_ACCOUNT);
    if (auto* f = std::get_if<kc::Failure>(&found); f && f->kind != kc::FailureKind::NoEntry)
      return explain(convert(*f));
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
