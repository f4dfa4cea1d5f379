// What the self-update tests share: a scratch folder, the real minisign and openssl tools, tar.gz
// packages made by the real tar, and an HTTPS server on loopback whose answers each test sets.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sodium.h>

extern char** environ;

namespace manager::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "manager-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }
  fs::path operator/(const fs::path& name) const { return root_ / name; }

 private:
  fs::path root_;
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a program to its end with stdin and stdout on /dev/null; throws when it fails.
inline void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

inline std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// A minisign key pair made by the minisign tool, without a password.
struct SigningKey {
  fs::path secret;
  fs::path public_file;
  // As the feed configuration takes it: base64 of the two-line public-key file.
  std::string pubkey;

  static SigningKey make(const fs::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".key"), folder / (name + ".pub"), {}};
    run({"minisign", "-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret.string()});
    key.pubkey = to_base64(read_bytes(key.public_file));
    return key;
  }

  // The signature file's text for `file`, prehashed unless `legacy`.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S",         "-s", secret.string(), "-m", file.string(),
                                     "-x",       sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read_bytes(sig);
  }
};

// A self-signed certificate for 127.0.0.1, made by openssl; it is also the CA the clients trust.
struct Certificate {
  fs::path cert;
  fs::path key;

  static Certificate make(const fs::path& folder) {
    Certificate c{folder / "cert.pem", folder / "key.pem"};
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    return c;
  }
};

// A tar.gz package holding `folder` as its one top-level folder, made by tar.
inline std::string make_package(const fs::path& folder, const fs::path& out) {
  run({"tar", "-czf", out.string(), "-C", folder.parent_path().string(), folder.filename().string()});
  return read_bytes(out);
}

// An HTTPS server on 127.0.0.1 with a port of its own. Every path answers what the test set for
// it; unknown paths answer 404. A "held" path answers nothing until the test releases it (or the
// server ends).
class HttpsServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/octet-stream";
    // Sent in this many pieces, each after `gap`, with a Content-Length only when `sized`.
    std::size_t pieces = 0;
    bool sized = false;
    std::chrono::milliseconds gap{0};
    bool held = false;
    // When not 0: this many bytes made as they are sent, in place of `body` and its pieces (a
    // length stated only when `sized`), so that a test can be answered more than it could hold.
    std::uint64_t filler = 0;
  };
  static Reply held_reply() {
    Reply r;
    r.held = true;
    return r;
  }

  explicit HttpsServer(const Certificate& cert) : server_(cert.cert.c_str(), cert.key.c_str()) {
    server_.Get(".*",
                [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the accept loop runs is lost, and the loop would never end; the
    // server says nothing when it is up, so this asks.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpsServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  // Lets every held request go on (with a 503).
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // How many requests arrived for the path (held ones as soon as they arrive).
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // Waits until a request for the path has arrived.
  void wait_for_hit(const std::string& path) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hits_[path] > 0; });
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    Reply reply;
    {
      std::unique_lock lock(mutex_);
      ++hits_[request.path];
      changed_.notify_all();
      const auto it = replies_.find(request.path);
      if (it == replies_.end()) {
        response.status = 404;
        return;
      }
      reply = it->second;
      if (reply.held) {
        changed_.wait(lock, [&] { return released_; });
        response.status = 503;
        return;
      }
    }
    response.status = reply.status;
    if (reply.filler > 0) {
      serve_filler(reply, response);
      return;
    }
    if (reply.pieces == 0) {
      response.set_content(reply.body, reply.type.c_str());
      return;
    }
    const std::size_t piece = (reply.body.size() + reply.pieces - 1) / reply.pieces;
    if (reply.sized) {
      response.set_content_provider(reply.body.size(), reply.type.c_str(),
                                    [reply, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(reply.gap);
                                      sink.write(reply.body.data() + offset,
                                                 std::min(piece, reply.body.size() - offset));
                                      return true;
                                    });
      return;
    }
    auto sent = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider(reply.type.c_str(),
                                          [reply, piece, sent](std::size_t, httplib::DataSink& sink) {
                                            if (*sent >= reply.body.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            std::this_thread::sleep_for(reply.gap);
                                            const std::size_t n = std::min(piece, reply.body.size() - *sent);
                                            sink.write(reply.body.data() + *sent, n);
                                            *sent += n;
                                            return true;
                                          });
  }

  static void serve_filler(const Reply& reply, httplib::Response& response) {
    static const std::string block(64 * 1024, 'z');
    const std::uint64_t total = reply.filler;
    if (reply.sized) {
      response.set_content_provider(
          total, reply.type.c_str(), [total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return sink.write(block.data(), std::min<std::uint64_t>(block.size(), total - offset));
          });
      return;
    }
    auto sent = std::make_shared<std::uint64_t>(0);
    response.set_chunked_content_provider(reply.type.c_str(), [total, sent](std::size_t, httplib::DataSink& sink) {
      if (*sent >= total) {
        sink.done();
        return true;
      }
      const auto n = std::min<std::uint64_t>(block.size(), total - *sent);
      *sent += n;
      return sink.write(block.data(), n);
    });
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  bool released_ = false;
};

}  // namespace manager::testing
