/*
 * Keeps the sign-out record file in the Manager's folder: reading it, judging which sign-ins it
 * ends, replacing it atomically, deleting it, and moving an unreadable one aside and back.
 * sign_in_id turns a token into the SHA-256 hex name that record_ends looks for in `ends`.
 * read_sign_out_record answers no record only when no file is found; a failed read, a failed parse
 * or a record that ends nothing becomes an `unreadable` record, which ends every sign-in. Removal,
 * set-aside and restore each flush the folder after changing it.
 */
#include "session/sign_out_record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "lib/files.h"
#include "lib/util.h"
#include "paths/paths.h"

namespace manager::session {

std::string sign_in_id(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 writes 32 bytes and sets length to 32, so the id is 64 lowercase hex characters
  // whatever the token's length.
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(std::span<const unsigned char>(digest.data(), length));
}

bool record_ends(const SignOutRecord& record, const std::string& token, std::uint64_t since) {
  // A record that could not be read ends any sign-in.
  if (record.unreadable) return true;
  // The moment is inclusive: with saved_until 1000, a sign-in since 1000 is ended and one since
  // 1001 is not.
  if (record.saved_until && since <= *record.saved_until) return true;
  return std::ranges::find(record.ends, sign_in_id(token)) != record.ends.end();
}

bool ends_something(const SignOutRecord& record) {
  return record.unreadable || record.saved_until || !record.ends.empty();
}

std::filesystem::path sign_out_record_path() {
  return paths::app_dir() / "sign-out.json";
}

std::optional<SignOutRecord> read_sign_out_record() {
  auto text = files::read_file_if_present(sign_out_record_path());
  // A read that worked but found no file means no sign-out is under way; a read that failed falls
  // to the unreadable record below.
  if (text && !*text) return std::nullopt;
  if (!text) return SignOutRecord{{}, std::nullopt, true};
  auto record = json::read_text<SignOutRecord>(**text);
  // The Manager never writes a record that ends nothing: one that does is no record of its own.
  if (!record || !ends_something(*record)) return SignOutRecord{{}, std::nullopt, true};
  return std::move(record).value();
}

Status write_sign_out_record(const SignOutRecord& record) {
  const auto path = sign_out_record_path();
  return files::replace_file(path, files::temp_path(path, "json.tmp"), json::pretty(json::to_json(record)));
}

Status delete_sign_out_record() {
  const auto path = sign_out_record_path();
  if (std::remove(path.c_str()) != 0) {
    // A file already gone counts as removed, and nothing is flushed since the folder did not
    // change.
    if (errno == ENOENT) return {};
    return fail(files::errno_text(errno));
  }
  files::record_step("remove", path);
  return files::flush_folder(path.parent_path());
}

std::filesystem::path unreadable_sign_out_record_path() {
  return paths::app_dir() / "sign-out.json.unreadable";
}

Status set_aside_sign_out_record() {
  if (auto moved = files::rename_path(sign_out_record_path(), unreadable_sign_out_record_path()); !moved) return moved;
  return files::flush_folder(paths::app_dir());
}

Status restore_set_aside_sign_out_record() {
  if (auto moved = files::rename_path(unreadable_sign_out_record_path(), sign_out_record_path()); !moved) return moved;
  return files::flush_folder(paths::app_dir());
}

}  // namespace manager::session
