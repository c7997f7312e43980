// JSON encoding with the rules every program of the system shares:
// members in declared order, <, > and & written as \u003c, \u003e and \u0026,
// a per-file indent, and integers kept apart from fractional numbers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;

// Encodes v. With an empty indent the output is compact ({"a":1,"b":[2]});
// otherwise each level is indented by `indent` and members are written as
// "key": value, one a line. No line feed follows the closing bracket.
std::string Dump(const Value& v, std::string_view indent = "");

// Appends the JSON string literal of s (quotes included) to out. Invalid UTF-8
// is replaced by U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace json
