#include "json/record.h"

#include "lib/keyed_hash.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

namespace manager::json {
namespace detail {

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string: return "string " + compact(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + compact(value) + "`";
    case Json::value_t::number_float: return "floating point `" + compact(value) + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

Failure wrong_type(std::string_view where, std::string_view expected, const Json& found) {
  std::string text = "invalid type: " + type_name(found) + ", expected " + std::string(expected);
  if (!where.empty()) text += " at `" + std::string(where) + "`";
  return fail(std::move(text));
}

Failure missing(std::string_view where) {
  return fail("missing field `" + std::string(where) + "`");
}

Failure too_many(std::string_view where, std::size_t count) {
  std::string text = "more than " + std::to_string(count) + " values in the array";
  if (!where.empty()) text += " at `" + std::string(where) + "`";
  return fail(std::move(text));
}

std::string join(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return std::string(where) + "." + std::string(key);
}

std::string join(std::string_view where, std::size_t index) {
  return std::string(where) + "[" + std::to_string(index) + "]";
}

}  // namespace detail

namespace {

// The names an object holds so far, for finding a name given twice in time independent of the
// object's width. It holds the members' positions, not copies of their names: the members live in
// the object's own storage, which moves as it grows, so each look-up goes through the object.
// An object's members as the vector they are stored in: ordered_map's own look-ups and insertion
// search every member.
using Members = Json::object_t::Container;

class KeyIndex {
 public:
  explicit KeyIndex(const Members& members) : positions_(members.size() * 2, Hash{&members}, Same{&members}) {
    for (std::size_t i = 0; i < members.size(); ++i) positions_.insert(i);
  }
  // Adds the last member's name; false when an earlier member has it.
  bool add_last(const Members& members) { return positions_.insert(members.size() - 1).second; }

 private:
  struct Hash {
    const Members* members;
    std::size_t operator()(std::size_t i) const noexcept {
      return static_cast<std::size_t>(keyed_hash((*members)[i].first));
    }
  };
  struct Same {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const noexcept { return (*members)[a].first == (*members)[b].first; }
  };
  std::unordered_set<std::size_t, Hash, Same> positions_;
};

// Builds the value from the parser's events (nlohmann's SAX interface), as its own DOM builder
// does, with rules of ours:
// - A container that would open past kDepthLimit levels is never built. Copying, writing and
//   destroying a JSON value recurse once per level, and an ordered_json object copies its members
//   whenever it grows, so a deep value must not exist even for a moment: the limit is kept here,
//   as the text is read.
// - An object is built in time linear in its width. The library's own insertion searches every
//   earlier member; here a member is appended to the object's storage, and a name given twice is
//   found by comparing with each earlier name while the object is narrow, by a KeyIndex once it is
//   wider than kNarrowObject.
// - A name given twice is noted, and from then on nothing more is built: the text is read to its
//   end only to find a failure that comes first (unreadable, too deep). So the second value never
//   meets the first, whatever their kinds.
//
// Past the depth limit the reader either stops at once (the text is unreadable), or, for a deep
// value inside the root object's member `keep_member`, skips the value's text and reads on: that
// member is then kept down to the limit and no further.
class Builder {
 public:
  explicit Builder(std::optional<std::string_view> keep_member) : keep_member_(keep_member) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json(value)); }  // not in JSON text

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    if (skipping_ > 0) return true;
    if (open_.size() == 1) top_key_ = key;
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }
  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  // Objects up to this wide are searched member by member for a name given twice; that is as
  // quick as a hash for them, and most objects are this narrow.
  static constexpr std::size_t kNarrowObject = 16;

  // A container being read: null once a name given twice has stopped the building.
  struct Open {
    Json* value = nullptr;
    std::unique_ptr<KeyIndex> keys;  // for an object wider than kNarrowObject
  };

  // Appends the pending key's member to the object `at`; null, with the name noted, when an
  // earlier member has its name.
  Json* add_member(Open& at, Json value) {
    Members& members = at.value->get_ref<Json::object_t&>();
    if (!at.keys) {
      for (const auto& member : members) {
        if (member.first != pending_key_) continue;
        duplicate_ = pending_key_;
        return nullptr;
      }
    }
    // The vector's own append: ordered_map's emplace would search every member again.
    members.emplace_back(std::move(pending_key_), std::move(value));
    if (at.keys) {
      if (!at.keys->add_last(members)) {
        duplicate_ = members.back().first;
        members.pop_back();
        return nullptr;
      }
    } else if (members.size() > kNarrowObject) {
      at.keys = std::make_unique<KeyIndex>(members);
    }
    return &members.back().second;
  }

  // Places a value where the text puts it: the root, the next element, or the pending key's member.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value == nullptr) return nullptr;
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    Json* member = add_member(parent, std::move(value));
    // A name given twice: nothing more is built, every container still open stops taking values.
    if (member == nullptr) {
      for (Open& container : open_) container.value = nullptr;
    }
    return member;
  }

  bool add(Json value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= kDepthLimit) {
      too_deep_ = true;
      // Only a value inside the allowed member is read past; anything else ends the reading here.
      if (!keep_member_ || !root_.is_object() || top_key_ != *keep_member_) return false;
      skipping_ = 1;
      return true;
    }
    // A parent never grows while a child of its is open, so the pointers on the stack stay valid.
    Json* placed = place(std::move(container));
    open_.push_back(Open{placed, nullptr});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  std::optional<std::string_view> keep_member_;
  Json root_;
  std::vector<Open> open_;  // the containers being read, outermost first
  std::string pending_key_;
  std::string top_key_;       // the root object's member being read
  std::size_t skipping_ = 0;  // levels open inside a value skipped for its depth
  bool too_deep_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> duplicate_;
};

std::string too_deep_text() {
  return "arrays and objects nested deeper than " + std::to_string(kDepthLimit) + " levels";
}

Result<Json> parse_with(std::string_view text, std::optional<std::string_view> keep_member) {
  // The parser takes a NUL byte for the end of its input and would read "{...}\0anything" as the
  // value alone. No JSON text holds a raw NUL (inside a string it must be escaped), so one
  // anywhere makes the whole text unreadable.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("a NUL byte at offset " + std::to_string(nul) + ", which no JSON text holds");
  }
  Builder builder(keep_member);
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (builder.error()) return fail(*builder.error());
  if (builder.too_deep() && !read) return fail(too_deep_text());
  if (!read) return fail("the JSON text could not be read");
  if (builder.duplicate()) return fail("duplicate field `" + *builder.duplicate() + "`");
  return std::move(builder.root());
}

}  // namespace

Result<Json> parse(std::string_view text) {
  return parse_with(text, std::nullopt);
}

Result<Json> parse_keeping_deep(std::string_view text, std::string_view member) {
  return parse_with(text, member);
}

bool nested_deeper_than(const Json& value, std::size_t levels) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > levels) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  if (c >= 0xc2 && c <= 0xdf)
    len = 2;
  else if (c >= 0xe0 && c <= 0xef)
    len = 3;
  else if (c >= 0xf0 && c <= 0xf4)
    len = 4;
  if (len == 0 || i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(text[i + 1]);
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xf0 && c1 < 0x90)) return 0;  // overlong
  if (c == 0xed && c1 >= 0xa0) return 0;                               // surrogate
  if (c == 0xf4 && c1 >= 0x90) return 0;                               // beyond U+10FFFF
  return len;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// Appends `text` as a JSON string. Quote, backslash and control characters are escaped; every
// other character is kept. Text that is not valid UTF-8 (a file name from the disk, say) is
// rendered lossily first, so the output is always valid JSON.
void write_string(std::string& out, std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string repaired;
  std::string_view text = raw;
  if (!is_utf8(raw)) {
    repaired = utf8_lossy(raw);
    text = repaired;
  }
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // A whole value keeps its float nature on the way out.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const Json& value, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: write_double(out, value.get<double>()); break;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::string compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace manager::json
