#include "session/signin.h"

#include <limits>

#include <fmt/format.h>

#include "lib/app_state.h"
#include "lib/avatar_service.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "lib/util.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "report/report.h"
#include "session/saved.h"
#include "shop/client.h"
#include "shop/text.h"

namespace manager::session {
namespace {

using commands::command_error;
using commands::CommandError;
using json::Json;

constexpr std::string_view kAuthStartPath = "/api/desktop/auth/start";
constexpr std::string_view kAuthTokenPath = "/api/desktop/auth/token";
constexpr std::string_view kAccountPath = "/api/desktop/account";

constexpr std::string_view kBadEmail = "Enter a valid email address to continue.";
constexpr std::string_view kBadSignInAddress = "The shop returned an invalid sign-in address.";
constexpr std::string_view kOnlyShopPages = "only shop pages open from here";
constexpr std::string_view kNoToken = "the shop approved the sign-in but sent no token";
constexpr std::size_t kMaxEmailBytes = 254;
// The session is cleared all the same, and the sign-out's record keeps the next start signed out.
constexpr std::string_view kKeychainKept = "signed out on this PC, but {}; the Manager removes it at its next start";
// Neither the removal nor the record landed: the sign-out holds only while this process runs.
constexpr std::string_view kNotHeld =
    "signed out until the Manager closes, but {}; the sign-in comes back at the next start unless the keyring is "
    "unlocked and Try again is pressed, or the disk is fixed";

// What `sign_in_start` adds to the shop's confirmation address, in this order. The comparison is
// exact; any other value adds nothing.
struct Addition {
  std::string_view argument;
  std::string_view value;
  std::string_view text;
};
constexpr Addition kAdditions[] = {
    {"intent", "migration", "intent=migration"},
    {"via", "signin", "via=signin"},
    {"via", "join", "via=join"},
};

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json sign_in_prompt_json(const PendingSignIn& pending) {
  Json prompt = Json::object();
  prompt["user_code"] = pending.user_code;
  prompt["verify_url"] = pending.verify_url;
  prompt["expires_at"] = pending.expires_at;
  return prompt;
}

Json poll_answer(std::string status, const std::optional<std::string>& email, std::uint64_t retry_in) {
  Json answer = Json::object();
  answer["status"] = std::move(status);
  answer["email"] = text_or_null(email);
  answer["retry_in"] = retry_in;
  return answer;
}

// The name the page shows: the session's own name when it holds more than blanks, else the part
// of the e-mail before the first "@".
std::string display_name(const Session& session) {
  if (session.name) {
    const std::string_view trimmed = shop::trim_white_space(*session.name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return session.email.substr(0, session.email.find('@'));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

commands::Outcome sign_in_start(commands::Context& context, const commands::Args& args) {
  AppState& state = context.state;
  std::optional<std::string> email;
  if (const auto given = args.opt_text("email")) {
    const std::string_view trimmed = shop::trim_white_space(*given);
    if (!trimmed.empty()) {
      if (!is_email_address(trimmed)) return command_error("invalid", std::string(kBadEmail));
      email = std::string(trimmed);
    }
  }

  // The e-mail address never goes to this endpoint; it only rides along to the browser.
  Json body = Json::object();
  body["device_name"] = platform::computer_name(context.shell.programs());
  auto started = shop::shop_call<AuthStart>(shop::shop_post_json(state, kAuthStartPath, body), kAuthStartPath);
  if (!started) return shop::shop_command_error(std::move(started).error());

  std::string address = started->verify_url;
  for (const Addition& addition : kAdditions) {
    if (args.opt_text(addition.argument) != addition.value) continue;
    address.push_back(address.find('?') == std::string::npos ? '?' : '&');
    address += addition.text;
  }
  if (email) {
    auto with_email = shop::add_query_to_address(address, "email", *email);
    if (!with_email) return command_error("invalid", std::string(kBadSignInAddress));
    address = std::move(with_email).value();
  }

  PendingSignIn pending;
  pending.device_code = started->device_code;
  pending.user_code = started->user_code;
  pending.verify_url = address;
  pending.expires_at = saturating_add(unix_now(), started->expires_in);
  pending.interval = started->interval == 0 ? 1 : started->interval;

  // Opened before anything is stored: an address off the shop's host leaves no pending sign-in and
  // keeps an older one as it was.
  if (auto refused = open_shop_page(state.base_url, address, context.shell.programs())) return std::move(*refused);

  Json prompt = sign_in_prompt_json(pending);
  state.pending_sign_in.set(std::move(pending));
  log::info(log::target::session, "sign-in started");
  return prompt;
}

commands::Outcome sign_in_poll(commands::Context& context, const commands::Args& /*args*/) {
  AppState& state = context.state;
  struct Ask {
    std::string device_code;
    std::uint64_t interval = 1;
  };
  std::optional<Ask> ask;
  bool expired = false;
  state.pending_sign_in.with([&](std::optional<PendingSignIn>& pending) {
    if (!pending) return;
    // A code whose expiry equals now is still worth one more poll.
    if (pending->expires_at < unix_now()) {
      pending.reset();
      expired = true;
      return;
    }
    ask = Ask{pending->device_code, pending->interval};
  });
  if (expired) return poll_answer("expired", std::nullopt, 0);
  if (!ask) return poll_answer("none", std::nullopt, 0);

  Json body = Json::object();
  body["device_code"] = ask->device_code;
  auto polled = shop::shop_call<AuthPoll>(shop::shop_post_json(state, kAuthTokenPath, body), kAuthTokenPath);
  // The pending sign-in stays, so the page may poll again.
  if (!polled) return shop::shop_command_error(std::move(polled).error());
  AuthPoll& answer = polled.value();

  if (answer.status == "pending") return poll_answer("pending", std::nullopt, ask->interval);
  // The answer may come late: the sign-in may have been cancelled and another started meanwhile,
  // and only the one whose code was polled is over.
  const auto end_polled = [&] {
    state.pending_sign_in.with([&](std::optional<PendingSignIn>& pending) {
      if (pending && pending->device_code == ask->device_code) pending.reset();
    });
  };
  if (answer.status != "ok") {
    end_polled();
    return poll_answer(answer.status, std::nullopt, 0);
  }
  if (!answer.token || !answer.email) return command_error("shop", std::string(kNoToken));

  Session session;
  session.token = std::move(*answer.token);
  session.email = std::move(*answer.email);
  session.name = std::move(answer.name);
  session.avatar = check_avatar_url(state.base_url, std::move(answer.avatar));
  session.since = unix_now();
  std::string signed_in_as = session.email;
  // Saved, then switched to, under the keychain item's lock: a late refusal of the old token waits
  // for it and never removes this item.
  if (auto saved = replace_session(state, std::move(session)); !saved) return commands::io_error(saved.failure());
  end_polled();
  log::info(log::target::session, "signed in");
  report::start_report(context, "heartbeat");
  return poll_answer("ok", signed_in_as, 0);
}

commands::Outcome sign_in_cancel(commands::Context& context, const commands::Args& /*args*/) {
  context.state.pending_sign_in.set(std::nullopt);
  return Json(nullptr);
}

// The page's word for why the keychain kept the item.
std::string_view fault_word(platform::KeychainFault fault) {
  switch (fault) {
    case platform::KeychainFault::Locked: return "locked";
    case platform::KeychainFault::Stopped: return "stopped";
    case platform::KeychainFault::NotAnswering: return "not-answering";
    case platform::KeychainFault::Failed: break;
  }
  return "failed";
}

// How a sign-out stands, for the page wherever it is: the command's own answer reaches only the
// screen that asked, which the user may have left while the keychain waited; and a removal retried
// at start or when the keyring comes back answers no command at all.
Json sign_out_event(const std::optional<SignOutNews>& news) {
  Json payload = Json::object();
  payload["removed"] = !news || news->removed;
  payload["held"] = !news || news->held;
  payload["message"] = news ? Json(news->message) : Json(nullptr);
  payload["keyring"] = news && news->keyring ? Json(fault_word(*news->keyring)) : Json(nullptr);
  payload["unsaved"] = news ? text_or_null(news->unsaved) : Json(nullptr);
  payload["stuck"] = news ? text_or_null(news->stuck) : Json(nullptr);
  return payload;
}

// Tells the page how the sign-out stands now: `always` for the user's own sign-out, which is news
// however it ends; otherwise only when something changed (the keyring's signals come for every
// lock and unlock, and a notice the user closed stays closed until something changed).
void tell_sign_out(commands::Context& context, bool always) {
  tell_sign_out_news(context.state, [&](const SignOutTelling& telling) {
    if (always || telling.changed) context.shell.emit(kSignOutEvent, sign_out_event(telling.news));
  });
}

commands::Outcome sign_out(commands::Context& context, const commands::Args& /*args*/) {
  // A task: the removal waits for the keychain (and for a sign-in's save under way), and the answer
  // comes once the item is gone. The sign-out is written down and the session cleared first, so
  // every other call, and every later start, sees this PC signed out from then on. A record that
  // could not be written is told before the keychain is waited for: were the Manager to end
  // meanwhile, the next start would find the sign-in again.
  auto removed = sign_out_session(context.state, [&] { tell_sign_out(context, true); });
  log::info(log::target::commands, "signed out");
  // Sent after the session is gone, so it carries no token.
  report::start_report(context, "heartbeat");
  bool held = true;
  std::string unsaved;
  tell_sign_out_news(context.state, [&](const SignOutTelling& telling) {
    context.shell.emit(kSignOutEvent, sign_out_event(telling.news));
    if (telling.news && !telling.news->held) {
      held = false;
      unsaved = telling.news->unsaved.value_or("");
    }
  });
  if (!removed) {
    log::warn(log::target::session, "session: {}", removed.error());
    if (held) return command_error("io", fmt::format(fmt::runtime(kKeychainKept), removed.error()));
    const std::string why = fmt::format("{}, and the sign-out could not be saved ({})", removed.error(), unsaved);
    return command_error("io", fmt::format(fmt::runtime(kNotHeld), why));
  }
  return Json(nullptr);
}

commands::Outcome sign_out_state(commands::Context& context, const commands::Args& /*args*/) {
  return sign_out_event(sign_out_news(context.state));
}

// Writes an owed record, then removes the item a sign-out owes, and tells the page how it stands.
void retry_sign_out(commands::Context& context) {
  AppState& state = context.state;
  if (auto written = write_owed_sign_out(state); !written) {
    log::warn(log::target::session, "session: could not write down the sign-out: {}", written.error());
  }
  if (const auto owed = owed_sign_out(state)) {
    if (auto removed = finish_sign_out(state, *owed); !removed) {
      log::warn(log::target::session, "session: {}", removed.error());
    } else {
      log::info(log::target::session, "the unfinished sign-out is done");
    }
  }
  tell_sign_out(context, false);
}

commands::Outcome session_state(commands::Context& context, const commands::Args& /*args*/) {
  return session_view(context.state);
}

commands::Outcome session_refresh(commands::Context& context, const commands::Args& /*args*/) {
  AppState& state = context.state;
  const auto token = state.session.with(
      [](const std::optional<Session>& s) { return s ? std::optional<std::string>(s->token) : std::nullopt; });
  if (!token) return session_view(state);

  auto request = shop::shop_get_json(state, kAccountPath);
  shop::add_bearer_token(request, *token);
  auto account = shop::shop_call<Account>(request, kAccountPath);
  if (!account) {
    const shop::ShopError& error = account.error();
    if (std::holds_alternative<shop::SignedOut>(error)) {
      // A refusal of a token that a newer sign-in has replaced leaves that one alone; the view
      // below is the newer session's.
      if (end_session_refused(state, *token) == Refusal::Ended) {
        log::info(log::target::session, "session refresh: the shop no longer honors this PC's token; signed out");
      }
    } else {
      log::warn(log::target::session, "session refresh: {}", shop::shop_error_text(error));
    }
    return session_view(state);
  }

  std::optional<std::string> avatar = check_avatar_url(state.base_url, account->avatar);
  auto saved = update_session(state, *token, [&](Session& s) {
    if (s.email == account->email && s.name == account->name && s.avatar == avatar) return false;
    s.email = account->email;
    s.name = account->name;
    s.avatar = avatar;
    return true;
  });
  if (!saved) log::warn(log::target::session, "session: could not save the refreshed name: {}", saved.error());
  return session_view(state);
}

commands::Outcome open_in_browser(commands::Context& context, const commands::Args& args) {
  if (auto refused = open_shop_page(context.state.base_url, args.text("path"), context.shell.programs())) {
    return std::move(*refused);
  }
  return Json(nullptr);
}

}  // namespace

std::variant<std::string, CommandError> require_sign_in(AppState& state) {
  auto token = state.session.with(
      [](const std::optional<Session>& s) { return s ? std::optional<std::string>(s->token) : std::nullopt; });
  if (!token) return command_error("signed-out", std::string(kSignInFirst));
  return std::move(*token);
}

Json session_view(AppState& state) {
  // Session first, then the pending sign-in: the one order in which both are ever held.
  return state.session.with([&](const std::optional<Session>& session) {
    return state.pending_sign_in.with([&](const std::optional<PendingSignIn>& pending) {
      Json view = Json::object();
      view["signed_in"] = session.has_value();
      view["email"] = session ? Json(session->email) : Json(nullptr);
      view["name"] = session ? Json(display_name(*session)) : Json(nullptr);
      view["avatar"] = session ? text_or_null(session->avatar) : Json(nullptr);
      view["since"] = session ? Json(session->since) : Json(nullptr);
      view["pending"] = pending ? sign_in_prompt_json(*pending) : Json(nullptr);
      return view;
    });
  });
}

std::optional<std::string> check_avatar_url(std::string_view base_url, std::optional<std::string> avatar) {
  if (!avatar) return std::nullopt;
  const std::string prefixes[] = {
      std::string(base_url) + "/",
      std::string(startup::kShopBaseUrl) + "/",
      fmt::format("{}/avatar/", kAvatarServiceOrigin),
  };
  for (const auto& prefix : prefixes) {
    if (avatar->starts_with(prefix)) return avatar;
  }
  log::warn(log::target::session, "session: the shop named a picture off its host, ignored");
  return std::nullopt;
}

std::optional<CommandError> open_shop_page(std::string_view base_url, std::string_view target,
                                           platform::SystemPrograms& programs) {
  const std::string address =
      target.starts_with('/') ? std::string(base_url) + std::string(target) : std::string(target);
  const bool on_shop = address == base_url || address.starts_with(std::string(base_url) + "/") ||
                       address.starts_with(std::string(startup::kShopBaseUrl) + "/");
  if (!on_shop) return command_error("invalid", std::string(kOnlyShopPages));
  if (auto opened = programs.open(address); !opened) {
    return command_error("io", fmt::format("could not open the browser: {}", opened.error()));
  }
  // The query may hold the e-mail address; it never reaches the log.
  log::info(log::target::session, "opened {}", address.substr(0, address.find_first_of("?#")));
  return std::nullopt;
}

bool is_email_address(std::string_view email) {
  if (email.size() > kMaxEmailBytes) return false;
  if (email.empty() || email.front() == '@' || email.back() == '@') return false;
  std::size_t ats = 0;
  const bool clean = shop::each_code_point(email, [&](char32_t c) {
    if (c == U'@') ++ats;
    return !shop::is_white_space(c) && !shop::is_control(c);
  });
  return clean && ats == 1;
}

void finish_sign_out_at_start(commands::Context& context) {
  AppState& state = context.state;
  if (!owed_sign_out(state)) return;
  log::info(log::target::session, "a sign-out is not finished; removing its sign-in from Keychain");
  context.runtime.spawn([&context] { retry_sign_out(context); });
}

void watch_keyring(commands::Context& context) {
  keychain_of(context.state).watch([&context] {
    if (!owed_sign_out(context.state)) return;
    KeychainItem& item = context.state.keychain_item;
    // One retry at a time; a signal heard while one runs makes it go round once more, so that an
    // unlock heard just after its keychain call failed is not lost.
    item.again = true;
    if (item.retrying.exchange(true)) return;
    log::info(log::target::session, "the keyring may answer again; retrying the unfinished sign-out");
    context.runtime.spawn([&context, &item] {
      do {
        item.again = false;
        retry_sign_out(context);
        item.retrying = false;
      } while (item.again.load() && !item.retrying.exchange(true));
    });
  });
}

void save_sign_out_at_quit(commands::Context& context) {
  if (auto written = write_owed_sign_out(context.state); !written) {
    log::warn(log::target::session, "session: at quit, could not write down the sign-out: {}", written.error());
  }
  // Held now, should the page still be there to hear it.
  tell_sign_out(context, false);
}

std::vector<commands::Command> session_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  return {
      {"session_state", Runs::AtOnce, {}, session_state},
      {"session_refresh", Runs::Task, {}, session_refresh},
      {"sign_in_start",
       Runs::Task,
       {Arg{"intent", ArgType::Text, true}, Arg{"via", ArgType::Text, true}, Arg{"email", ArgType::Text, true}},
       sign_in_start},
      {"sign_in_poll", Runs::Task, {}, sign_in_poll},
      {"sign_in_cancel", Runs::AtOnce, {}, sign_in_cancel},
      {"sign_out", Runs::Task, {}, sign_out},
      {"sign_out_state", Runs::AtOnce, {}, sign_out_state},
      {"open_in_browser", Runs::AtOnce, {Arg{"path", ArgType::Text}}, open_in_browser},
  };
}

}  // namespace manager::session
