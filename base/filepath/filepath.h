// Lexical path helpers (no file-system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace filepath {

// The shortest lexically equal path: repeated slashes folded, "." removed,
// ".." resolved against the element before it ("/.." is "/"); "" gives ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view p);

}  // namespace filepath
