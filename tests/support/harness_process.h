// Drives build/manager-harness from a C++ test: one process, calls in as JSON lines, answers and
// events read back in order.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace manager::testing {

using HarnessJson = nlohmann::ordered_json;

// One harness process. Calls go in as lines; answers and events are read back in order.
class HarnessProcess {
 public:
  HarnessProcess(const std::string& binary, const std::vector<std::string>& flags) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("spawn");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess() { finish(); }

  int send(const std::string& cmd, const HarnessJson& args = HarnessJson::object()) {
    const int id = ++next_id_;
    const std::string line = HarnessJson{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return id;
  }
  // The first line read so far that matches, else the next one to arrive; every line read is kept.
  HarnessJson read_until(const std::function<bool(const HarnessJson&)>& match) {
    for (const auto& line : lines_) {
      if (match(line)) return line;
    }
    std::string text;
    for (int c; (c = std::fgetc(from_)) != EOF;) {
      if (c != '\n') {
        text.push_back(static_cast<char>(c));
        continue;
      }
      lines_.push_back(HarnessJson::parse(text));
      text.clear();
      if (match(lines_.back())) return lines_.back();
    }
    throw std::runtime_error("the harness ended early");
  }
  HarnessJson wait(int id) {
    return read_until([id](const HarnessJson& line) { return line.contains("id") && line["id"] == id; });
  }
  HarnessJson call(const std::string& cmd, const HarnessJson& args = HarnessJson::object()) {
    return wait(send(cmd, args));
  }
  // The events read so far with this name.
  std::vector<HarnessJson> events(const std::string& name) const {
    std::vector<HarnessJson> out;
    for (const auto& line : lines_) {
      if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    }
    return out;
  }

  // The process: the harness itself, or what execs it in its place.
  pid_t pid() const { return pid_; }

  // Sends `signal` to the process (SIGKILL: it ends as a crash or a log-out would end it).
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  int finish() {
    if (pid_ <= 0) return exit_code_;
    std::fclose(to_);
    std::string rest;
    for (int c; (c = std::fgetc(from_)) != EOF;) rest.push_back(static_cast<char>(c));
    std::istringstream tail(rest);
    for (std::string line; std::getline(tail, line);) lines_.push_back(HarnessJson::parse(line));
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  int next_id_ = 0;
  int exit_code_ = -1;
  std::vector<HarnessJson> lines_;
};

}  // namespace manager::testing
