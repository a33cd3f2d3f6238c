#include "kv3_bridge/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace kv3 {
namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

namespace {

// Length of the white-space character that ends at s.end() / starts at s.begin(), or 0.
// Beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_wide_space(std::string_view c) noexcept {
  if (c.size() == 2) return c[0] == '\xC2' && (c[1] == '\x85' || c[1] == '\xA0');
  if (c.size() != 3) return false;
  const auto b0 = static_cast<unsigned char>(c[0]);
  const auto b1 = static_cast<unsigned char>(c[1]);
  const auto b2 = static_cast<unsigned char>(c[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;
  if (b0 == 0xE2 && b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80;
  return false;
}

std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (is_space(s[0])) return 1;
  for (std::size_t len : {2u, 3u})
    if (s.size() >= len && is_wide_space(s.substr(0, len))) return len;
  return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (is_space(s.back())) return 1;
  for (std::size_t len : {2u, 3u})
    if (s.size() >= len && is_wide_space(s.substr(s.size() - len))) return len;
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  return trim_end(s);
}

std::string_view trim_end(std::string_view s) noexcept {
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  const char first = ascii_lower(needle[0]);
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (ascii_lower(haystack[i]) == first && iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_int(std::string_view text) noexcept {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is reachable.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    const int d = c - '0';
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return std::nullopt;
    acc = -acc;
  }
  return acc;
}

std::optional<double> parse_double(std::string_view text) noexcept {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (iequals(s, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // Check the grammar ourselves (from_chars would also take "infinityx" and
  // "nan(...)"), gathering the first significant digits on the way.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  std::size_t leading_zeros = 0;             // integer digits before the first non-zero one
  std::size_t frac_zeros_before_nonzero = 0;
  std::size_t significant = 0;               // digits from the first non-zero one on
  std::uint64_t mantissa = 0;                // their value, while there are at most 19
  auto take_digit = [&](char c) {
    if (significant == 0 && c == '0') return false;
    if (++significant <= 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
  };
  while (i < s.size() && is_digit(s[i])) {
    if (!take_digit(s[i])) ++leading_zeros;
    ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!take_digit(s[i])) ++frac_zeros_before_nonzero;
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');  // saturate
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // Clinger's fast path: up to 15 significant digits and a power of ten up
  // to 22 are exact doubles, and one multiplication or division of exact
  // operands is correctly rounded.
  if (significant <= 15) {
    const long long power = exponent - static_cast<long long>(frac_digits);
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa == 0) return negative ? -0.0 : 0.0;
    if (power >= -22 && power <= 22) {
      const auto m = static_cast<double>(mantissa);
      const double value = power >= 0 ? m * kExact[power] : m / kExact[-power];
      return negative ? -value : value;
    }
  }

  double value = 0.0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: decide between overflow and underflow from the
    // decimal magnitude of the first significant digit.
    long long magnitude = exponent;
    if (int_digits > leading_zeros) magnitude += static_cast<long long>(int_digits - leading_zeros) - 1;
    else magnitude -= static_cast<long long>(frac_zeros_before_nonzero) + 1;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace {

constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000};

// Exact fixed-point for up to three decimals and moderate magnitudes, in
// integer arithmetic: the double is m * 2^e, so value * 10^n is m * 10^n * 2^e,
// rounded here with ties to even. Absent when the value is outside the fast
// range. (libstdc++'s precision overload of to_chars goes through printf.)
std::optional<std::size_t> write_fixed_fast(char* buffer, double value, int decimals) noexcept {
  if (decimals > 3) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int e = biased == 0 ? -1074 : biased - 1075;
  const std::uint64_t scale = kPow10[decimals];

  std::uint64_t int_part = 0;
  std::uint64_t frac_part = 0;
  if (m == 0) {
    // zero
  } else if (e >= 0) {
    if (e > 10) return std::nullopt;  // m * 2^e might not fit in 63 bits
    int_part = m << e;
  } else {
    const std::uint64_t p = m * scale;  // < 2^53 * 2^10
    const int shift = -e;
    std::uint64_t q = 0;
    if (shift < 64) {
      q = p >> shift;
      const std::uint64_t rest = p & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else p < 2^63 < half: rounds down to zero
    int_part = q / scale;
    frac_part = q % scale;
  }

  char* out = buffer;
  if (negative) *out++ = '-';
  out = std::to_chars(out, buffer + kFixedBufferSize, int_part).ptr;
  if (decimals > 0) {
    *out++ = '.';
    for (int d = decimals - 1; d >= 0; --d) {
      out[d] = static_cast<char>('0' + frac_part % 10);
      frac_part /= 10;
    }
    out += decimals;
  }
  return static_cast<std::size_t>(out - buffer);
}

}  // namespace

std::size_t write_fixed(char* buffer, double value, int decimals) noexcept {
  if (std::isnan(value)) {
    std::copy_n("nan", 3, buffer);
    return 3;
  }
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  if (std::isfinite(value)) {
    if (const auto n = write_fixed_fast(buffer, value, decimals)) return *n;
  }
  const auto res = std::to_chars(buffer, buffer + kFixedBufferSize, value, std::chars_format::fixed, decimals);
  return static_cast<std::size_t>(res.ptr - buffer);
}

void append_fixed(std::string& out, double value, int decimals) {
  char buffer[kFixedBufferSize];
  out.append(buffer, write_fixed(buffer, value, decimals));
}

std::string format_fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

namespace {

// Length of the valid UTF-8 character at the start of s, or 0.
std::size_t utf8_char_length(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
  else if (b0 == 0xED) { len = 3; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) { len = 4; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    const std::size_t len = utf8_char_length(bytes.substr(valid));
    if (len == 0) break;
    valid += len;
  }
  return valid;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t run = 0;
    // Copy runs of valid characters at once; skip one byte at a time otherwise.
    while (run < bytes.size()) {
      const std::size_t len = utf8_char_length(bytes.substr(run));
      if (len == 0) break;
      run += len;
    }
    out.append(bytes.data(), run);
    bytes.remove_prefix(run);
    if (!bytes.empty()) bytes.remove_prefix(1);
  }
}

}  // namespace kv3
