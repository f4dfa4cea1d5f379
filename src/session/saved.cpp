#include "session/saved.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/util.h"

namespace manager::session {
namespace {

// The keychain's plain words for an answer that was not the one expected; its own text, when it
// gave one, goes to the log.
std::string answer_text(const platform::KeychainAnswer& answer) {
  if (!answer.detail.empty()) log::warn(log::target::session, "keychain: {}", answer.detail);
  if (!answer.message.empty()) return answer.message;
  switch (answer.status) {
    case platform::KeychainStatus::Success: return "success";
    case platform::KeychainStatus::ItemNotFound: return "the item could not be found";
    case platform::KeychainStatus::DuplicateItem: return "the item already exists";
    case platform::KeychainStatus::Failed: break;
  }
  return "the keychain failed";
}

// Deletes the record of a sign-out that is finished or outdated. A failure is only logged: the next
// start meets the record again and finishes it (nothing left to remove) or drops it as outdated.
bool forget_sign_out_record() {
  if (auto deleted = delete_sign_out_record(); !deleted) {
    log::warn(log::target::session, "session: could not delete the finished sign-out's record: {}", deleted.error());
    return false;
  }
  return true;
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

SavedRead load_saved_session(platform::Keychain& keychain) {
  auto answer = keychain.read(kKeychainService, kKeychainAccount);
  SavedRead read;
  switch (answer.status) {
    case platform::KeychainStatus::Success:
      if (auto saved = json::read_text<Session>(answer.data)) read.session = std::move(saved).value();
      break;
    case platform::KeychainStatus::ItemNotFound: break;
    case platform::KeychainStatus::DuplicateItem:
    case platform::KeychainStatus::Failed: read.unreadable = std::move(answer); break;
  }
  return read;
}

namespace {

// The unreadable record ends the sign-in held now, and then gives way to a readable one that ends
// just that sign-in: set aside first (so a person can see what it was), then written afresh. When
// the keychain could not say which sign-in it holds, the readable record ends whichever it holds
// that was approved by now; when it answered that it holds none, nothing is left to end. A write
// that fails puts the unreadable record back, so that it still ends the sign-in at the next start;
// a file that cannot be moved is replaced by the write itself.
StartingSession honour_unreadable_record(const SavedRead& saved) {
  log::warn(log::target::session, "session: the sign-out's record cannot be read; it ends the sign-in held");
  std::optional<SignOutRecord> readable;
  if (saved.session) {
    readable = SignOutRecord{{sign_in_id(saved.session->token)}, std::nullopt};
  } else if (saved.unreadable) {
    readable = SignOutRecord{{}, unix_now()};
  }
  StartingSession start;
  const auto aside = set_aside_sign_out_record();
  if (!aside)
    log::warn(log::target::session, "session: could not set the unreadable sign-out record aside: {}", aside.error());
  if (!readable) {
    if (aside) return start;
    if (auto deleted = delete_sign_out_record(); deleted) return start;
  } else if (auto written = write_sign_out_record(*readable); written) {
    start.sign_out = readable;
    return start;
  } else {
    log::warn(log::target::session, "session: could not write down the sign-out: {}", written.error());
    if (aside) {
      auto back = restore_set_aside_sign_out_record();
      if (!back) {
        log::warn(log::target::session, "session: could not put the unreadable sign-out record back: {}", back.error());
        start.unwritten = readable;
        start.unwritten_failure = written.error();
        return start;
      }
    }
  }
  // It stays where it is: still a record that ends any sign-in.
  start.sign_out = SignOutRecord{{}, std::nullopt, true};
  return start;
}

}  // namespace

StartingSession load_starting_session(platform::Keychain& keychain) {
  auto record = read_sign_out_record();
  auto saved = load_saved_session(keychain);
  StartingSession start;
  if (!record) {
    start.session = std::move(saved.session);
    return start;
  }
  if (record->unreadable) return honour_unreadable_record(saved);
  if (saved.session && !record_ends(*record, saved.session->token, saved.session->since)) {
    forget_sign_out_record();
    start.session = std::move(saved.session);
    return start;
  }
  start.sign_out = std::move(record);
  return start;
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
  const std::uint64_t sign_outs = state.session.with([&](const std::optional<Session>&) {
    item.saving = session.token;
    return item.sign_outs;
  });
  auto saved = save_session(keychain_of(state), session);
  const auto record_order = item.take_record();
  const bool switched = state.session.with([&](std::optional<Session>& held) {
    item.saving.reset();
    if (!saved || item.sign_outs != sign_outs) return false;
    held = std::move(session);
    return true;
  });
  if (!saved) return saved;
  // This sign-in's item replaced the one that a sign-out under way was to remove; no sign-out can
  // come between the switch and this delete, as it writes its record under the same lock.
  if (switched) {
    if (item.record && forget_sign_out_record()) item.record.reset();
    item.unwritten.reset();
    item.unwritten_failure.reset();
    item.removal.reset();
  }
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

Status sign_out_session(AppState& state, const std::function<void()>& unsaved) {
  KeychainItem& item = state.keychain_item;
  struct Held {
    std::optional<std::string> token;
    std::optional<std::string> saving;
    bool operator==(const Held&) const = default;
  };
  const auto held = [&](const std::optional<Session>& s) {
    return Held{s ? std::optional<std::string>(s->token) : std::nullopt, item.saving};
  };
  SignOutRecord ends;
  bool unsaved_now = false;
  {
    const auto record_order = item.take_record();
    // Written down before the session clears, naming what is held then; a sign-in that switched or
    // began its save meanwhile is named too, by going round again (only a sign-in finishing makes
    // that happen, so this ends).
    for (;;) {
      const Held before = state.session.with([&](const std::optional<Session>& s) { return held(s); });
      // Built on what is owed: an earlier sign-out's record that could not be written is tried
      // again here, and one that was written is extended.
      SignOutRecord record = item.unwritten ? *item.unwritten : item.record.value_or(SignOutRecord{});
      if (record.unreadable) record = SignOutRecord{};
      for (const auto& token : {before.token, before.saving}) {
        if (!token) continue;
        std::string id = sign_in_id(*token);
        if (std::ranges::find(record.ends, id) == record.ends.end()) record.ends.push_back(std::move(id));
      }
      // No sign-in held and none owed: the keychain could not be read at start (or kept one it was
      // asked to remove), so what it holds is not known here. Whatever it holds was approved by now,
      // and that is what the user ends.
      if (!ends_something(record)) record.saved_until = unix_now();
      if (record != (item.unwritten ? item.unwritten : item.record)) item.removal.reset();
      if (record != item.record) {
        if (auto written = write_sign_out_record(record); written) {
          item.record = record;
          item.unwritten.reset();
          item.unwritten_failure.reset();
          unsaved_now = false;
        } else {
          log::warn(log::target::session, "session: could not write down the sign-out: {}", written.error());
          item.unwritten = record;
          item.unwritten_failure = written.error();
          unsaved_now = true;
        }
      }
      const bool cleared = state.session.with([&](std::optional<Session>& s) {
        if (held(s) != before) return false;
        s.reset();
        ++item.sign_outs;
        return true;
      });
      if (cleared) {
        ends = std::move(record);
        break;
      }
    }
  }
  if (unsaved_now && unsaved) unsaved();
  return finish_sign_out(state, ends);
}

namespace {

// The record's lock is held. What is owed now: the record that could not be written, else the one
// on disk.
const std::optional<SignOutRecord>& owed_locked(const KeychainItem& item) {
  return item.unwritten ? item.unwritten : item.record;
}

}  // namespace

Status finish_sign_out(AppState& state, const SignOutRecord& ends) {
  KeychainItem& item = state.keychain_item;
  const auto order = item.take();
  // A sign-in that began after this sign-out has switched meanwhile: the item is its own, and it
  // deleted the record.
  if (state.session.with([](const std::optional<Session>& s) { return s.has_value(); })) return {};
  platform::Keychain& keychain = keychain_of(state);
  std::optional<platform::KeychainAnswer> kept;
  auto answer = keychain.read(kKeychainService, kKeychainAccount);
  if (answer.status == platform::KeychainStatus::Success) {
    // An item that is no session signs nobody in; it goes too.
    const auto saved = json::read_text<Session>(answer.data);
    if (!saved || record_ends(ends, saved->token, saved->since)) {
      auto removed = keychain.remove(kKeychainService, kKeychainAccount);
      if (removed.status != platform::KeychainStatus::Success &&
          removed.status != platform::KeychainStatus::ItemNotFound) {
        kept = std::move(removed);
      }
    }
  } else if (answer.status != platform::KeychainStatus::ItemNotFound) {
    kept = std::move(answer);
  }
  const auto record_order = item.take_record();
  const bool owed = owed_locked(item) == ends;
  if (kept) {
    const std::string failure = fmt::format("could not remove Keychain entry: {}", answer_text(*kept));
    if (owed) item.removal = RemovalTry{false, kept->fault, failure};
    return fail(failure);
  }
  // An unwritten record is built on the one on disk, so its removal finishes that one too.
  const bool owed_unwritten = item.unwritten && *item.unwritten == ends;
  if (item.record && (*item.record == ends || owed_unwritten) && forget_sign_out_record()) item.record.reset();
  // Its removal is done: nothing is owed any more, written down or not.
  if (owed_unwritten) {
    item.unwritten.reset();
    item.unwritten_failure.reset();
  }
  if (owed) item.removal = RemovalTry{true, platform::KeychainFault::Failed, {}};
  return {};
}

namespace {

// The news from the facts; the record's lock is held.
std::optional<SignOutNews> news_locked(const KeychainItem& item) {
  const auto& owed = owed_locked(item);
  if (!owed) return std::nullopt;
  const bool stuck = item.record && item.record->unreadable;
  const bool removed = item.removal && item.removal->done;
  // What still stands on the disk ends only sign-ins that are gone.
  if (removed && !item.unwritten && !stuck) return std::nullopt;
  SignOutNews news;
  news.removed = removed;
  news.held = !item.unwritten || stuck;
  if (item.removal && !item.removal->done) news.keyring = item.removal->fault;
  if (item.unwritten) news.unsaved = item.unwritten_failure.value_or("");
  if (stuck) {
    news.stuck = sign_out_record_path().string();
    news.message = fmt::format(
        "the sign-out's record {} can be neither read nor replaced; until it is removed, every sign-in on this PC "
        "ends when the Manager next starts",
        *news.stuck);
    return news;
  }
  std::string removal = item.removal ? item.removal->failure : "";
  if (news.unsaved) {
    const std::string not_saved = fmt::format("the sign-out could not be saved ({})", *news.unsaved);
    news.message = removal.empty() ? not_saved : removal + ", and " + not_saved;
  } else {
    news.message = removal.empty() ? "the sign-in is not removed from Keychain yet" : removal;
  }
  return news;
}

}  // namespace

std::optional<SignOutNews> sign_out_news(AppState& state) {
  const auto record_order = state.keychain_item.take_record();
  return news_locked(state.keychain_item);
}

void tell_sign_out_news(AppState& state, const std::function<void(const SignOutTelling&)>& told) {
  KeychainItem& item = state.keychain_item;
  const auto record_order = item.take_record();
  SignOutTelling telling{news_locked(item), false};
  telling.changed = telling.news != item.told;
  item.told = telling.news;
  told(telling);
}

std::optional<SignOutRecord> owed_sign_out(AppState& state) {
  KeychainItem& item = state.keychain_item;
  const auto record_order = item.take_record();
  return owed_locked(item);
}

Status write_owed_sign_out(AppState& state) {
  KeychainItem& item = state.keychain_item;
  const auto record_order = item.take_record();
  if (!item.unwritten) return {};
  auto written = write_sign_out_record(*item.unwritten);
  if (!written) {
    item.unwritten_failure = written.error();
    return written;
  }
  // The same sign-out, now on the disk: how its removal went still holds.
  item.record = std::move(item.unwritten);
  item.unwritten.reset();
  item.unwritten_failure.reset();
  return {};
}

}  // namespace manager::session
