// The record that a sign-out is under way: written in the Manager's folder before the session is
// cleared and deleted once the keychain item it ends is really gone, so that no later start uses
// a sign-in the user ended, whatever the keychain answered and whenever the process ended.
#pragma once

#include <cstdint>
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
  // A sign-out that knew no sign-in by name (none was held: the keychain could not be read when the
  // Manager started) ends whatever sign-in the item holds that was approved at or before this
  // moment (Unix seconds, as the session's `since`), and no later one.
  std::optional<std::uint64_t> saved_until;
  // Stood for a file that could not be read or held no record: it names nothing, and so ends
  // whatever sign-in the item holds; start-up honours it once and then sets it aside.
  bool unreadable = false;
  bool operator==(const SignOutRecord&) const = default;
};

// A fixed-length name of the sign-in that holds `token` (its SHA-256, hex).
std::string sign_in_id(const std::string& token);

// Whether the record ends the sign-in that holds `token` and was approved at `since`.
bool record_ends(const SignOutRecord& record, const std::string& token, std::uint64_t since);

// Whether the record ends any sign-in at all: one that names none and has no moment ends nothing.
bool ends_something(const SignOutRecord& record);

// `DarodeVev/Manager/sign-out.json`.
std::filesystem::path sign_out_record_path();

// The record, or none when there is none. A record that cannot be read, is not a record or ends
// nothing is still a sign-out under way: it answers an `unreadable` record, which ends whatever
// sign-in the item holds.
std::optional<SignOutRecord> read_sign_out_record();

// Replaced atomically, and flushed with its folder before it answers: a sign-out told held is on the
// disk. The failure is the system's text.
Status write_sign_out_record(const SignOutRecord& record);

// Gone, with its folder flushed, or the system's text. A record already gone is no failure.
Status delete_sign_out_record();

// `DarodeVev/Manager/sign-out.json.unreadable`: where a record that could not be read is kept for a
// person to look at.
std::filesystem::path unreadable_sign_out_record_path();

// Moves whatever stands at the record's name (a file or a folder) to the unreadable name, replacing
// a file kept there before, and flushes the folder; the failure is the system's text.
Status set_aside_sign_out_record();

// Moves what set_aside_sign_out_record moved back to the record's name, when what was to replace it
// could not be written; the failure is the system's text.
Status restore_set_aside_sign_out_record();

}  // namespace manager::session

template <>
struct manager::json::Record<manager::session::SignOutRecord> {
  using R = manager::session::SignOutRecord;
  static constexpr auto fields = std::tuple{
      field("ends", &R::ends),
      field("saved_until", &R::saved_until, Rule::OptionalDefaultNone, Write::OmitWhenNone),
  };
};
