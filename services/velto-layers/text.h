// Text rules of the layer service's messages: which characters may appear in
// a log line or an operator's message as they are, the quoted form of a value
// in a usage error, and walking UTF-8 by code point. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltolayers {

// True for a code point that shows as itself (letters, marks, numbers,
// punctuation, symbols and the space); false for controls, format
// characters, surrogates, private-use and unassigned code points, and every
// separator but the space.
bool IsPrintable(char32_t cp);

// Appends `cp` in UTF-8; a surrogate is written in the 3-byte form.
void AppendUTF8(std::string& out, char32_t cp);

// Decodes the code point at `text[at]`, strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns its length in bytes, or 0 for
// a byte that starts no valid sequence.
size_t DecodeUTF8(std::string_view text, size_t at, char32_t& cp);

// `text` with every character that is not printable, and every byte that is
// not valid UTF-8, replaced by '?': a name from outside made safe for a log
// line or an answer.
std::string Printable(std::string_view text);

// Whether `text` is valid UTF-8 throughout (DecodeUTF8's rule).
bool IsValidUTF8(std::string_view text);

// The first `count` characters of UTF-8 `text` (all of it when shorter).
std::string FirstCharacters(std::string_view text, size_t count);

// A command-line value quoted for a usage error: in single quotes (double
// quotes when it holds a single quote and no double quote), the backslash,
// the quote and non-printable characters escaped (\t \n \r \xNN \uNNNN
// \UNNNNNNNN), and a byte that is not valid UTF-8 written as \udcNN.
std::string QuoteValue(std::string_view text);

// An argument as a usage error shows it unquoted: bytes that are not valid
// UTF-8 become \udcNN, everything else stays.
std::string ShowArgument(std::string_view text);

}  // namespace veltolayers
