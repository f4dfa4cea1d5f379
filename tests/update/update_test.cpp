// The self-update end to end below the page: the update commands and the start-up task with the
// real Linux updater, a real HTTPS server on loopback, packages made by tar and signed by minisign,
// and a program folder that is a scratch copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "lib/app_state.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "lib/util.h"
#include "paths/paths.h"
#include "platform/keychain.h"
#include "platform/linux/updater.h"
#include "platform/linux/updater_parts.h"
#include "platform/shell.h"
#include "shop/http_client.h"
#include "support.h"
#include "temp_home.h"
#include "update/update.h"

namespace manager::update {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::Certificate;
using testing::HttpsServer;
using testing::ScratchDir;
using testing::SigningKey;

// TestShell::restart returns this as its failure. The install tests then expect exactly this text
// as the command's error and as the settled status message, because a refused restart ends the
// install like any other failure.
constexpr const char* kRestartRefused = "the test shell does not restart";
// The single text the user sees for a signature fault. The error-text test maps a Signature fault
// and an Outside text ending in MiniSign to it. The refusal test expects it for a changed byte,
// another key and a changed trusted comment.
constexpr const char* kBadSignature = "the update's signature did not verify, so it was not installed";

// Each query answers one of the two public fields below, and every action succeeds and does
// nothing. The marker test sets the fields to pick between a shown, a minimised and a hidden main
// window.
class FakeWindow final : public platform::Window {
 public:
  bool visible = true;
  bool minimised = false;
  Status show() override { return {}; }
  Status hide() override { return {}; }
  Status minimise() override { return {}; }
  Status unminimise() override { return {}; }
  Status focus() override { return {}; }
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_minimised() override { return minimised; }
  Status set_min_size(platform::LogicalSize) override { return {}; }
  Status set_size(platform::LogicalSize) override { return {}; }
  Status set_position(platform::PhysicalPosition) override { return {}; }
  // Success holding an empty optional: the window reports no monitor.
  Result<std::optional<platform::Monitor>> current_monitor() override { return std::optional<platform::Monitor>(); }
};

// What the shell saw when it was asked to restart.
struct RestartSeen {
  // The state's quitting flag at the moment restart was asked. The install test expects true here,
  // and expects the flag back at false once the refused restart is reported.
  bool quitting = false;
  // Whether the show-next-start marker existed in the app folder when restart ran. It is read
  // before on_restart is called.
  bool marker = false;
  // The program folder's version file at restart. 0.2.39 here proves the new package was swapped
  // in before the restart was asked for.
  std::string program_version;
  // A copy of the update status taken under its own lock, not a reference, so later changes do not
  // alter it.
  UpdateStatus status;
};

// Records events and restarts. Its restart cannot end the test, so it answers a failure, as a
// shell whose restart did not start the new program would.
class TestShell final : public platform::Shell {
 public:
  // SetUp sets this to the fixture's state. restart dereferences it, so it must be set before any
  // install runs.
  AppState* state = nullptr;
  fs::path program_dir;
  // The real Linux updater. use_endpoint replaces it whenever a test points at another feed
  // address.
  std::unique_ptr<platform::Updater> service;
  // Empty means the shell has no main window. window() then answers null, as it does for any label
  // other than "main".
  std::optional<FakeWindow> main_window;
  bool at_login = false;
  // Called after the restart is recorded and before the failure is returned. A start-up test uses
  // it to put "restart" into its Journal, so the order against the start hooks can be checked.
  std::function<void()> on_restart;

  // Keeps only update-state events, parsed back into UpdateStatus, and drops every other event.
  // The lock is needed because runtime tasks emit while the test thread reads states().
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == kUpdateStateEvent) states_.push_back(*json::read<UpdateStatus>(payload));
  }
  // Runs the step at once on the calling thread. Work sent to the main thread therefore finishes
  // before the call that sent it returns.
  void run_on_main(std::function<void()> step) override { step(); }
  platform::Window* window(std::string_view label) override {
    return label == "main" && main_window ? &*main_window : nullptr;
  }
  platform::Updater& updater() override { return *service; }
  bool started_at_login() override { return at_login; }
  // Snapshots the moment first, outside the lock, then records it and calls the hook. It then
  // answers failure, so the update code sees a restart that did not start the new program.
  Status restart() override {
    RestartSeen seen{state->quitting.load(), fs::exists(paths::app_dir() / "show-next-start"),
                     testing::read_bytes(program_dir / "version"), state->update_status.copy()};
    {
      std::lock_guard lock(mutex_);
      restarts_.push_back(seen);
    }
    if (on_restart) on_restart();
    return fail(kRestartRefused);
  }

  // Returns a copy made under the lock, so a test can read while a background task still emits.
  std::vector<UpdateStatus> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<RestartSeen> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateStatus> states_;
  std::vector<RestartSeen> restarts_;
};

// Status names from index `from` on. Tests pass the count taken before a call, so only that call's
// events are compared. A `from` at or past the end gives an empty list.
std::vector<std::string> statuses(const std::vector<UpdateStatus>& states, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < states.size(); ++i) out.push_back(states[i].status);
  return out;
}

// Every published change raised seq by exactly one, and the state holds the last of them.
void expect_one_event_per_change(const std::vector<UpdateStatus>& states, const UpdateStatus& now) {
  // For three events the seqs must be 1, 2, 3 and the snapshot's must be 3. One dropped or doubled
  // event shifts every later index and fails here.
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i].seq, i + 1) << "event " << i;
  EXPECT_EQ(now.seq, states.size());
}

// Calls that hooks and tests wait on, in the order they came.
class Journal {
 public:
  // Notifies under the lock, so a thread in wait_for rechecks its count on every addition.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), what));
  }
  // Waits until `what` was added `times` times (or a generous limit passes, which fails the test).
  void wait_for(const std::string& what, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // The predicate counts every entry, not only those added since the wait began. A caller that
    // wants more must pass the total it expects, as the heartbeat test does with heartbeats + 2.
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), what)) >= times;
    });
    // An ASSERT inside a void helper only returns from wait_for. The test goes on after a timeout,
    // but it is already marked failed.
    ASSERT_TRUE(seen) << "never saw " << what << " " << times << " times";
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Each test gets its own home, program and work folders, server, state, shell and runtime. The two
// key pairs and the certificate are made once per suite and shared by every test.
class UpdateFlow : public ::testing::Test {
 protected:
  // Kept behind static pointers, so they live from before the first fixture is built until after
  // the last one is gone. The key folder is deleted last because the keys and certificate files
  // lie inside it.
  static void SetUpTestSuite() {
    keys_ = new ScratchDir();
    ours_ = new SigningKey(SigningKey::make(keys_->path(), "ours"));
    theirs_ = new SigningKey(SigningKey::make(keys_->path(), "theirs"));
    cert_ = new Certificate(Certificate::make(keys_->path()));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete theirs_;
    delete ours_;
    delete keys_;
  }

  // server_ needs cert_, which SetUpTestSuite has already made before any fixture is constructed.
  UpdateFlow() : server_(*cert_) {}

  // Every member, home_ included, exists before this body runs. The shell gets the state before
  // any command. The version file starts at 0.2.38 so each test can tell whether an install
  // replaced the program.
  void SetUp() override {
    log::install_file_logger(paths::log_file_path());
    state_ = startup::build_app_state(startup::Options{}, keychain_);
    shell_.state = state_.get();
    shell_.program_dir = program_dir();
    testing::write_bytes(program_dir() / "version", "0.2.38");
    // The address keeps {{arch}} in place. The tests expect the request at feed_path, which fills
    // that place with architecture_word.
    use_endpoint(server_.url("/shop-manager/macos/{{arch}}/latest.json"));
  }
  // Releases held requests first so a server handler blocked on one can return. Then it stops the
  // runtime and waits for its tasks, which may still log, before the logger shuts down.
  void TearDown() override {
    server_.release();
    runtime_.stop();
    runtime_.wait_idle();
    log::shutdown();
  }

  fs::path program_dir() const { return programs_ / "DarodeVev Manager"; }
  std::string feed_path() const {
    return fmt::format("/shop-manager/macos/{}/latest.json", platform::updater::architecture_word());
  }
  // A fresh context over the fixture's state, shell and runtime, made for each command or start-up
  // task.
  Context context() { return Context{*state_, shell_, runtime_}; }

  void use_endpoint(const std::string& endpoint) {
    // The updater trusts the `ours_` public key and the test certificate as its CA, and installs
    // into program_dir(). A package signed by `theirs_` must therefore be refused.
    shell_.service = platform::make_updater(
        {endpoint, ours_->pubkey, std::string(kCurrentVersion), "DarodeVev Manager", program_dir(), cert_->cert});
  }

  // A package of the given version, made by tar; its bytes.
  std::string package(const std::string& version) {
    // The folder name carries the version, and the folder holds a version file plus anything a
    // test put there first (the fast-download test adds its blob). After an install,
    // program_dir()/version shows which package landed.
    const fs::path folder = work_ / ("DarodeVev Manager " + version);
    testing::write_bytes(folder / "version", version);
    return testing::make_package(folder, work_ / (version + ".tar.gz"));
  }

  // The minisign signature file for bytes, made by the tool.
  static std::string sign(const std::string& bytes, const SigningKey& key,
                          const std::string& comment = "DarodeVev Manager 0.2.39", bool legacy = false) {
    // A throwaway folder per call holds the copy and its .minisig. The default comment names
    // 0.2.39, the version most tests offer; the refusal test shows a comment for another version
    // fails verification.
    ScratchDir dir;
    testing::write_bytes(dir / "package.tar.gz", bytes);
    return key.sign(dir / "package.tar.gz", comment, legacy);
  }

  void offer(const std::string& version, const std::string& signature_file,
             const std::optional<std::string>& notes = std::nullopt) {
    // Every offer points at the same package path, whatever the version. Missing notes become JSON
    // null, and the signature file travels base64-encoded.
    Json feed = Json::object();
    feed["version"] = version;
    feed["notes"] = notes ? Json(*notes) : Json(nullptr);
    feed["url"] = server_.url("/packages/update.tar.gz");
    feed["signature"] = testing::to_base64(signature_file);
    // Replaces any earlier feed at this path, so each case in a loop sees only its own offer.
    server_.set(feed_path(), {200, json::compact(feed), "application/json"});
  }

  void serve_package(std::string bytes, std::size_t pieces = 0, bool sized = false) {
    // Pieces are spaced by 150 ms so progress spreads over several intervals. A whole body is sent
    // at once with no gap.
    server_.set("/packages/update.tar.gz", {200, std::move(bytes), "application/gzip", pieces, sized,
                                            std::chrono::milliseconds(pieces > 0 ? 150 : 0)});
  }

  // A valid update of 0.2.39 on the feed.
  std::string offer_valid_update(bool legacy = false) {
    std::string bytes = package("0.2.39");
    offer("0.2.39", sign(bytes, *ours_, "DarodeVev Manager 0.2.39", legacy), "Faster installs");
    serve_package(bytes);
    return bytes;
  }

  // Finds the command by name in update_commands and runs its body on the calling thread, with
  // arguments read from an empty JSON object. An unknown name fails the test and answers JSON
  // null.
  commands::Outcome call(std::string_view name) {
    for (const auto& command : update_commands()) {
      if (command.name != name) continue;
      auto args = commands::read_args(name, command.args, Json::object());
      EXPECT_TRUE(args);
      Context c = context();
      return command.body(c, *args);
    }
    ADD_FAILURE() << "no command " << name;
    return Json(nullptr);
  }
  // Runs the command on the runtime's blocking pool, so the test thread can act while the command
  // waits on a held request. The name is captured by value so it outlives the caller's string.
  std::future<commands::Outcome> call_as_task(std::string name) {
    return runtime_.spawn_blocking([this, name] { return call(name); });
  }

  // Every failure these tests expect is of kind "io". An answer that is no error gives "(no
  // error)", which no case expects, so the comparison fails visibly.
  static std::string error_text(const commands::Outcome& outcome) {
    const auto* error = std::get_if<commands::CommandError>(&outcome);
    if (error == nullptr) return "(no error)";
    EXPECT_EQ(error->kind, "io");
    return error->message;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_bytes(paths::log_file_path()));
    // Drops everything up to and including the first space, so tests compare the level and message
    // alone. A line with no space stays whole: find gives npos, and npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  bool logged(const std::string& line) const {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Names beside the program folder: an install leaves nothing behind there.
  std::vector<std::string> beside_program() const {
    std::vector<std::string> names;
    // Lists the folder holding the program folder. A staging or leftover folder from an install
    // would show up as an extra name.
    for (const auto& item : fs::directory_iterator(programs_.path())) names.push_back(item.path().filename().string());
    return names;
  }

  static ScratchDir* keys_;
  static SigningKey* ours_;
  static SigningKey* theirs_;
  static Certificate* cert_;

  // Declared first, so it exists before every member below and is destroyed after all of them.
  testing::TempHome home_;
  ScratchDir programs_;
  ScratchDir work_;
  // Members are destroyed in reverse order, so runtime_, shell_ and state_ go before the server
  // they may still be talking to.
  HttpsServer server_;
  platform::MemoryKeychain keychain_;
  std::unique_ptr<AppState> state_;
  TestShell shell_;
  // Declared last, so it is destroyed first, after TearDown has already stopped it and waited for
  // its tasks.
  Runtime runtime_;
};
// Static members defined out of line. They stay null until SetUpTestSuite fills them.
ScratchDir* UpdateFlow::keys_ = nullptr;
SigningKey* UpdateFlow::ours_ = nullptr;
SigningKey* UpdateFlow::theirs_ = nullptr;
Certificate* UpdateFlow::cert_ = nullptr;

// Reading the state must neither publish an event nor reach the server.
TEST_F(UpdateFlow, UpdateStateAnswersTheStateAtOnceAndChangesNothing) {
  const auto answer = call("update_state");
  ASSERT_TRUE(std::holds_alternative<Json>(answer));
  // The whole initial state: idle, running 0.2.38, seq 0 and holding true before any start-up task
  // has run.
  EXPECT_EQ(json::compact(std::get<Json>(answer)),
            R"({"status":"idle","current":"0.2.38","version":null,"notes":null,"received":0,"total":null,)"
            R"("message":null,"checked_at":null,"holding":true,"seq":0})");
  EXPECT_TRUE(shell_.states().empty());
  EXPECT_EQ(server_.hits(feed_path()), 0);
}

// An answer one byte past `ceiling`, made as it is sent.
HttpsServer::Reply past_ceiling(std::uint64_t ceiling, bool sized) {
  // One byte past the ceiling, generated as it is sent. For std::uint64_t{256} << 20 = 268435456
  // the server streams 268435457 bytes, with that length stated only when `sized`.
  HttpsServer::Reply reply;
  reply.filler = ceiling + 1;
  reply.sized = sized;
  return reply;
}

TEST_F(UpdateFlow, ACheckSettlesOnWhatTheFeedSays) {
  struct Case {
    const char* name;
    std::function<void()> feed;
    const char* status;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> message_start;
  };
  // One signature serves every case. A check only reads the feed and never fetches or verifies the
  // package, so the signed bytes need not match anything.
  const std::string sig = sign("x", *ours_);
  // Notes are kept up to a ceiling of characters; longer ones are cut between two characters (each
  // of two bytes here) and end with an ellipsis, within the ceiling.
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Each é is two bytes in UTF-8, so this is kMostNotesChars characters but twice that many bytes.
  // It must come back whole, which shows the ceiling counts characters.
  const std::string notes_at_ceiling = repeated("é", kMostNotesChars);
  // Four times the ceiling. The expected text keeps kMostNotesChars - 1 characters plus the
  // one-character ellipsis, exactly the ceiling.
  const std::string notes_past_ceiling = repeated("é", kMostNotesChars * 4);
  const Case cases[] = {
      {"the next patch version", [&] { offer("0.2.39", sig, "Faster installs"); }, "available", "0.2.39",
       "Faster installs", std::nullopt},
      {"notes at the ceiling", [&] { offer("0.2.39", sig, notes_at_ceiling); }, "available", "0.2.39", notes_at_ceiling,
       std::nullopt},
      {"notes past the ceiling", [&] { offer("0.2.39", sig, notes_past_ceiling); }, "available", "0.2.39",
       repeated("é", kMostNotesChars - 1) + "…", std::nullopt},
      {"the running version", [&] { offer("0.2.38", sig); }, "up-to-date", std::nullopt, std::nullopt, std::nullopt},
      {"a next minor version without notes", [&] { offer("0.10.0", sig); }, "available", "0.10.0", std::nullopt,
       std::nullopt},
      {"a lower version", [&] { offer("0.2.9", sig); }, "up-to-date", std::nullopt, std::nullopt, std::nullopt},
      {"no feed at that address",
       [&] {
         // A 404 with the default octet-stream type. The check must report the status and never
         // read the body.
         server_.set(feed_path(), {404, "gone"});
       },
       "error", std::nullopt, std::nullopt, "the update feed answered with status: 404"},
      {"a feed that is no JSON",
       [&] {
         // A 200 whose body is not JSON. Only the message prefix is compared because the parser's
         // detail follows it.
         server_.set(feed_path(), {200, "<html>"});
       },
       "error", std::nullopt, std::nullopt, "the update feed is not readable: "},
      {"a version that is none", [&] { offer("latest", sig); }, "error", std::nullopt, std::nullopt,
       "the update feed's version is not a semantic version: latest"},
      {"a feed past the ceiling, its length stated",
       [&] { server_.set(feed_path(), past_ceiling(shop::kAnswerCeiling, true)); }, "error", std::nullopt, std::nullopt,
       "the update feed is larger than 32 MiB"},
      {"a feed past the ceiling, as it arrives",
       [&] { server_.set(feed_path(), past_ceiling(shop::kAnswerCeiling, false)); }, "error", std::nullopt,
       std::nullopt, "the update feed is larger than 32 MiB"},
  };
  // The cases run in order on one state. `before` slices out each case's own events.
  for (const auto& c : cases) {
    c.feed();
    const std::size_t before = shell_.states().size();
    const std::uint64_t started = unix_now();
    const auto answer = call("update_check");
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << c.name;
    const auto now = *json::read<UpdateStatus>(std::get<Json>(answer));
    // Each check publishes exactly two events: checking, then the outcome.
    EXPECT_EQ(statuses(shell_.states(), before), (std::vector<std::string>{"checking", c.status})) << c.name;
    EXPECT_EQ(now.status, c.status) << c.name;
    if (std::string_view(c.status) != "error") {
      EXPECT_EQ(now.version, c.version) << c.name;
      EXPECT_EQ(now.notes, c.notes) << c.name;
      EXPECT_FALSE(now.message) << c.name;
    } else {
      ASSERT_TRUE(now.message) << c.name;
      // Only the start is compared, since some messages end with detail from the parser.
      EXPECT_TRUE(now.message->starts_with(*c.message_start)) << c.name << ": " << *now.message;
    }
    ASSERT_TRUE(now.checked_at) << c.name;
    EXPECT_GE(*now.checked_at, started) << c.name;
    // A check never clears holding; the initial true survives every case.
    EXPECT_TRUE(now.holding) << c.name << ": only the start-up task and installs change it";
  }
  // Eleven cases of two events each must yield seq 1 to 22 with no gap.
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
  EXPECT_TRUE(logged("INFO  update: 0.2.39 is available (running 0.2.38)"));
  EXPECT_TRUE(logged("WARN  update check failed: the update feed answered with status: 404"));
}

// In these cases, Signature faults and an Outside text ending in MiniSign become kBadSignature.
// Unreachable texts and an Outside "Connection refused" gain the could-not-reach prefix. Stated
// texts and the other Outside text pass through unchanged.
TEST(UpdateErrorText, TheUsersTextFollowsWhatFailedAndOnlyATextFromOutsideIsReadForWords) {
  using platform::UpdateFault;
  // A Stated text with quotes, a path and an OS error, which must come through word for word.
  const std::string unreadable_folder =
      R"(could not make a folder beside "/opt/network tools/DarodeVev Manager": Permission denied (os error 13))";
  const std::string refused_entry =
      "the update package's entry DarodeVev Manager/minisign-notes was not unpacked: it is a link whose target is "
      "absolute or could lead out of the program folder";
  const struct Case {
    UpdateFault fault;
    std::string text;
    std::string shown;
  } cases[] = {
      {UpdateFault::Signature,
       "the update's signature is for \"DarodeVev Manager 0.2.30\", not for the offered "
       "\"DarodeVev Manager 0.2.99\"",
       kBadSignature},
      {UpdateFault::Unreachable, "the request timed out: after 30 s",
       "could not reach the update server: the request timed out: after 30 s"},
      {UpdateFault::Unreachable, "network error: SSL certificate problem",
       "could not reach the update server: network error: SSL certificate problem"},
      {UpdateFault::Stated, unreadable_folder, unreadable_folder},
      {UpdateFault::Stated, refused_entry, refused_entry},
      {UpdateFault::Stated, "Download request failed with status: 404", "Download request failed with status: 404"},
      {UpdateFault::Outside, "the new program would not start: MiniSign", kBadSignature},
      {UpdateFault::Outside, "Connection refused", "could not reach the update server: Connection refused"},
      {UpdateFault::Outside, "the test shell does not restart", "the test shell does not restart"},
  };
  // update_error_text is called directly with a fault and its text; no fixture or server is
  // involved.
  for (const auto& c : cases) EXPECT_EQ(update_error_text({c.fault, c.text}), c.shown) << c.text;
}

TEST_F(UpdateFlow, AFeedThatCannotBeReachedSaysSo) {
  // Port 1 on loopback, where the test expects the connection to fail. Only the prefix is checked
  // because the OS detail after it varies.
  use_endpoint("https://127.0.0.1:1/shop-manager/macos/{{arch}}/latest.json");
  const auto answer = call("update_check");
  const auto now = *json::read<UpdateStatus>(std::get<Json>(answer));
  EXPECT_EQ(now.status, "error");
  ASSERT_TRUE(now.message);
  EXPECT_TRUE(now.message->starts_with("could not reach the update server: could not connect: ")) << *now.message;
}

TEST_F(UpdateFlow, UpdateCheckGivesWayWhileTheUpdateLockIsTaken) {
  offer("0.2.39", sign("x", *ours_));
  // The test takes update_lock itself. The check must then return the current idle state at once,
  // without publishing or asking the server.
  std::unique_lock held(state_->update_lock);
  const auto answer = call("update_check");
  EXPECT_EQ(json::read<UpdateStatus>(std::get<Json>(answer))->status, "idle");
  EXPECT_TRUE(shell_.states().empty());
  EXPECT_EQ(server_.hits(feed_path()), 0);
}

TEST_F(UpdateFlow, ASignedUpdateIsInstalledAndTheRestartAskedFor) {
  // Both signature forms are tried on one fixture. The version file is reset and the counts are
  // taken anew at the start of each round.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    testing::write_bytes(program_dir() / "version", "0.2.38");
    const std::size_t before = shell_.states().size();
    const std::size_t restarts_before = shell_.restarts().size();
    const std::string bytes = offer_valid_update(legacy);

    const auto answer = call("update_install");

    const auto restarts = shell_.restarts();
    ASSERT_EQ(restarts.size(), restarts_before + 1);
    const RestartSeen& seen = restarts.back();
    EXPECT_TRUE(seen.quitting);
    // The swap happened before the restart: the program folder already holds the new version.
    EXPECT_EQ(seen.program_version, "0.2.39") << "the new program is in place before the restart";
    EXPECT_EQ(seen.status.status, "installing");
    EXPECT_EQ(seen.status.version, "0.2.39");
    EXPECT_EQ(seen.status.received, bytes.size());
    EXPECT_EQ(seen.status.total, bytes.size());
    EXPECT_TRUE(seen.status.holding);
    // No staging folder is left beside the program after the swap.
    EXPECT_EQ(beside_program(), std::vector<std::string>{"DarodeVev Manager"});

    // This shell's restart fails, which the Manager reports like a failed install.
    EXPECT_EQ(error_text(answer), kRestartRefused);
    auto seq = statuses(shell_.states(), before);
    // Consecutive repeats are folded, because downloading may be published more than once with
    // progress.
    seq.erase(std::unique(seq.begin(), seq.end()), seq.end());
    EXPECT_EQ(seq, (std::vector<std::string>{"checking", "available", "downloading", "installing", "error"}));
    const UpdateStatus now = update_status_snapshot(*state_);
    EXPECT_EQ(now.message, kRestartRefused);
    // After the refused restart, holding and quitting are cleared. Taking both locks with
    // try_to_lock shows the install released them.
    EXPECT_FALSE(now.holding);
    EXPECT_FALSE(state_->quitting.load());
    EXPECT_TRUE(std::unique_lock(state_->migration_lock, std::try_to_lock).owns_lock());
    EXPECT_TRUE(std::unique_lock(state_->update_lock, std::try_to_lock).owns_lock());
  }
  EXPECT_TRUE(logged("INFO  update: installing 0.2.39"));
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
}

TEST_F(UpdateFlow, InstallRefusalsLeaveTheProgramAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> feed;
    std::string answer;
    bool downloaded;
  };
  const std::string good = package("0.2.39");
  std::string changed = good;
  // Flips bit 0x20 of the middle byte. The package differs by one byte while the signature still
  // belongs to the good one.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  const std::string sig = sign(good, *ours_);
  std::string tampered = sig;
  const std::string comment = "trusted comment: DarodeVev Manager 0.2.39";
  // Changes only the version named in the trusted-comment line; the signature bytes stay as they
  // were.
  tampered.replace(tampered.find(comment), comment.size(), "trusted comment: DarodeVev Manager 0.2.40");
  // `downloaded` is true where the feed offers a newer version and the package is fetched. It is
  // false where the install stops at the feed.
  const Case cases[] = {
      {"one byte of the package changed",
       [&] {
         offer("0.2.39", sig);
         serve_package(changed);
       },
       kBadSignature, true},
      {"signed by another key",
       [&] {
         offer("0.2.39", sign(good, *theirs_));
         serve_package(good);
       },
       kBadSignature, true},
      {"the trusted comment changed",
       [&] {
         offer("0.2.39", tampered);
         serve_package(good);
       },
       kBadSignature, true},
      {"the package is missing",
       [&] {
         offer("0.2.39", sig);
         server_.set("/packages/update.tar.gz", {404, "not here"});
       },
       "Download request failed with status: 404", true},
      {"the feed names the running version",
       [&] {
         offer("0.2.38", sig);
         serve_package(good);
       },
       "this is already the latest version", false},
      {"the feed is gone",
       [&] {
         server_.set(feed_path(), {500, ""});
       },
       "the update feed answered with status: 500", false},
      // The package is read whole to be verified: one that says it is past its ceiling is refused
      // before a byte of it is kept.
      {"the package is past its ceiling",
       [&] {
         offer("0.2.39", sig);
         // A stated Content-Length of 268435457 bytes, one past 256 MiB, which the updater must
         // refuse before storing the package.
         server_.set("/packages/update.tar.gz", past_ceiling(std::uint64_t{256} << 20, true));
       },
       "the update package is larger than 256 MiB", true},
  };
  for (const auto& c : cases) {
    c.feed();
    const std::size_t before = shell_.states().size();
    const auto answer = call("update_install");
    EXPECT_EQ(error_text(answer), c.answer) << c.name;
    const UpdateStatus now = update_status_snapshot(*state_);
    // Only the feed naming the running version settles on up-to-date; every other refusal settles
    // on error with the answer as its message.
    const std::string settled = c.answer == "this is already the latest version" ? "up-to-date" : "error";
    EXPECT_EQ(now.status, settled) << c.name;
    if (settled == "error") {
      EXPECT_EQ(now.message, c.answer) << c.name;
    }
    EXPECT_FALSE(now.holding) << c.name;
    auto seen = statuses(shell_.states(), before);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "downloading") > 0, c.downloaded) << c.name;
    // The running program and its surroundings are unchanged after every refusal.
    EXPECT_EQ(testing::read_bytes(program_dir() / "version"), "0.2.38") << c.name;
    EXPECT_EQ(beside_program(), std::vector<std::string>{"DarodeVev Manager"}) << c.name;
    EXPECT_FALSE(state_->quitting.load()) << c.name;
  }
  // No case got as far as asking for a restart.
  EXPECT_TRUE(shell_.restarts().empty());
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
}

TEST_F(UpdateFlow, DownloadProgressIsPacedAndCarriesTheAnnouncedTotal) {
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "with Content-Length" : "without Content-Length");
    const std::string bytes = package("0.2.39");
    offer("0.2.39", sign(bytes, *ours_));
    // Four pieces with 150 ms gaps; `sized` decides whether a Content-Length is sent.
    serve_package(bytes, 4, sized);
    const std::size_t before = shell_.states().size();
    (void)call("update_install");
    const auto states = shell_.states();
    std::vector<UpdateStatus> downloading;
    std::copy_if(states.begin() + static_cast<std::ptrdiff_t>(before), states.end(), std::back_inserter(downloading),
                 [](const UpdateStatus& s) { return s.status == "downloading"; });
    // The first announces the download; every later one is progress.
    ASSERT_GE(downloading.size(), 2u);
    // The announcing event has received 0 and no total, even when a length will be stated.
    EXPECT_EQ(downloading.front().received, 0u);
    EXPECT_FALSE(downloading.front().total);
    for (std::size_t i = 1; i < downloading.size(); ++i) {
      // Progress strictly grows and never passes the package size.
      EXPECT_GT(downloading[i].received, downloading[i - 1].received);
      EXPECT_LE(downloading[i].received, bytes.size());
      if (sized) {
        EXPECT_EQ(downloading[i].total, bytes.size());
      } else {
        EXPECT_FALSE(downloading[i].total);
      }
    }
  }
}

TEST_F(UpdateFlow, AFastDownloadPublishesProgressAtMostOncePer100Ms) {
  // Bytes that do not compress, so the package is as large as its content.
  std::string noise(4 << 20, '\0');
  randombytes_buf(noise.data(), noise.size());
  testing::write_bytes(work_ / "DarodeVev Manager 0.2.39/blob", noise);
  const std::string bytes = package("0.2.39");
  offer("0.2.39", sign(bytes, *ours_));
  // 400 pieces with no gap and a stated length. Each piece is the body size divided by 400,
  // rounded up, so the bytes arrive far faster than 100 ms apart.
  server_.set("/packages/update.tar.gz", {200, bytes, "application/gzip", 400, true, std::chrono::milliseconds(0)});
  const std::size_t before = shell_.states().size();
  const auto started = std::chrono::steady_clock::now();
  (void)call("update_install");
  const auto took = std::chrono::steady_clock::now() - started;
  const auto states = shell_.states();
  const auto progress =
      std::count_if(states.begin() + static_cast<std::ptrdiff_t>(before), states.end(),
                    [](const UpdateStatus& s) { return s.status == "downloading" && s.received > 0; });
  // Integer division of durations: an install taking 450 ms allows at most 4 progress events.
  EXPECT_LE(progress, took / std::chrono::milliseconds(100)) << "a progress change needs 100 ms since the last";
}

TEST_F(UpdateFlow, TheShowNextStartMarkerIsWrittenOnlyForAShownWindowAfterAStartAtLogin) {
  struct Case {
    const char* name;
    std::optional<FakeWindow> window;
    bool at_login;
    bool marker;
  };
  const auto window = [](bool visible, bool minimised) {
    FakeWindow w;
    w.visible = visible;
    w.minimised = minimised;
    return std::optional<FakeWindow>(w);
  };
  // Only a visible, unminimised main window after a start at login gets the marker.
  const Case cases[] = {
      {"shown, started at login", window(true, false), true, true},
      {"shown, a normal start", window(true, false), false, false},
      {"minimised, started at login", window(true, true), true, false},
      {"hidden in the tray, started at login", window(false, false), true, false},
      {"no main window, started at login", std::nullopt, true, false},
  };
  offer_valid_update();
  for (const auto& c : cases) {
    std::error_code ec;
    // Removed before each case, with any error ignored, so a marker from an earlier case cannot
    // count.
    fs::remove(paths::app_dir() / "show-next-start", ec);
    shell_.main_window = c.window;
    shell_.at_login = c.at_login;
    (void)call("update_install");
    ASSERT_FALSE(shell_.restarts().empty()) << c.name;
    EXPECT_EQ(shell_.restarts().back().marker, c.marker) << c.name;
    if (c.marker) {
      // The marker carries no content: its presence alone is the signal.
      EXPECT_EQ(fs::file_size(paths::app_dir() / "show-next-start"), 0u);
    }
  }

  // A link planted at the marker's name is replaced by the marker, never written through.
  const fs::path kept = paths::app_dir() / "kept.txt";
  testing::write_text(kept, "the user's own file");
  fs::remove(paths::app_dir() / "show-next-start");
  // A symlink at the marker's name, pointing at a file of the user's.
  fs::create_symlink(kept, paths::app_dir() / "show-next-start");
  shell_.main_window = window(true, false);
  shell_.at_login = true;
  (void)call("update_install");
  EXPECT_EQ(testing::slurp(kept), "the user's own file");
  // symlink_status does not follow links, so this sees a regular file where the link was.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(paths::app_dir() / "show-next-start")));

  // Nor is a FIFO waited on (the install would never end), nor a second hard link written through.
  const fs::path marker = paths::app_dir() / "show-next-start";
  fs::remove(marker);
  // Opening a FIFO for writing blocks until a reader appears. The install is expected to return
  // anyway and leave a regular file in its place.
  testing::make_fifo(marker);
  EXPECT_TRUE(testing::returns_without_a_reader(marker, [&] { (void)call("update_install"); }));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
  fs::remove(marker);
  testing::write_text(kept, "the user's own file");
  // A second hard link to the user's file at the marker's name.
  fs::create_hard_link(kept, marker);
  (void)call("update_install");
  EXPECT_EQ(testing::slurp(kept), "the user's own file");
  // A link count of 1 and size 0 show a new file replaced the link, and the user's file kept its
  // text.
  EXPECT_EQ(fs::hard_link_count(marker), 1u);
  EXPECT_EQ(fs::file_size(marker), 0u);

  // A folder in the way: the restart goes on without the marker, and the log names the file.
  fs::remove(marker);
  // A non-empty folder at the marker's name. Writing fails with EISDIR, which is logged while the
  // restart still happens.
  fs::create_directories(marker / "held");
  const std::size_t restarts = shell_.restarts().size();
  (void)call("update_install");
  EXPECT_EQ(shell_.restarts().size(), restarts + 1);
  EXPECT_TRUE(logged(fmt::format("WARN  could not write {}: {}", marker.string(), files::errno_text(EISDIR))))
      << testing::read_bytes(paths::log_file_path());
}

TEST_F(UpdateFlow, ASecondInstallWhileOneRunsIsRefusedAndChecksGiveWay) {
  offer("0.2.39", sign(package("0.2.39"), *ours_));
  // The download request is held, so the first install stays in downloading until it is released.
  server_.set("/packages/update.tar.gz", HttpsServer::held_reply());
  auto first = call_as_task("update_install");
  // By now the first install has read the feed and holds the update lock while it waits on the
  // package.
  server_.wait_for_hit("/packages/update.tar.gz");
  const std::size_t before = shell_.states().size();

  // While the first install runs, a second install is refused and a check answers the current
  // downloading state; neither publishes anything.
  EXPECT_EQ(error_text(call("update_install")), "an update operation is already in progress");
  const auto checked = call("update_check");
  EXPECT_EQ(json::read<UpdateStatus>(std::get<Json>(checked))->status, "downloading");
  EXPECT_EQ(shell_.states().size(), before) << "neither changed anything";
  // The only feed request so far is the first install's.
  EXPECT_EQ(server_.hits(feed_path()), 1);

  server_.release();
  // The released request answers 503, so the first install fails with that status.
  EXPECT_EQ(error_text(first.get()), "Download request failed with status: 503");
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
}

// ---- the start-up task -----------------------------------------------------------------------

StartupHooks recording_hooks(Journal& journal) {
  // Three hooks, in the order they are given, each adding its name. The journal is captured by
  // reference.
  return {[&journal] { journal.add("start"); }, [&journal] { journal.add("background"); },
          [&journal] { journal.add("heartbeat"); }};
}

TEST_F(UpdateFlow, AtStartAFeedThatStaysSilentIsLeftBehindAndTheStartReportGoesOut) {
  server_.set(feed_path(), HttpsServer::held_reply());
  Journal journal;
  // The start waits 300 ms for the feed, the time the log names as 0.3 s. The hour keeps a later
  // round from coming during the test.
  const Delays delays{std::chrono::milliseconds(300), std::chrono::hours(1)};
  runtime_.spawn([this, &journal, delays] { startup_update_check(context(), recording_hooks(journal), delays); });
  journal.wait_for("background");

  // Start and background ran without the answer, and no round has come yet.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"start", "background"}));
  const UpdateStatus now = update_status_snapshot(*state_);
  EXPECT_EQ(now.status, "error");
  EXPECT_EQ(now.message, "the update server did not answer in time; the Manager asks again when it next opens");
  EXPECT_FALSE(now.holding);
  // No answer ever came, so there is no time of a check.
  EXPECT_FALSE(now.checked_at);
  EXPECT_TRUE(logged("WARN  update: the feed did not answer within 0.3 s; starting without it"));

  // The abandoned request ends without publishing anything.
  server_.release();
  // Stopping the runtime and waiting lets the abandoned request, now answered with 503, finish
  // before the events are read.
  runtime_.stop();
  runtime_.wait_idle();
  EXPECT_EQ(statuses(shell_.states()), (std::vector<std::string>{"checking", "error", "error"}));
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
}

TEST_F(UpdateFlow, AtStartAnUpdateIsInstalledBeforeAnythingElse) {
  offer_valid_update();
  // What a run killed in the middle of an install left beside the program goes first.
  const fs::path leftover = programs_ / ".DarodeVev Manager.update-k1ll3d";
  testing::write_bytes(leftover / "unpacked/DarodeVev Manager/version", "0.2.38");
  Journal journal;
  shell_.on_restart = [&journal] { journal.add("restart"); };
  runtime_.spawn([this, &journal] { startup_update_check(context(), recording_hooks(journal), Delays{}); });
  journal.wait_for("background");
  // The restart comes before the start hook: the install runs first, and the refused restart lets
  // the start go on.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"restart", "start", "background"}));
  EXPECT_TRUE(logged("INFO  update: installing 0.2.39 before anything else"));
  EXPECT_TRUE(logged(std::string("WARN  update: the launch install did not finish: ") + kRestartRefused));
  EXPECT_FALSE(update_status_snapshot(*state_).holding);
  EXPECT_EQ(beside_program(), std::vector<std::string>{"DarodeVev Manager"});
  // The leftover was removed and its removal logged.
  EXPECT_TRUE(logged(fmt::format("INFO  update: removed {}, left by an earlier update", leftover.string())));
}

TEST_F(UpdateFlow, AfterStartItChecksAndSendsAHeartbeatOnEveryRoundButNeverWaitsForTheLock) {
  offer("0.2.38", sign("x", *ours_));
  Journal journal;
  // An eight-second limit on the first check, and rounds every 10 ms.
  const Delays delays{std::chrono::seconds(8), std::chrono::milliseconds(10)};
  runtime_.spawn([this, &journal, delays] { startup_update_check(context(), recording_hooks(journal), delays); });
  journal.wait_for("heartbeat", 2);
  EXPECT_TRUE(logged("INFO  update: 0.2.38 is the newest build"));
  // At least three feed requests: one at start and one per round for the two heartbeats.
  EXPECT_GE(server_.hits(feed_path()), 3) << "once at start and once per round";

  // While the test holds the lock, two more rounds must run, sending heartbeats without asking the
  // feed.
  std::unique_lock held(state_->update_lock);
  const int hits = server_.hits(feed_path());
  const std::size_t heartbeats = journal.count("heartbeat");
  journal.wait_for("heartbeat", heartbeats + 2);
  EXPECT_EQ(server_.hits(feed_path()), hits) << "the rounds skip the check while the lock is taken";
  held.unlock();

  // Stopping the runtime and waiting ends the rounds before the journal and the status are read.
  runtime_.stop();
  runtime_.wait_idle();
  const auto entries = journal.entries();
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0], "start");
  EXPECT_EQ(entries[1], "background");
  // After start and background, only heartbeats: the rounds never repeat the start hooks.
  EXPECT_TRUE(std::all_of(entries.begin() + 2, entries.end(), [](const std::string& e) { return e == "heartbeat"; }));
  EXPECT_EQ(update_status_snapshot(*state_).status, "up-to-date");
  expect_one_event_per_change(shell_.states(), update_status_snapshot(*state_));
}

}  // namespace
}  // namespace manager::update
