// The sample shop: the shop's web API as the Manager uses it, answered from the sample records, on
// the tests' HTTPS server core (tests/fakeshop). It signs in by device code (approved when the
// sign-in page is opened, or after a few seconds when so set), serves the library's archives to a
// signed-in caller with the SHA-256 computed from the files themselves, and takes usage reports.
//
//   FakeShop server(ServerOptions{...});
//   SampleShop shop(server, ShopSettings{data_dir, ...}, now);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fake_shop.h"

namespace sample {

struct ShopSettings {
  // Holds `downloads/`, made by make_data.py, and `media/`, made by make_media.py.
  std::filesystem::path data_dir;
  // A sign-in still waiting this many seconds after it started is approved at its next poll, as
  // if its page had been opened; 0 waits for the page.
  int approve_after = 0;
  // The rate of the paced archive, in bytes a second; 0 sends it at full speed.
  std::uint64_t download_rate = 4 * 1024 * 1024;
  // Serves the routes under /__sample/ that tests use (the reports received, the download rate, a
  // failing catalogue).
  bool test_hooks = false;
  // Given one line per request answered; none logs nothing.
  std::function<void(const std::string&)> log;
};

class SampleShop {
 public:
  // Installs every route on `server`. Throws std::runtime_error when an archive, a picture or a
  // clip is missing.
  SampleShop(manager::testing::FakeShop& server, ShopSettings settings, std::int64_t now);
  SampleShop(const SampleShop&) = delete;
  SampleShop& operator=(const SampleShop&) = delete;

  const Catalogue& catalogue() const { return catalogue_; }
  // The SHA-256 text and size of each archive by file name, as computed from the file.
  const std::map<std::string, FileFacts>& true_facts() const { return true_facts_; }

 private:
  using Seen = manager::testing::SeenRequest;
  using Behaviour = manager::testing::Behaviour;

  struct SignIn {
    std::string user_code;
    std::int64_t started;  // steady seconds
    enum class State { Waiting, Approved, Denied } state = State::Waiting;
  };

  void route(const std::string& method, const std::string& path, Behaviour (SampleShop::*handler)(const Seen&),
             bool prefix = false);
  bool signed_in(const Seen& request) const;

  Behaviour catalog(const Seen& request);
  Behaviour product(const Seen& request);
  Behaviour search(const Seen& request);
  Behaviour auth_start(const Seen& request);
  Behaviour auth_token(const Seen& request);
  Behaviour account(const Seen& request);
  Behaviour library(const Seen& request);
  Behaviour report(const Seen& request);
  Behaviour download(const Seen& request);
  Behaviour avatar(const Seen& request);
  Behaviour media(const Seen& request);
  Behaviour activate(const Seen& request);
  Behaviour page(const Seen& request);
  Behaviour hook_reports(const Seen& request);
  Behaviour hook_download_rate(const Seen& request);
  Behaviour hook_catalog_status(const Seen& request);

  manager::testing::FakeShop& server_;
  ShopSettings settings_;
  std::string base_url_;
  std::map<std::string, FileFacts> true_facts_;
  Catalogue catalogue_;
  // The pictures and clips the catalogue names: the only files served under /media/.
  std::set<std::string> media_;
  std::shared_ptr<std::atomic<std::uint64_t>> rate_;
  // A status the catalogue answers with instead of the catalogue; 200 answers it.
  std::atomic<int> catalog_status_{200};

  mutable std::mutex mutex_;
  std::map<std::string, SignIn> sign_ins_;  // by device code
  std::set<std::string> tokens_;
  std::vector<Json> reports_;
};

}  // namespace sample
