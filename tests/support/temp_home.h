// Temporary folders for tests, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace manager::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "manager-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh HOME for one test: the Manager's folders are created under it and removed afterwards.
class TempHome {
 public:
  TempHome() { ::setenv("HOME", dir_.path().c_str(), 1); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path app_dir() const { return root() / "Library" / "Application Support" / "DarodeVev" / "Manager"; }

 private:
  TempDir dir_;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes a FIFO at `path` (opening one to write waits until someone opens it to read).
inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// Runs `step` while a FIFO that nobody opens stands at `fifo`, and answers whether it returned by
// itself. A step that waits on the FIFO (to read from it or write to it) is set free after far
// longer than any step takes, by opening the FIFO from both ends and draining it until the step
// returns, so that the test fails instead of hanging.
inline bool returns_without_a_reader(const std::filesystem::path& fifo, const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (both < 0) continue;
    char buffer[4096];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (::read(both, buffer, sizeof buffer) > 0) {
    }
    ::close(both);
  }
  done.get();
  return false;
}

}  // namespace manager::testing
