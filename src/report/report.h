// Usage reports: small messages that tell the shop that the Manager runs, which version and
// system it is, which simulators and products it found and how installs went. The user can switch
// them off; the switch is read again before every report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "commands/command.h"
#include "install/registry/registry.h"
#include "json/record.h"

namespace manager::report {

struct ReportOs {
  std::string name;
  std::string build;
};

struct ReportInstalled {
  std::string slug;
  std::string version;
  std::string kind;
};

struct ReportSettings {
  bool auto_update = true;
  bool close_to_tray = false;
  bool start_with_windows = false;
};

// The product a report concerns; `detail` holds at most 300 characters.
struct ReportProduct {
  std::string slug;
  std::optional<std::string> version;
  std::optional<std::string> detail;
};

struct ReportPayload {
  std::string install_id;
  std::string version = "0.2.38";
  std::string event;
  ReportOs os;
  std::string arch = "aarch64";
  std::vector<std::string> sims;
  std::vector<ReportInstalled> products;
  ReportSettings settings;
  // Left out entirely when the report concerns no product.
  std::optional<ReportProduct> product;
};

// Whether a stored install id reads as a UUID (hyphenated, 32 plain hex digits, braced or URN).
bool is_uuid(std::string_view text);
// A new version-4 UUID in lower-case hyphenated form.
std::string new_install_id();

// Builds a report's payload; reads files and runs system programs, so it belongs on the blocking
// pool. May create and save the install id.
ReportPayload build_report_snapshot(commands::Context& context, std::string_view event,
                                    std::optional<ReportProduct> product);

// Builds and sends one report and records its outcome; nothing at all when reporting is off.
// Blocking: run it as a task of its own (start_report).
void send_report_task(commands::Context& context, std::string event, std::optional<ReportProduct> product);
// Starts send_report_task on the runtime without waiting.
void start_report(commands::Context& context, std::string event, std::optional<ReportProduct> product = {});

// What an install's outcome reports: "install" or "update" on success, "failed" with the first 300
// characters of the failure, nothing for a cancel or a program that was open.
void report_install_outcome(commands::Context& context, const std::string& slug,
                            const std::optional<std::string>& earlier,
                            const std::variant<install::InstalledProduct, std::string>& outcome);

// `report_state`, `report_set_enabled`.
std::vector<commands::Command> report_commands();

}  // namespace manager::report

template <>
struct manager::json::Record<manager::report::ReportOs> {
  using O = manager::report::ReportOs;
  static constexpr auto fields = std::tuple{field("name", &O::name), field("build", &O::build)};
};

template <>
struct manager::json::Record<manager::report::ReportInstalled> {
  using I = manager::report::ReportInstalled;
  static constexpr auto fields =
      std::tuple{field("slug", &I::slug), field("version", &I::version), field("kind", &I::kind)};
};

template <>
struct manager::json::Record<manager::report::ReportSettings> {
  using S = manager::report::ReportSettings;
  static constexpr auto fields =
      std::tuple{field("auto_update", &S::auto_update), field("close_to_tray", &S::close_to_tray),
                 field("start_with_windows", &S::start_with_windows)};
};

template <>
struct manager::json::Record<manager::report::ReportProduct> {
  using P = manager::report::ReportProduct;
  static constexpr auto fields = std::tuple{field("slug", &P::slug), field("version", &P::version, Rule::Optional),
                                            field("detail", &P::detail, Rule::Optional)};
};

template <>
struct manager::json::Record<manager::report::ReportPayload> {
  using P = manager::report::ReportPayload;
  static constexpr auto fields = std::tuple{
      field("install_id", &P::install_id),
      field("version", &P::version),
      field("event", &P::event),
      field("os", &P::os),
      field("arch", &P::arch),
      field("sims", &P::sims),
      field("products", &P::products),
      field("settings", &P::settings),
      field("product", &P::product, Rule::Optional, Write::OmitWhenNone),
  };
};
