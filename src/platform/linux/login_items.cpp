/*
 * Writes and removes the start-at-login entries for one LaunchAgent: a property list under
 * $HOME/Library/LaunchAgents and a desktop entry in the XDG autostart directory, both named after
 * the agent's label. enable writes the property list first and the desktop entry second, each
 * through a temporary file that replaces the old one. disable unlinks both, and is_enabled looks
 * only at the property list. Both paths are worked out again on each call, and the property list
 * always needs HOME, so without HOME every operation fails before touching any file.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "lib/files.h"
#include "paths/paths.h"
#include "platform/linux/services.h"

namespace manager::platform {
namespace {

// Escapes the four characters that matter in element text; for example "a&b" becomes "a&amp;b".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of a desktop entry's Exec line: quoted, with the characters that the format
// reserves inside quotes escaped by a backslash, and "%" doubled (field codes).
std::string exec_argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // For example 100% becomes "100%%" and a$b becomes "a\$b", both inside the surrounding quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A desktop entry's string value: one line, backslash escapes for the control characters.
std::string entry_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

class LinuxLoginItems final : public LoginItems {
 public:
  explicit LinuxLoginItems(LaunchAgent agent) : agent_(std::move(agent)) {}

  Status enable() override {
    auto plist = plist_path();
    if (!plist) return plist.failure();
    auto entry = autostart_path();
    if (!entry) return entry.failure();
    // When the property list is written but the desktop entry fails, the property list stays, so
    // is_enabled answers true.
    if (auto s = files::replace_file(*plist, files::temp_path(*plist, "plist.tmp"), plist_text()); !s) return s;
    return files::replace_file(*entry, files::temp_path(*entry, "desktop.tmp"), desktop_entry_text());
  }

  Status disable() override {
    auto plist = plist_path();
    if (!plist) return plist.failure();
    auto entry = autostart_path();
    if (!entry) return entry.failure();
    // An already missing file (ENOENT) counts as removed, so disabling twice succeeds; any other
    // error stops here and the later file is left in place.
    for (const auto& path : {*plist, *entry}) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(files::errno_text(errno));
    }
    return {};
  }

  Result<bool> is_enabled() override {
    auto plist = plist_path();
    if (!plist) return plist.failure();
    std::error_code ec;
    // Only the property list decides, so a desktop entry left alone does not count as enabled.
    const bool there = std::filesystem::exists(*plist, ec);
    if (ec) return fail(files::errno_text(ec.value()));
    return there;
  }

 private:
  static Result<std::filesystem::path> home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail(paths::kHomeRequired);
    return std::filesystem::path(home);
  }

  Result<std::filesystem::path> plist_path() const {
    auto h = home();
    if (!h) return h.failure();
    return *h / "Library" / "LaunchAgents" / (agent_.label + ".plist");
  }

  Result<std::filesystem::path> autostart_path() const {
    std::filesystem::path config;
    // Only an absolute XDG_CONFIG_HOME is used; an empty or relative one falls back to
    // $HOME/.config. With XDG_CONFIG_HOME=/x and label "m" the entry is /x/autostart/m.desktop.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      config = xdg;
    } else {
      auto h = home();
      if (!h) return h.failure();
      config = *h / ".config";
    }
    return config / "autostart" / (agent_.label + ".desktop");
  }

  std::string plist_text() const {
    // The program comes first in ProgramArguments, then each argument in order.
    std::string args = fmt::format("    <string>{}</string>\n", xml_escape(agent_.program.string()));
    for (const auto& a : agent_.arguments) args += fmt::format("    <string>{}</string>\n", xml_escape(a));
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "{}"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n",
        xml_escape(agent_.label), args);
  }

  std::string desktop_entry_text() const {
    std::string exec = exec_argument(agent_.program.string());
    for (const auto& a : agent_.arguments) {
      exec += ' ';
      exec += exec_argument(a);
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n",
        entry_value(agent_.name), entry_value(exec));
  }

  LaunchAgent agent_;
};

}  // namespace

std::unique_ptr<LoginItems> make_login_items(LaunchAgent agent) {
  return std::make_unique<LinuxLoginItems>(std::move(agent));
}

}  // namespace manager::platform
