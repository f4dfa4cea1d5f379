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
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(std::span<const unsigned char>(digest.data(), length));
}

bool record_ends(const SignOutRecord& record, const std::string& token) {
  // A record that names nothing (one that could not be read) ends any sign-in.
  if (record.ends.empty()) return true;
  return std::ranges::find(record.ends, sign_in_id(token)) != record.ends.end();
}

std::filesystem::path sign_out_record_path() {
  return paths::app_dir() / "sign-out.json";
}

std::optional<SignOutRecord> read_sign_out_record() {
  auto text = files::read_file_if_present(sign_out_record_path());
  if (text && !*text) return std::nullopt;
  if (!text) return SignOutRecord{{}, true};
  auto record = json::read_text<SignOutRecord>(**text);
  if (!record) return SignOutRecord{{}, true};
  return std::move(record).value();
}

Status write_sign_out_record(const SignOutRecord& record) {
  const auto path = sign_out_record_path();
  return files::replace_file(path, files::temp_path(path, "json.tmp"), json::pretty(json::to_json(record)));
}

Status delete_sign_out_record() {
  if (std::remove(sign_out_record_path().c_str()) != 0 && errno != ENOENT) return fail(files::errno_text(errno));
  return {};
}

std::filesystem::path unreadable_sign_out_record_path() {
  return paths::app_dir() / "sign-out.json.unreadable";
}

Status set_aside_sign_out_record() {
  if (std::rename(sign_out_record_path().c_str(), unreadable_sign_out_record_path().c_str()) != 0) {
    return fail(files::errno_text(errno));
  }
  return {};
}

}  // namespace manager::session
