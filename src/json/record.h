// One reader and one writer for every JSON record of the Manager: the shop's answers, the state
// files, the keychain's session and the answers to the page.
//
// A record type opts in by specialising `manager::json::Record<T>` with a tuple of its fields in
// declared order:
//
//   template <> struct json::Record<Session> {
//     static constexpr auto fields = std::tuple{
//         json::field("token", &Session::token),
//         json::field("avatar", &Session::avatar, json::Rule::Optional)};
//   };
//
// Reading: unknown keys are skipped; a key given twice anywhere refuses the whole text; a required
// field must be present and of its type; an optional field may be missing or null; a field with a
// default takes the member's initial value when missing and refuses null; every record is also
// accepted as an array of its values in declared order (trailing defaulted fields may be left
// off). Integers must be JSON integers in range (1.5 and 1e3 are refused, so is -1 for unsigned).
// One bad value anywhere fails the whole record: nothing is skipped or repaired.
//
// Writing: every field in declared order, absent optionals as null (unless the field says to leave
// the key out), floats in the shortest form that reads back the same with ".0" on whole values.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/result.h"

namespace manager::json {

using Json = nlohmann::ordered_json;

enum class Rule {
  Required,             // must be present, never null
  Optional,             // missing or null is none; in the array form it must still be given
  Default,              // missing takes the member's initial value; null is refused
  OptionalDefaultNone,  // like Optional, and may also be left off the end of the array form
};

enum class Write {
  Always,        // absent optionals are written as null
  OmitWhenNone,  // absent optionals leave the key out
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
  Write write;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::Required,
                            Write write = Write::Always) {
  return Field<R, M>{key, member, rule, write};
}

template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};

// ---- text ------------------------------------------------------------------------------------

// How deeply arrays and objects may nest in any text the Manager reads (an array or object is one
// level, each one inside it one more), far above any real record. Copying, writing and destroying a
// value recurse once per level, so a deeper one is never built: the reader refuses it as it reads.
inline constexpr std::size_t kDepthLimit = 128;

// Parses one JSON value: whitespace may surround it, anything else after it (a NUL byte included)
// fails, a key given twice in any object fails, and so does nesting past kDepthLimit levels (the
// text is left unread from there); a leading UTF-8 byte-order mark is skipped. The failure text is
// the parser's reason.
Result<Json> parse(std::string_view text);

// Parses like `parse`, except that nesting past kDepthLimit inside the root object's member
// `member` does not fail the text: the deep value's text is skipped, so that member holds what was
// read down to the limit (and so is still measured as deeper than the limit). For a call, whose
// arguments the command layer measures by its own smaller limit and refuses naming their key.
Result<Json> parse_keeping_deep(std::string_view text, std::string_view member);

// Whether arrays and objects nest in `value` deeper than `levels` (an array or object is one level,
// each one inside it one more; numbers, texts, booleans and null add none). Walked with a stack of
// its own, so a value of any depth can be measured.
bool nested_deeper_than(const Json& value, std::size_t levels);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD (how a path
// that is not UTF-8 is shown and written).
std::string utf8_lossy(std::string_view text);

// Compact text: no blanks or line breaks.
std::string compact(const Json& value);
// Two-space indented text with no final newline.
std::string pretty(const Json& value);

// ---- reading ---------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

std::string type_name(const Json& value);
Failure wrong_type(std::string_view where, std::string_view expected, const Json& found);
Failure missing(std::string_view where);
Failure too_many(std::string_view where, std::size_t count);
std::string join(std::string_view where, std::string_view key);
std::string join(std::string_view where, std::size_t index);

}  // namespace detail

template <class T>
Status read_value(const Json& j, T& out, std::string_view where);

template <IsRecord T>
Status read_record(const Json& j, T& out, std::string_view where);

template <class T>
Status read_value(const Json& j, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return detail::wrong_type(where, "a string", j);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return detail::wrong_type(where, "a boolean", j);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > std::numeric_limits<T>::max()) return detail::wrong_type(where, "a smaller integer", j);
      out = static_cast<T>(v);
    } else if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
      const auto v = static_cast<std::uint64_t>(j.get<std::int64_t>());
      if (v > std::numeric_limits<T>::max()) return detail::wrong_type(where, "a smaller integer", j);
      out = static_cast<T>(v);
    } else {
      return detail::wrong_type(where, "an unsigned integer", j);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return detail::wrong_type(where, "a smaller integer", j);
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return detail::wrong_type(where, "a smaller integer", j);
      out = static_cast<T>(v);
    } else {
      return detail::wrong_type(where, "an integer", j);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return detail::wrong_type(where, "a number", j);
    out = j.get<T>();
  } else if constexpr (detail::is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      if (auto s = read_value(j, inner, where); !s) return s;
      out = std::move(inner);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    if (!j.is_array()) return detail::wrong_type(where, "a list", j);
    T list;
    list.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type item{};
      if (auto s = read_value(j[i], item, detail::join(where, i)); !s) return s;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (detail::is_text_map<T>::value) {
    if (!j.is_object()) return detail::wrong_type(where, "an object", j);
    T map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type item{};
      if (auto s = read_value(it.value(), item, detail::join(where, it.key())); !s) return s;
      map.insert_or_assign(it.key(), std::move(item));
    }
    out = std::move(map);
  } else if constexpr (IsRecord<T>) {
    return read_record(j, out, where);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading rule for this type");
  }
  return {};
}

template <IsRecord T>
Status read_record(const Json& j, T& out, std::string_view where) {
  T record{};
  Status status;
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  if (j.is_object()) {
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!status) return;
            const std::string at = detail::join(where, fd.key);
            const auto it = j.find(fd.key);
            if (it == j.end()) {
              if (fd.rule == Rule::Required) status = detail::missing(at);
              return;  // the member keeps its initial value (none, or the default)
            }
            status = read_value(*it, record.*(fd.member), at);
          };
          (one(f), ...);
        },
        fields);
  } else if (j.is_array()) {
    if (j.size() > count) return detail::too_many(where, count);
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const std::size_t i = index++;
            if (!status) return;
            const std::string at = detail::join(where, fd.key);
            if (i >= j.size()) {
              if (fd.rule == Rule::Required || fd.rule == Rule::Optional) status = detail::missing(at);
              return;
            }
            status = read_value(j[i], record.*(fd.member), at);
          };
          (one(f), ...);
        },
        fields);
  } else {
    return detail::wrong_type(where, "an object or an array", j);
  }
  if (!status) return status;
  out = std::move(record);
  return {};
}

// Reads a whole record from a parsed value.
template <class T>
Result<T> read(const Json& j) {
  T value{};
  if (auto s = read_value(j, value, ""); !s) return s.failure();
  return value;
}

// Reads a whole record from text (duplicates and trailing text refused).
template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return parsed.failure();
  return read<T>(*parsed);
}

// ---- writing ---------------------------------------------------------------------------------

template <class T>
Json to_json(const T& value);

template <class T>
Json to_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Json(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? to_json(*value) : Json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(to_json(item));
    return list;
  } else if constexpr (detail::is_text_map<T>::value) {
    Json map = Json::object();
    for (const auto& [k, v] : value) map[k] = to_json(v);
    return map;
  } else if constexpr (IsRecord<T>) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& member = value.*(fd.member);
            if constexpr (detail::is_optional<std::remove_cvref_t<decltype(member)>>::value) {
              if (!member && fd.write == Write::OmitWhenNone) return;
            }
            object[std::string(fd.key)] = to_json(member);
          };
          (one(f), ...);
        },
        Record<T>::fields);
    return object;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing rule for this type");
  }
}

}  // namespace manager::json
