// Text helpers that know no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk {

// Splits at every `sep`, keeping empty parts ("a..b" -> a, "", b; "" -> "").
std::vector<std::string> split_all(std::string_view text, char sep);

// The value of 1 to 18 decimal digits and nothing else (no sign, no blank;
// leading zeros count towards the 18), so it never leaves 64 bits.
std::optional<std::int64_t> decimal_digits(std::string_view text);

// The byte offset of the character `back` characters before the end of UTF-8
// text; 0 when the text holds no more than that.
std::size_t offset_from_end(std::string_view text, std::size_t back);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// GB2312 in its EUC-CN form (ASCII bytes as they are, every other character two
// bytes 0xA1..0xFE) to UTF-8, with the mapping of the C library's converter.
// False at the first sequence the encoding does not hold (a lone byte, a byte
// outside the ranges, an unassigned pair), with `out` then holding part of the text.
bool gb2312_to_utf8(std::string_view in, std::string* out);

// The number of objects ("{") in JSON text, strings skipped, counting stops at
// `stop_after` + 1: enough to refuse a document with too many records before it
// is parsed.  Malformed text is counted as far as it goes (the parser judges it).
std::size_t json_object_count(std::string_view text, std::size_t stop_after);

// The lines of `content` as a file read in text mode gives them: each ends at
// "\n", "\r\n" or a lone "\r" (its end kept with it); the last one may have no end.
std::vector<std::string_view> text_lines(std::string_view content);

// True when `line` is closed as one JSON value is, as far as its structure goes:
// brackets balanced and never closing more than they opened, no comma outside
// them, and it ends outside a string.  Lines that all are closed parse as the
// elements of one array "[l1,l2,...]" exactly when each parses alone, each
// element then being its own line's value; others may merge or split there.
bool json_line_is_closed(std::string_view line);

}  // namespace orbisk
