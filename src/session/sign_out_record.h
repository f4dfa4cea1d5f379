// The record that a sign-out is under way: written in the Manager's folder before the session is
// cleared and deleted once the keychain item it ends is really gone, so that no later start uses
// a sign-in the user ended, whatever the keychain answered and whenever the process ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::session {

// Names the sign-ins a sign-out ends, each by sign_in_id of its token: the token itself never
// leaves the keychain, and an item that holds any other sign-in (one made after the sign-out) is
// never removed for this record.
struct SignOutRecord {
  std::vector<std::string> ends;
  // Stood for a file that could not be read or held no record: it names nothing, and so ends
  // whatever sign-in the item holds; start-up honours it once and then sets it aside.
  bool unreadable = false;
  bool operator==(const SignOutRecord&) const = default;
};

// A fixed-length name of the sign-in that holds `token` (its SHA-256, hex).
std::string sign_in_id(const std::string& token);

// Whether the record names the sign-in that holds `token`.
bool record_ends(const SignOutRecord& record, const std::string& token);

// `DarodeVev/Manager/sign-out.json`.
std::filesystem::path sign_out_record_path();

// The record, or none when there is none. A record that cannot be read or is not a record is still
// a sign-out under way: it answers an `unreadable` record that names nothing, which ends whatever
// sign-in the item holds.
std::optional<SignOutRecord> read_sign_out_record();

// Replaced atomically; the failure is the system's text.
Status write_sign_out_record(const SignOutRecord& record);

// Gone, or the system's text. A record already gone is no failure.
Status delete_sign_out_record();

// `DarodeVev/Manager/sign-out.json.unreadable`: where a record that could not be read is kept for a
// person to look at.
std::filesystem::path unreadable_sign_out_record_path();

// Moves whatever stands at the record's name (a file or a folder) to the unreadable name, replacing
// a file kept there before; the failure is the system's text.
Status set_aside_sign_out_record();

}  // namespace manager::session

template <>
struct manager::json::Record<manager::session::SignOutRecord> {
  using R = manager::session::SignOutRecord;
  static constexpr auto fields = std::tuple{field("ends", &R::ends)};
};
