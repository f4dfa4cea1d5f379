/*
 * Builds usage reports, sends them to the shop, and serves the page's two report commands.
 * start_report spawns send_report_task, which checks that reporting is allowed and copies the
 * session token. It then builds the payload on the blocking pool, posts it, and records the
 * outcome in the shared report_state. Building a payload also loads the install id, or makes and
 * saves one. report_install_outcome turns an install's result into an event, and report_state
 * shows the page the same payload as a preview.
 */
#include "report/report.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "desktop/desktop.h"
#include "install/arp/arp.h"
#include "install/feed/source.h"
#include "install/locations/locations.h"
#include "install/locations/settings.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "shop/client.h"

namespace manager::report::detail {

// The shop's answer to a report; its value is not used.
struct ReportAck {
  bool ok = false;
};

}  // namespace manager::report::detail

template <>
struct manager::json::Record<manager::report::detail::ReportAck> {
  static constexpr auto fields = std::tuple{field("ok", &manager::report::detail::ReportAck::ok, Rule::Default)};
};

namespace manager::report {
namespace {

using commands::Args;
using commands::Context;
using commands::Outcome;
using detail::ReportAck;

// The limit on a failed install's detail text, applied with first_chars.
constexpr std::size_t kDetailChars = 300;
constexpr std::string_view kReportPath = "/api/desktop/report";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The version program's answer trimmed; empty when it failed.
std::string os_version(platform::SystemPrograms& programs, std::string_view flag) {
  auto output = programs.os_version_output(flag);
  if (!output) return {};
  return std::string(trim(*output));
}

// The install id to send: the stored one when it is a UUID, else a new one that is saved.
std::string install_id() {
  // An id that is missing or is not a UUID is replaced, so a damaged setting heals at the next
  // report.
  const auto stored = install::load_settings().install_id;
  if (stored && is_uuid(*stored)) return *stored;
  std::string id = new_install_id();
  const auto saved = install::update_settings([&](install::Settings& s) {
    // Another report may have stored one in the meantime; keep that one.
    if (s.install_id && is_uuid(*s.install_id))
      id = *s.install_id;
    else
      s.install_id = id;
  });
  // The new id is still sent; when the save fails, the next report makes yet another.
  if (!saved) log::warn(log::target::report, "settings: the install id could not be saved: {}", saved.error());
  return id;
}

// The preview when building the real one failed.
ReportPayload fallback_preview() {
  ReportPayload p;
  p.event = "preview";
  p.os.name = "macOS";
  return p;
}

json::Json report_state_json(Context& context) {
  // The preview is built the same way as a real report, so just showing the state may create and
  // save an install id, even with reporting off.
  auto preview = context.runtime.run_blocking([&] { return build_report_snapshot(context, "preview", std::nullopt); });
  json::Json answer = json::to_json(context.state.report_state.copy());
  answer["preview"] = json::to_json(preview ? *preview : fallback_preview());
  return answer;
}

Outcome report_state(Context& context, const Args& /*args*/) {
  return report_state_json(context);
}

Outcome report_set_enabled(Context& context, const Args& args) {
  const bool on = args.boolean("on");
  // Settings are saved before the in-memory state changes, so a failed save leaves both as they
  // were and answers an I/O error.
  if (auto saved = install::update_settings([on](install::Settings& s) { s.reporting = on; }); !saved) {
    return commands::io_error(saved.failure());
  }
  log::info(log::target::report, "reporting {}", on ? "on" : "off");
  context.state.report_state.with([on](ReportState& r) { r.enabled = on; });
  // Turning reporting on sends a heartbeat at once; the task checks reporting_allowed again
  // itself.
  if (on) start_report(context, "heartbeat");
  return report_state_json(context);
}

}  // namespace

bool is_uuid(std::string_view text) {
  // Only one wrapper is stripped. "urn:uuid:" takes off nine characters, and braces are removed
  // only when they enclose exactly 36 characters. So 32 hex digits inside braces (34 characters)
  // fail.
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() == 32) {
    for (const char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes sit at 8, 13, 18 and 23, giving groups of 8-4-4-4-12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string new_install_id() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes answers 1 on success; no weaker generator is tried.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator is always there on a sound system; without it there is no id to make.
    std::abort();
  }
  // Byte 6's high nibble becomes 4, so the third group always starts with "4". Byte 8's top bits
  // become 10, so the fourth group starts with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(bytes);
  // The 32 hex digits are cut at 8, 12, 16 and 20 into the hyphenated form that is_uuid accepts.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

ReportPayload build_report_snapshot(Context& context, std::string_view event, std::optional<ReportProduct> product) {
  ReportPayload p;
  p.install_id = install_id();
  p.event = std::string(event);
  auto& programs = context.shell.programs();
  const std::string version = os_version(programs, "-productVersion");
  // An empty version, whether the program failed or printed only whitespace, leaves the bare name
  // "macOS".
  p.os.name = version.empty() ? "macOS" : fmt::format("macOS {}", version);
  p.os.build = os_version(programs, "-buildVersion");
  if (install::find_sim_folder(install::kXPlane12)) p.sims.emplace_back(install::kXPlane12);
  // Records are synced before load_installed below, so the products listed are the records after
  // this sync.
  for (const auto& [slug, source] : install::collect_feed_apps(context.state)) {
    if (install::validate_install_source(source)) continue;  // a source the Manager would not follow
    install::sync_app_record(slug, install::find_uninstall_entry(source.app), source);
  }
  for (const auto& record : install::load_installed()) p.products.push_back({record.slug, record.version, record.kind});
  p.settings.auto_update = install::auto_update_enabled();
  p.settings.close_to_tray = install::close_to_tray_enabled();
  p.settings.start_with_windows = desktop::read_desktop_state(context).start_with_windows;
  p.product = std::move(product);
  return p;
}

void send_report_task(Context& context, std::string event, std::optional<ReportProduct> product) {
  if (!install::reporting_allowed()) return;
  // The token is copied out under the session lock, so that lock is not held during the network
  // call.
  const auto token =
      context.state.session.with([](const std::optional<session::Session>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return s->token;
      });
  auto payload = context.runtime.run_blocking([&] { return build_report_snapshot(context, event, product); });
  // A payload that could not be built ends the task without touching report_state.
  if (!payload) return;

  // The payload keeps its own key order, so it is written here rather than by shop_post_json.
  auto request = shop::shop_post_body(context.state, kReportPath, json::compact(json::to_json(*payload)));
  // Reports are sent unauthenticated when no one is signed in.
  if (token) shop::add_bearer_token(request, *token);
  auto ack = shop::shop_call<ReportAck>(request, kReportPath);
  if (ack) {
    // Success replaces the time and event and clears the error; a failure below sets only
    // last_error, so the page keeps the last time a report got through.
    context.state.report_state.with([&](ReportState& r) {
      r.last_sent_at = unix_now();
      r.last_event = event;
      r.last_error.reset();
    });
    log::info(log::target::report, "report: {} sent", event);
  } else {
    const std::string text = shop::shop_error_text(ack.error());
    context.state.report_state.with([&](ReportState& r) { r.last_error = text; });
    log::warn(log::target::report, "report: {} not sent: {}", event, text);
  }
}

void start_report(Context& context, std::string event, std::optional<ReportProduct> product) {
  // The event and product are moved into the task, since start_report returns before it runs.
  context.runtime.spawn([context, event = std::move(event), product = std::move(product)]() mutable {
    send_report_task(context, std::move(event), std::move(product));
  });
}

void report_install_outcome(Context& context, const std::string& slug, const std::optional<std::string>& earlier,
                            const std::variant<install::InstalledProduct, std::string>& outcome) {
  if (const auto* record = std::get_if<install::InstalledProduct>(&outcome)) {
    // An earlier version marks the success as an update; a success carries no detail.
    start_report(context, earlier ? "update" : "install", ReportProduct{slug, record->version, std::nullopt});
    return;
  }
  const std::string& text = std::get<std::string>(outcome);
  // These skipped failures are matched by their exact wording, so changing those messages
  // elsewhere makes them reported as failures.
  if (text == "cancelled" || text.ends_with("is open; close it and try again")) return;
  start_report(context, "failed", ReportProduct{slug, earlier, first_chars(text, kDetailChars)});
}

std::vector<commands::Command> report_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  return {
      {"report_state", Runs::Task, {}, report_state},
      {"report_set_enabled", Runs::Task, {Arg{"on", ArgType::Boolean}}, report_set_enabled},
  };
}

}  // namespace manager::report
