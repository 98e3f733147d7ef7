#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stavelin::base {

// Quote renders a text as a double-quoted literal: backslash escapes for quotes,
// backslashes and non-printable characters, \x for bytes that are not valid UTF-8.
[[nodiscard]] std::string Quote(std::string_view s);

// ShellQuote makes one POSIX shell word of any text: single quotes, with ' written as '\''.
[[nodiscard]] std::string ShellQuote(std::string_view s);

// TrimSpace drops ASCII white space at both ends; Split cuts s at every sep, keeping empty
// pieces (s itself when sep is empty).
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Fields splits at runs of white space and drops empty fields.
[[nodiscard]] std::vector<std::string> Fields(std::string_view s);
// Join puts sep between the parts; ToLower lowers ASCII letters only.
[[nodiscard]] std::string Join(const std::vector<std::string>& parts, std::string_view sep);
[[nodiscard]] std::string ToLower(std::string_view s);

// ParseInt reads a decimal integer strictly: an optional sign, digits only,
// no blanks or trailing text; out of range is an error.
[[nodiscard]] bool ParseInt(std::string_view s, long long& out);

// ValidUTF8 reports whether s is well-formed UTF-8.
[[nodiscard]] bool ValidUTF8(std::string_view s);

// DecodeRune reads one UTF-8 sequence at s[i]; it returns the code point and its length, or
// U+FFFD with length 1 for an invalid byte.
struct Rune {
  char32_t value;
  size_t size;
};
[[nodiscard]] Rune DecodeRune(std::string_view s, size_t i);
// AppendRune writes r to out as UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace stavelin::base
