/*
 * Helpers for the unpacker's tests: they write and read single files and whole trees, run outside
 * tools through the shell, patch fields of a zip held in memory, and make data of known shape from
 * a seed. run_tool quotes every argument as one shell word, gathers the tool's output in a log
 * inside `cwd`, shows that log only when the tool fails, and removes it afterwards. The zip
 * helpers find records by their signatures and read fields at fixed little-endian offsets.
 */
#include "support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace unpack_test {

void write_file(const fs::path& path, std::string_view bytes) {
  // Parent folders are made first, so any depth of path can be written.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failed open and a short write both throw.
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void make_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    // A folder name's bytes are ignored.
    if (name.ends_with('/')) {
      fs::create_directories(root / name);
    } else {
      write_file(root / name, bytes);
    }
  }
}

std::map<std::string, std::string> list_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // This iterator does not enter links to folders by default, so a linked folder appears once, as
  // a link.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would resolve links and name a link by what it points to.
    const std::string rel = it->path().lexically_relative(root).string();
    // Checked before is_directory, which follows links and would report a link to a folder as a
    // folder.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

namespace {

// Appends `arg` to a shell command as one single-quoted word.
void append_quoted(std::string& command, std::string_view arg) {
  command += " '";
  for (const char c : arg) {
    // Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') {
      command += "'\\''";
    } else {
      command += c;
    }
  }
  command += '\'';
}

}  // namespace

int run_tool(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& stdin_file) {
  const fs::path log = cwd / ".tool-output";
  std::string command = "cd";
  append_quoted(command, cwd.string());
  command += " &&";
  for (const std::string& arg : args) append_quoted(command, arg);
  command += " <";
  // Without a file, input comes from /dev/null, so a tool that reads input sees its end at once.
  append_quoted(command, stdin_file.empty() ? std::string("/dev/null") : stdin_file.string());
  command += " >";
  append_quoted(command, log.string());
  command += " 2>&1";
  const int status = std::system(command.c_str());
  // A tool ended by a signal has no exit code and counts as -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) ADD_FAILURE() << args.front() << " failed (" << code << "):\n" << read_file(log);
  fs::remove(log);
  return code;
}

bool make_python_zip(std::string_view name, const fs::path& out) {
  return run_tool(out.parent_path(), {UNPACK_PYTHON, UNPACK_MAKE_ZIPS, std::string(name), out.string()}) == 0;
}

std::string with_comment_length(std::string zip, std::uint16_t length) {
  // rfind takes the last end record, the one that ends the archive when two are joined; the
  // record's fixed part is 22 bytes, and its comment length sits at 20 and 21.
  const std::size_t record = zip.rfind("PK\x05\x06");
  if (record == std::string::npos || zip.size() - record < 22) throw std::runtime_error("no end record");
  zip[record + 20] = static_cast<char>(length & 0xff);
  zip[record + 21] = static_cast<char>(length >> 8);
  return zip;
}

namespace {

std::uint32_t le(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Reads `width` bytes, least significant first; four at most fit the result.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

void patch_entry_field(std::string& zip, std::string_view name, std::size_t central_field, std::uint32_t value) {
  // A local header's CRC-32 and sizes lie 2 bytes before the central record's.
  constexpr std::size_t kLocalShift = 2;
  // Each central record gives its name length at 28, its name at 46 and its local header's offset
  // at 42.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    if (zip.compare(at + 46, le(zip, at + 28, 2), name) != 0) continue;
    put32(zip, at + central_field, value);
    const std::size_t local = le(zip, at + 42, 4);
    if (zip.compare(local, 4, "PK\x03\x04") != 0) throw std::runtime_error("no local header for " + std::string(name));
    // Bit 3 of the local flags means the sizes follow the data, so the local copy is left alone;
    // otherwise field 20 lands at local offset 18.
    if ((le(zip, local + 6, 2) & 0x8) == 0) put32(zip, local + central_field - kLocalShift, value);
    return;
  }
  throw std::runtime_error("no central record for " + std::string(name));
}

std::string text_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  // The same seed gives the same 3000 words of 2 to 10 letters and the same text.
  for (int i = 0; i < 3000; ++i) {
    std::string word;
    const auto length = 2 + rng() % 9;
    for (unsigned k = 0; k < length; ++k) word += static_cast<char>('a' + rng() % 26);
    words.push_back(word);
  }
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % words.size()];
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  // Cuts the last word short so the size is exact.
  out.resize(size);
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

unsigned current_umask() {
  // umask can only be read by setting it, so it is set to 0 and then restored.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace unpack_test
