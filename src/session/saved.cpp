#include "session/saved.h"

#include <cstdio>
#include <cstdlib>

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

void delete_saved_session(platform::Keychain& keychain) {
  const auto answer = keychain.remove(kKeychainService, kKeychainAccount);
  if (answer.status == platform::KeychainStatus::Success || answer.status == platform::KeychainStatus::ItemNotFound) {
    return;
  }
  log::warn(log::target::session, "session: could not remove Keychain entry: {}", answer_text(answer));
}

Status replace_session(AppState& state, Session session) {
  return state.session.with([&](std::optional<Session>& held) -> Status {
    if (auto saved = save_session(keychain_of(state), session); !saved) return saved;
    held = std::move(session);
    return {};
  });
}

Refusal end_session_refused(AppState& state, const std::string& token) {
  return state.session.with([&](std::optional<Session>& s) {
    if (!s) return Refusal::NoneHeld;
    if (s->token != token) return Refusal::Replaced;
    delete_saved_session(keychain_of(state));
    s.reset();
    return Refusal::Ended;
  });
}

}  // namespace manager::session
