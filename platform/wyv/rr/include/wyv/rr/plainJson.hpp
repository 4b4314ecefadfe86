// Quick forms of the JSON reading and quoting that the envelope does on every call, for the plain
// texts this library writes itself.
//
// ParsePlainJson reads objects, arrays, strings of printable ASCII without escapes, integers of up
// to 18 digits (19 when not negative), true, false and null, nested at most 32 levels, with JSON's
// white space between.
// On anything else (escapes, other bytes, fractions, exponents, a byte-order mark, any error) it
// gives up with nullopt and the caller parses with nlohmann::json: wherever it gives a value, that
// value equals nlohmann::json::parse of the same text, number kinds included (unsigned for
// non-negative integers, signed for negative ones; the last of repeated keys holds).
//
// ParsePlainMembers reads a plain object the same way into its members in text order, without
// building the object (a repeated key appears twice; the last is the one the object would hold).
//
// AppendPlainQuoted appends the JSON text of a string of printable ASCII (quoted, '"' and '\'
// escaped), the same text nlohmann::json's dump writes for it, and returns false, appending
// nothing, for any other string.
//
// Threads: no shared state. Hot path: no allocation beyond the value's own.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::wyv::rr::envelope {

std::optional<nlohmann::json> ParsePlainJson(std::string_view text);
using PlainMembers = std::vector<std::pair<std::string, nlohmann::json>>;
std::optional<PlainMembers> ParsePlainMembers(std::string_view text);
bool AppendPlainQuoted(std::string& out, std::string_view text);

}  // namespace juv::wyv::rr::envelope
