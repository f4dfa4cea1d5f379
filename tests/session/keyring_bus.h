// A session bus of a test's own with gnome-keyring's Secret Service on it, as a desktop has it: the
// keyring keeps its files in a folder of the bus's own, and, when the bus may start it, the bus's
// service folder lists gnome-keyring's org.freedesktop.secrets, so that a call to a keyring that
// ended starts a new one on the same files with the login collection locked (its unlock prompt
// cannot show, as if dismissed). Nothing here touches the bus of scripts/with-session.sh, so tests
// on it need no turn at the shared keyring.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/temp_home.h"
#include "keyring_control.h"

extern char** environ;

namespace manager::testing {

// Whether the bus starts the keyring when a call finds none.
enum class KeyringStart { ByTheBus, ByHand };

class KeyringBus {
 public:
  explicit KeyringBus(KeyringStart start) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "services");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    if (start == KeyringStart::ByTheBus) {
      write_text(dir_ / "services/org.freedesktop.secrets.service",
                 "[D-BUS Service]\nName=org.freedesktop.secrets\n"
                 "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n");
    }
    write_text(dir_ / "bus.conf",
               "<busconfig><type>session</type><listen>unix:path=" + (dir_ / "bus").string() + "</listen><servicedir>" +
                   (dir_ / "services").string() +
                   "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    start_bus();
    control_ = std::make_unique<KeyringControl>(address_);
  }
  KeyringBus(const KeyringBus&) = delete;
  KeyringBus& operator=(const KeyringBus&) = delete;
  ~KeyringBus() {
    try {
      if (control_ && control_->running()) ::kill(control_->daemon_pid(), SIGKILL);
    } catch (const std::exception&) {
    }
    control_.reset();
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }
  KeyringControl& control() { return *control_; }

  // `argv` run on this bus (and on no display, so that no prompt shows).
  std::vector<std::string> on_bus(const std::vector<std::string>& argv) const {
    std::vector<std::string> env{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    for (const auto& assignment : environment()) env.push_back(assignment);
    env.insert(env.end(), argv.begin(), argv.end());
    return env;
  }

  // Starts the keyring as a log-in does, unlocked with the password scripts/with-session.sh uses;
  // returns once it serves the bus.
  void start_keyring() {
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY";
    for (const auto& assignment : environment()) command += " '" + assignment + "'";
    command += " sh -c 'printf test-keyring | gnome-keyring-daemon --unlock --components=secrets' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the keyring did not start");
    while (!control_->running()) ::usleep(1000);
  }

  // Ends the keyring's process at once, as a crash does; returns once the bus has seen it go.
  void kill_keyring() {
    if (::kill(control_->daemon_pid(), SIGKILL) != 0) throw std::runtime_error("could not end the keyring");
    while (control_->running()) ::usleep(1000);
  }

 private:
  std::vector<std::string> environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  }

  // The bus prints its address once it listens; that line is what is waited for.
  void start_bus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                  "--print-address"};
    // The keyring the bus starts takes its folders from the bus's own environment.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("XDG_DATA_HOME=") &&
          !entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("DISPLAY=") &&
          !entry.starts_with("WAYLAND_DISPLAY=")) {
        env.emplace_back(entry);
      }
    }
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    std::vector<char*> raw_argv;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    std::vector<char*> raw_env;
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    const int spawned = ::posix_spawn(&bus_pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start dbus-daemon");
    }
    std::FILE* from = ::fdopen(out[0], "r");
    char line[4096];
    const bool read = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    if (!read) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }

  TempDir dir_;
  pid_t bus_pid_ = -1;
  std::string address_;
  std::unique_ptr<KeyringControl> control_;
};

}  // namespace manager::testing
