// minisign signatures, verified with libsodium.
//
// A public-key file is an untrusted comment line and the base64 of "Ed" + key id (8) + Ed25519
// key (32). A signature file is an untrusted comment line, the base64 of the algorithm (2) + key
// id (8) + signature (64), a "trusted comment: " line, and the base64 of the global signature
// (64) over the signature and the trusted comment's text. With the algorithm "ED" the signature
// covers the BLAKE2b-512 digest of the file, with the legacy "Ed" the file itself.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/util.h"
#include "platform/linux/updater_parts.h"

namespace manager::platform::updater {
namespace {

// The key id is eight bytes in both the public key and the signature, and verify_minisign compares
// the two before any cryptography runs.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// "Ed" is both the public key's tag and the tag of signatures over the raw file; "ED" marks
// signatures over the file's BLAKE2b-512 digest.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kHashedAlgorithm = "ED";

using Bytes = std::vector<unsigned char>;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  std::string algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// sodium_init runs once per process through call_once, and each later call reports that first
// outcome. Only a negative result counts as failure, so a library that was already started
// elsewhere (a positive result) passes.
Status ready() {
  static std::once_flag once;
  static int outcome = 0;
  std::call_once(once, [] { outcome = sodium_init(); });
  if (outcome < 0) return fail("the minisign check could not start its cryptography library");
  return {};
}

// Line ends and blanks around a key or signature line.
constexpr std::string_view kLineSpace = " \t\r\n";

// Standard base64 of the whole text (surrounding blanks aside), or none.
std::optional<Bytes> from_base64(std::string_view text) {
  text = manager::trim(text, kLineSpace);
  // Room for the decoded bytes: every four base64 characters give at most three bytes, plus three
  // for a short tail. For example, 56 characters get 45 bytes.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding stops at the first character that is not base64, so requiring `end` at the text's end
  // refuses trailing junk or an inner line break instead of keeping a silently cut prefix.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's non-empty lines, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Blank lines are dropped, so a trailing newline or a blank line does not change the counts
  // checked below. For example, "a\r\n\nb\n" gives ["a", "b"].
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The view borrows the vector's storage and is valid only while that vector lives.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// As minisign shows a key id: the little-endian number in upper-case hexadecimal.
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  std::string text;
  // Bytes are written from last to first, so the id {01,02,…,08} shows as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

// The setting is base64 of the whole key file. Once decoded, its second line is decoded again and
// must be exactly 42 bytes: the two-byte tag, the 8-byte id and the 32-byte key.
Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
  const auto file = from_base64(pubkey_base64);
  if (!file) return fail("the minisign public key is not base64 text");
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the minisign public key is not a two-line key file");
  }
  const auto raw = from_base64(lines[1]);
  PublicKey key;
  if (!raw || raw->size() != 2 + key.key_id.size() + key.key.size() || as_text(*raw).substr(0, 2) != kLegacyAlgorithm) {
    return fail("the minisign public key is not an Ed25519 key");
  }
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 2 + key.key_id.size(), key.key.size(), key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view signature_base64) {
  const auto file = from_base64(signature_base64);
  if (!file) return fail("the update's minisign signature is not base64 text");
  const auto lines = lines_of(as_text(*file));
  // Exactly four non-blank lines are required: the untrusted comment, the signature line, the
  // trusted comment and the global signature line.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the update's minisign signature is not a signature file");
  }
  Signature sig;
  const auto raw = from_base64(lines[1]);
  // 74 bytes: two for the algorithm, eight for the key id and 64 for the signature. The algorithm
  // is not checked here; verify_minisign checks it.
  if (!raw || raw->size() != 2 + sig.key_id.size() + sig.signature.size()) {
    return fail("the update's minisign signature line is not readable");
  }
  sig.algorithm = std::string(as_text(*raw).substr(0, 2));
  std::copy_n(raw->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + sig.key_id.size(), sig.signature.size(), sig.signature.begin());
  // The comment keeps everything after the prefix, trailing blanks included, but not a '\r' that
  // lines_of removed.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != sig.global_signature.size()) {
    return fail("the update's minisign global signature is not readable");
  }
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

bool verifies(const std::array<unsigned char, crypto_sign_BYTES>& signature, const unsigned char* message,
              std::size_t length, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

}  // namespace

// Steps run in a fixed order: start libsodium, read the key, read the signature, match the key
// ids, check the content signature, then the global one. The trusted comment is returned only when
// both signatures verify, so check_signed_release can rely on it.
Result<std::string> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                    std::string_view message) {
  if (auto started = ready(); !started) return started.failure();
  auto key = read_public_key(pubkey_base64);
  if (!key) return key.failure();
  auto sig = read_signature(signature_base64);
  if (!sig) return sig.failure();
  if (sig->key_id != key->key_id) {
    return fail(fmt::format("the signature was made with the key {}, not with the update key {}",
                            key_id_text(sig->key_id), key_id_text(key->key_id)));
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  bool good = false;
  // The algorithm tag chooses what was signed. Any tag other than the two known ones is refused
  // before verification.
  if (sig->algorithm == kHashedAlgorithm) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed 64-byte BLAKE2b digest of the whole message.
    crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0);
    good = verifies(sig->signature, digest.data(), digest.size(), *key);
  } else if (sig->algorithm == kLegacyAlgorithm) {
    good = verifies(sig->signature, bytes, message.size(), *key);
  } else {
    return fail("the update's minisign signature uses an unknown algorithm");
  }
  if (!good) return fail("the signature of the update package does not match its contents");

  // The global signature covers the 64 content-signature bytes followed by the comment text, so
  // neither can be swapped without failing here.
  std::string global(sig->signature.begin(), sig->signature.end());
  global += sig->trusted_comment;
  if (!verifies(sig->global_signature, reinterpret_cast<const unsigned char*>(global.data()), global.size(), *key)) {
    return fail("the signature of the update's trusted comment does not verify");
  }
  return std::move(sig->trusted_comment);
}

// The comment must equal "product version" exactly. For example, product "app" and offered "1.4.0"
// need "app 1.4.0"; "app 1.4.0 " or "app 1.3.9" is refused.
Status check_signed_release(std::string_view trusted_comment, std::string_view product, std::string_view offered,
                            std::string_view running) {
  // The comment is shown in the refusal and the log; a few words say what it is.
  constexpr std::size_t kShownChars = 80;
  const std::string expected = fmt::format("{} {}", product, offered);
  if (trusted_comment != expected) {
    const std::string shown = manager::first_chars(trusted_comment, kShownChars);
    // The ellipsis is added only when the shown text is shorter than the full comment.
    return fail(fmt::format("the update's signature is for \"{}{}\", not for the offered \"{}\"", shown,
                            shown.size() < trusted_comment.size() ? "…" : "", expected));
  }
  auto signed_version = parse_semver(offered);
  auto running_version = parse_semver(running);
  // A version that does not parse on either side refuses. Equal versions refuse too, since only a
  // result above zero passes.
  if (!signed_version || !running_version || compare(*signed_version, *running_version) <= 0) {
    return fail(
        fmt::format("the update's signature is for {}, which is not newer than the running {}", offered, running));
  }
  return {};
}

}  // namespace manager::platform::updater
