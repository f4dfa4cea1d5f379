// The whole sign-in through the harness with the real keyring, and the saved session surviving a
// restart. Needs scripts/with-session.sh (a session bus with gnome-keyring); skips without it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_shop.h"
#include "json/record.h"
#include "shop_fixture.h"

extern char** environ;

namespace manager::session {
namespace {

using json::Json;

// One run of the harness: calls go in one at a time, each waiting for its answer.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& flags) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv{MANAGER_HARNESS};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Harness() { finish(); }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++next_id_;
    const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      Json message = Json::parse(buffer);
      if (message.contains("id") && message["id"] == id) return message;
    }
    return Json(nullptr);
  }

  int finish() {
    if (pid_ <= 0) return exit_code_;
    std::fclose(to_);
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
    }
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
};

TEST(HarnessRestart, TheSavedSessionOutlivesTheProcessUntilSignOut) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus; run under scripts/with-session.sh";
  testing::FakeShop shop;
  testing::TempDir home;
  const std::string base = shop.base_url();
  shop.on("POST", "/api/desktop/auth/start",
          testing::answer(200, Json{{"device_code", "dc"},
                                    {"user_code", "UC-1"},
                                    {"verify_url", base + "/activate"},
                                    {"interval", 2},
                                    {"expires_in", 900}}
                                   .dump()));
  shop.on(
      "POST", "/api/desktop/auth/token",
      testing::answer(200, R"({"status":"ok","token":"harness-secret-token","email":"pilot@x.io","name":"Pilot"})"));
  const std::string open_log = (home.path() / "opened.txt").string();
  const std::vector<std::string> flags{
      "--home", home.path().string(), "--shop", base, "--ca", testing::FakeShop::ca_file(), "--keychain",
      "system", "--open-log",         open_log};
  {
    Harness h(flags);
    h.call("sign_out");  // start from a clean keyring item
    const Json started = h.call("sign_in_start", {{"via", "join"}, {"email", "pilot@x.io"}});
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["value"]["verify_url"], base + "/activate?via=join&email=pilot%40x.io");
    const Json polled = h.call("sign_in_poll");
    EXPECT_EQ(polled["value"], Json::parse(R"({"status":"ok","email":"pilot@x.io","retry_in":0})")) << polled;
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_EQ(shop.requests_to("/api/desktop/auth/start").at(0).body, R"({"device_name":"this Mac"})");
  EXPECT_EQ(testing::read_text(open_log), base + "/activate?via=join&email=pilot%40x.io\n");
  {
    Harness h(flags);
    const Json view = h.call("session_state")["value"];
    EXPECT_EQ(view["signed_in"], true) << view;
    EXPECT_EQ(view["email"], "pilot@x.io");
    EXPECT_EQ(view["name"], "Pilot");
    EXPECT_EQ(h.call("sign_out")["value"], Json(nullptr));
    EXPECT_EQ(h.finish(), 0);
  }
  {
    Harness h(flags);
    EXPECT_EQ(h.call("session_state")["value"]["signed_in"], false);
    EXPECT_EQ(h.finish(), 0);
  }
  const std::string log = testing::read_text(home.path() / "Library/Application Support/DarodeVev/Manager/manager.log");
  EXPECT_NE(log.find("signed in"), std::string::npos) << log;
  EXPECT_EQ(log.find("harness-secret-token"), std::string::npos);
  EXPECT_EQ(log.find("pilot@"), std::string::npos);
}

}  // namespace
}  // namespace manager::session
