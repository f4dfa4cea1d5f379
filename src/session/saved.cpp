#include "session/saved.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "lib/app_state.h"
#include "lib/log.h"

namespace manager::session {
namespace {

// The keychain's own words for an answer that was not the one expected.
std::string answer_text(const platform::KeychainAnswer& answer) {
  if (!answer.message.empty()) return answer.message;
  switch (answer.status) {
    case platform::KeychainStatus::Success: return "success";
    case platform::KeychainStatus::ItemNotFound: return "the item could not be found";
    case platform::KeychainStatus::DuplicateItem: return "the item already exists";
    case platform::KeychainStatus::Failed: break;
  }
  return "the keychain failed";
}

}  // namespace

platform::Keychain& keychain_of(AppState& state) {
  // Start-up always hands its keychain to the state; without one nothing here can work.
  if (state.keychain == nullptr) {
    std::fputs("the application state holds no keychain\n", stderr);
    std::abort();
  }
  return *state.keychain;
}

std::optional<Session> load_saved_session(platform::Keychain& keychain) {
  const auto answer = keychain.read(kKeychainService, kKeychainAccount);
  if (answer.status != platform::KeychainStatus::Success) return std::nullopt;
  auto saved = json::read_text<Session>(answer.data);
  if (!saved) return std::nullopt;
  return std::move(saved).value();
}

Status save_session(platform::Keychain& keychain, const Session& session) {
  const std::string data = json::compact(json::to_json(session));
  auto answer = keychain.add(kKeychainService, kKeychainAccount, data);
  if (answer.status == platform::KeychainStatus::DuplicateItem) {
    answer = keychain.update(kKeychainService, kKeychainAccount, data);
  }
  if (answer.status != platform::KeychainStatus::Success) {
    return fail(fmt::format("could not save the sign-in to Keychain: {}", answer_text(answer)));
  }
  return {};
}

Status remove_saved_session(platform::Keychain& keychain) {
  const auto answer = keychain.remove(kKeychainService, kKeychainAccount);
  if (answer.status == platform::KeychainStatus::Success || answer.status == platform::KeychainStatus::ItemNotFound) {
    return {};
  }
  return fail(fmt::format("could not remove Keychain entry: {}", answer_text(answer)));
}

void delete_saved_session(platform::Keychain& keychain) {
  if (auto removed = remove_saved_session(keychain); !removed) {
    log::warn(log::target::session, "session: {}", removed.error());
  }
}

Status replace_session(AppState& state, Session session) {
  KeychainItem& item = state.keychain_item;
  const auto order = item.take();
  const std::uint64_t sign_outs = state.session.with([&](const std::optional<Session>&) { return item.sign_outs; });
  if (auto saved = save_session(keychain_of(state), session); !saved) return saved;
  state.session.with([&](std::optional<Session>& held) {
    if (item.sign_outs == sign_outs) held = std::move(session);
  });
  return {};
}

Refusal end_session_refused(AppState& state, const std::string& token) {
  // Decided under the item's lock: a sign-in whose save is under way has either switched (and is
  // left alone) or not begun (and finds the item removed before it writes its own).
  const auto order = state.keychain_item.take();
  const Refusal refusal = state.session.with([&](std::optional<Session>& s) {
    if (!s) return Refusal::NoneHeld;
    if (s->token != token) return Refusal::Replaced;
    s.reset();
    return Refusal::Ended;
  });
  if (refusal == Refusal::Ended) delete_saved_session(keychain_of(state));
  return refusal;
}

Status update_session(AppState& state, const std::string& token, const std::function<bool(Session&)>& change) {
  const auto order = state.keychain_item.take();
  // Copied under the session's lock and saved after it is let go; a sign-out meanwhile waits for
  // the item's lock and removes what is saved here.
  const std::optional<Session> changed = state.session.with([&](std::optional<Session>& s) -> std::optional<Session> {
    if (!s || s->token != token || !change(*s)) return std::nullopt;
    return *s;
  });
  if (!changed) return {};
  return save_session(keychain_of(state), *changed);
}

Status sign_out_session(AppState& state) {
  KeychainItem& item = state.keychain_item;
  state.session.with([&](std::optional<Session>& s) {
    s.reset();
    ++item.sign_outs;
  });
  const auto order = item.take();
  // Only a sign-in that began after this sign-out can have switched meanwhile; its item stays.
  if (state.session.with([](const std::optional<Session>& s) { return s.has_value(); })) return {};
  return remove_saved_session(keychain_of(state));
}

}  // namespace manager::session
