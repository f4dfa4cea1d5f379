// Helpers for the unpacker's tests: temporary folders, files, trees, and the real archive tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../support/temp_home.h"

namespace unpack_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
using TempDir = manager::testing::TempDir;

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// Creates the files (and their folders) of `files` below `root`; a name ending in "/" is a folder.
void make_tree(const fs::path& root, const std::map<std::string, std::string>& files);

// Everything below `root`, by path relative to it: a file's bytes, "<dir>" for a folder, and
// "-> target" for a link. Links are not followed.
std::map<std::string, std::string> list_tree(const fs::path& root);

// Runs a program (found on PATH) with `args` in the folder `cwd`, its output discarded unless it
// fails; answers its exit status. `stdin_file` (when not empty) becomes its standard input.
int run_tool(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& stdin_file = {});

// Writes the named case of make_zips.py to `out`; answers whether it worked.
bool make_python_zip(std::string_view name, const fs::path& out);

// `zip`, a whole archive, with the comment length of its last end of central directory record set
// to `length`; the bytes after the record stay as they are.
std::string with_comment_length(std::string zip, std::uint16_t length);

// Overwrites a 32-bit field of the entry `name` in the archive `zip`: in its central directory record
// at `central_field` (16 CRC-32, 20 compressed size, 24 size) and, where the local header gives the
// CRC-32 and sizes itself (no data descriptor), the same field there, so that the two records still
// agree and the archive declares the new value throughout.
void patch_entry_field(std::string& zip, std::string_view name, std::size_t central_field, std::uint32_t value);

// Bytes that compress well, bytes that do not, and bytes whose repeats lie far apart.
std::string text_bytes(std::size_t size, unsigned seed);
std::string random_bytes(std::size_t size, unsigned seed);

// The process's file-creation mask.
unsigned current_umask();

}  // namespace unpack_test
