// Compile-time checks of printf-style formats against their arguments.
//
// A format is read as fmt::sprintf reads it, and refused where fmt would not
// print the argument: a conversion fmt does not know ("%v", "%t", "%q"), one
// whose kind does not fit its argument ("%s" of an int, "%d" of a string), or
// a count of conversions that differs from the count of arguments. The
// conversions and the arguments they take:
//
//   %d %i %u %o %x %X   integers, chars and bools (a bool prints 1 or 0)
//   %c                  integers and chars
//   %e %E %f %F %g %G %a %A   floating point
//   %s                  strings (const char*, std::string, std::string_view),
//                       bools ("true"/"false") and types with a
//                       fmt::printf_formatter
//   %p                  void pointers
//   %%                  a percent sign; takes no argument
//
// Flags "-+ #0", a width and a precision may come before the conversion, "*"
// for either takes an integer argument of its own. Length modifiers hh h l ll
// j z t go only with integer conversions, l and L with floating point ones.
// Positional arguments ("%1$s") are refused, and so are flags, width and
// precision for types with a formatter (fmt ignores them there).
//
// A check that fails names its reason in the compiler's message, as a call of
// one of the log_format_... functions below in a constant expression.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/printf.h>

namespace textlog {
namespace format_check {

// Why a format does not fit its arguments.
enum class Problem : unsigned char {
  kNone,
  kUnknownConversion,
  kConversionDoesNotFitArgument,
  kMoreConversionsThanArguments,
  kFewerConversionsThanArguments,
  kEndsInsideConversion,
  kPositionalArgument,
  kStarNeedsInteger,
  kLengthDoesNotFitConversion,
  kDecoratedFormatterType,
};

// Not constexpr on purpose: reaching one ends the constant evaluation, and the
// compiler's message names it.
inline void log_format_conversion_unknown_to_fmt_printf() {}
inline void log_format_conversion_does_not_fit_its_argument() {}
inline void log_format_has_more_conversions_than_arguments() {}
inline void log_format_has_fewer_conversions_than_arguments() {}
inline void log_format_ends_inside_a_conversion() {}
inline void log_format_positional_arguments_unsupported() {}
inline void log_format_star_needs_an_integer_argument() {}
inline void log_format_length_modifier_does_not_fit_conversion() {}
inline void log_format_flags_width_precision_ignored_for_formatter_type() {}

enum class Kind : unsigned char { kInt, kBool, kChar, kFloat, kCString, kString, kPointer, kCustom };

// How fmt's printf holds an argument of type T.
template <class T>
constexpr Kind KindOf() {
  using fmt::detail::type;
  constexpr type t = fmt::detail::mapped_type_constant<T, fmt::printf_context>::value;
  switch (t) {
    case type::int_type:
    case type::uint_type:
    case type::long_long_type:
    case type::ulong_long_type:
    case type::int128_type:
    case type::uint128_type:
      return Kind::kInt;
    case type::bool_type:
      return Kind::kBool;
    case type::char_type:
      return Kind::kChar;
    case type::float_type:
    case type::double_type:
    case type::long_double_type:
      return Kind::kFloat;
    case type::cstring_type:
      return Kind::kCString;
    case type::string_type:
      return Kind::kString;
    case type::pointer_type:
      return Kind::kPointer;
    default:
      return Kind::kCustom;
  }
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsIntegerConversion(char c) { return std::string_view("diuoxX").find(c) != std::string_view::npos; }
constexpr bool IsFloatConversion(char c) { return std::string_view("eEfFgGaA").find(c) != std::string_view::npos; }

constexpr bool Fits(char conversion, Kind k) {
  if (IsIntegerConversion(conversion)) return k == Kind::kInt || k == Kind::kChar || k == Kind::kBool;
  if (IsFloatConversion(conversion)) return k == Kind::kFloat;
  switch (conversion) {
    case 'c':
      return k == Kind::kInt || k == Kind::kChar;
    case 's':
      return k == Kind::kCString || k == Kind::kString || k == Kind::kBool || k == Kind::kCustom;
    case 'p':
      return k == Kind::kPointer;
    default:
      return false;
  }
}

// The first problem of format f with arguments of these n kinds.
constexpr Problem Diagnose(std::string_view f, const Kind* kinds, size_t n) {
  size_t next = 0;
  size_t i = 0;
  auto at_end = [&] { return i >= f.size(); };
  while (i < f.size()) {
    if (f[i++] != '%') continue;
    if (at_end()) return Problem::kEndsInsideConversion;
    if (f[i] == '%') {
      ++i;
      continue;
    }
    bool decorated = false;  // flags, width or precision
    while (!at_end() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) {
      decorated = true;
      ++i;
    }
    if (!at_end() && f[i] == '*') {
      decorated = true;
      ++i;
      if (next >= n) return Problem::kMoreConversionsThanArguments;
      if (kinds[next++] != Kind::kInt) return Problem::kStarNeedsInteger;
    } else {
      while (!at_end() && IsDigit(f[i])) {
        decorated = true;
        ++i;
      }
      if (!at_end() && f[i] == '$') return Problem::kPositionalArgument;
    }
    if (!at_end() && f[i] == '.') {
      decorated = true;
      ++i;
      if (!at_end() && f[i] == '*') {
        ++i;
        if (next >= n) return Problem::kMoreConversionsThanArguments;
        if (kinds[next++] != Kind::kInt) return Problem::kStarNeedsInteger;
      } else {
        while (!at_end() && IsDigit(f[i])) ++i;
      }
    }
    std::string_view length;
    for (std::string_view m : {"hh", "h", "ll", "l", "j", "z", "t", "L"}) {
      if (f.substr(i).starts_with(m)) {
        length = m;
        i += m.size();
        break;
      }
    }
    if (at_end()) return Problem::kEndsInsideConversion;
    char conversion = f[i++];
    if (!IsIntegerConversion(conversion) && !IsFloatConversion(conversion) &&
        std::string_view("csp").find(conversion) == std::string_view::npos)
      return Problem::kUnknownConversion;
    if (!length.empty()) {
      bool fits = IsFloatConversion(conversion) ? length == "l" || length == "L"
                                                : IsIntegerConversion(conversion) && length != "L";
      if (!fits) return Problem::kLengthDoesNotFitConversion;
    }
    if (next >= n) return Problem::kMoreConversionsThanArguments;
    Kind k = kinds[next++];
    if (!Fits(conversion, k)) return Problem::kConversionDoesNotFitArgument;
    if (k == Kind::kCustom && decorated) return Problem::kDecoratedFormatterType;
  }
  if (next != n) return Problem::kFewerConversionsThanArguments;
  return Problem::kNone;
}

template <class... A>
constexpr Problem DiagnoseFor(std::string_view f) {
  constexpr Kind kinds[sizeof...(A) + 1] = {KindOf<A>()..., Kind::kCustom};
  return Diagnose(f, kinds, sizeof...(A));
}

// Returns when format f fits arguments of types A; otherwise the constant
// evaluation stops at a function that names the problem.
template <class... A>
consteval void Check(std::string_view f) {
  switch (DiagnoseFor<A...>(f)) {
    case Problem::kNone:
      return;
    case Problem::kUnknownConversion:
      return log_format_conversion_unknown_to_fmt_printf();
    case Problem::kConversionDoesNotFitArgument:
      return log_format_conversion_does_not_fit_its_argument();
    case Problem::kMoreConversionsThanArguments:
      return log_format_has_more_conversions_than_arguments();
    case Problem::kFewerConversionsThanArguments:
      return log_format_has_fewer_conversions_than_arguments();
    case Problem::kEndsInsideConversion:
      return log_format_ends_inside_a_conversion();
    case Problem::kPositionalArgument:
      return log_format_positional_arguments_unsupported();
    case Problem::kStarNeedsInteger:
      return log_format_star_needs_an_integer_argument();
    case Problem::kLengthDoesNotFitConversion:
      return log_format_length_modifier_does_not_fit_conversion();
    case Problem::kDecoratedFormatterType:
      return log_format_flags_width_precision_ignored_for_formatter_type();
  }
}

}  // namespace format_check
}  // namespace textlog
