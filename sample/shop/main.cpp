// The sample shop as a program: serves the sample records on the loopback address until it is
// stopped (Ctrl-C or SIGTERM).
//
//   sample-shop [--port N] [--data DIR] [--cert FILE] [--key FILE] [--approve-after SECONDS]
//               [--download-rate BYTES] [--test-hooks] [--quiet]
//
// --port N: 0 picks a free port. The defaults (the port the sample build of the Manager looks
// for, the build's sample data and certificate) need no flags at all.
// --approve-after SECONDS: a waiting sign-in is approved at its first poll this long after it
// started, even if its page was never opened; 0 waits for the page. Default 8.
// --download-rate BYTES: the large archive comes at this many bytes a second (0: full speed), so
// that its progress can be watched. Default 4 MiB.
// --test-hooks: serves /__sample/reports, /__sample/download-rate and /__sample/catalog-status for
// tests.
// Once it listens it prints "sample shop: https://127.0.0.1:PORT" on its own line; each request
// is logged on standard error unless --quiet.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "sample_shop.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "sample-shop: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: sample-shop [--port N] [--data DIR] [--cert FILE] [--key FILE] [--approve-after SECONDS] "
               "[--download-rate BYTES] [--test-hooks] [--quiet]\n");
  std::exit(2);
}

unsigned long long number(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  try {
    const unsigned long long value = std::stoull(text, &used);
    if (used == text.size() && text.front() != '-') return value;
  } catch (const std::exception&) {
  }
  usage(flag + " takes a whole number");
}

}  // namespace

int main(int argc, char** argv) {
  manager::testing::ServerOptions server;
  server.cert_file = SAMPLE_CERT_DIR "/sample-shop-cert.pem";
  server.key_file = SAMPLE_CERT_DIR "/sample-shop-key.pem";
  server.port = SAMPLE_DEFAULT_PORT;
  server.resetting_listener = false;
  // A connection carries as many requests as a real shop's server lets it (nginx: 1000), so that a
  // client's reuse of its connections shows here as it would there; the idle limit stays short,
  // since each kept connection holds one of the server's threads.
  server.keep_alive_requests = 1000;
  sample::ShopSettings settings;
  settings.data_dir = SAMPLE_DATA_DIR;
  settings.approve_after = 8;
  bool quiet = false;

  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--port") {
      const auto port = number(flag, value());
      if (port > 65535) usage("--port takes 0 to 65535");
      server.port = static_cast<int>(port);
    } else if (flag == "--data") {
      settings.data_dir = value();
    } else if (flag == "--cert") {
      server.cert_file = value();
    } else if (flag == "--key") {
      server.key_file = value();
    } else if (flag == "--approve-after") {
      settings.approve_after = static_cast<int>(std::min<unsigned long long>(number(flag, value()), 86'400));
    } else if (flag == "--download-rate") {
      settings.download_rate = number(flag, value());
    } else if (flag == "--test-hooks") {
      settings.test_hooks = true;
    } else if (flag == "--quiet") {
      quiet = true;
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (!quiet) {
    settings.log = [](const std::string& line) { std::fprintf(stderr, "sample shop: %s\n", line.c_str()); };
  }

  // The server's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    manager::testing::FakeShop shop(server);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sample::SampleShop routes(shop, settings, now);
    std::printf("sample shop: %s\n", shop.base_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "sample shop: stopped\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sample-shop: %s\n", error.what());
    return 1;
  }
  return 0;
}
