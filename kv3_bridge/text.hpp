// Reading and writing numbers as text, the one way every module does it.
//
// Reading accepts exactly: optional surrounding white space, an optional
// sign, and decimal digits (integers), or digits with an optional point and
// exponent, or inf/infinity/nan in any case (decimals). Nothing locale-dependent,
// no hexadecimal, no digit separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {

// White space as text processing knows it: ASCII space, tab, line ends, the
// separators 0x1C-0x1F, and the Unicode spaces (no-break, em, ideographic...)
// in UTF-8. Digits stay ASCII-only.
bool is_space(char c) noexcept;  // the ASCII ones
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Case-insensitive (ASCII) helpers; names compared by them are matched on
// ASCII fragments only, where ASCII folding gives the same answer as full
// Unicode lower-casing.
bool iequals(std::string_view a, std::string_view b) noexcept;
bool icontains(std::string_view haystack, std::string_view needle) noexcept;
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;

// A signed 64-bit integer; text outside that range is not an integer.
std::optional<std::int64_t> parse_int(std::string_view text) noexcept;
// A decimal number; magnitudes beyond the double range read as inf (or 0).
std::optional<double> parse_double(std::string_view text) noexcept;

// Upper bound of the characters write_fixed produces.
inline constexpr int kMaxDecimals = 20;
inline constexpr std::size_t kFixedBufferSize = 309 + 1 + 1 + kMaxDecimals + 8;

// Writes value with exactly `decimals` digits after the point (no point for
// 0), rounded on the double's exact value with ties to even. "-0" keeps its
// sign; non-finite values are "inf", "-inf" and "nan". Returns the length.
std::size_t write_fixed(char* buffer, double value, int decimals) noexcept;
void append_fixed(std::string& out, double value, int decimals);
std::string format_fixed(double value, int decimals);

// Whole bytes that form valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes) noexcept;
// How many bytes from the start form valid UTF-8: where the first bad one is.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;
// Appends the valid characters of `bytes`, dropping every byte that is not
// part of one.
void append_valid_utf8(std::string& out, std::string_view bytes);

}  // namespace kv3
