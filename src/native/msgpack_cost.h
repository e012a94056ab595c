// How much memory decoding a MessagePack object into Python objects takes,
// found by walking its bytes without making anything: a small reply that
// inflates to a long run of one-byte items can declare containers far larger
// than its wire size, and each of those items can be an object of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orbisk {

// The bytes of the objects that msgpack's decoder (as the platform client runs
// it: lists, text as str, text keys interned) makes of the first object of
// `data`, by the sizes CPython 3.10 and 3.11 give them (sys.getsizeof; the
// smaller where the two differ):
//   - none, booleans, ints of -5..256, empty text and bytes, and text or bytes
//     of one Latin-1 character or byte are the interpreter's shared objects:
//     nothing;
//   - other ints 24 bytes and 4 per 30-bit digit; floats 24;
//   - text 49 bytes and one per character when it is ASCII, else 72 and
//     (characters + 1) times the widest character's width (1, 2 or 4);
//     a text key that an earlier key of the object spelled (the decoder
//     interns keys) nothing;
//   - bytes 33 and one per byte; an extension 64 and its data as bytes, a
//     time stamp 48 and its two ints;
//   - a list 56 and 8 per item, counted when its length is read (the decoder
//     allocates it then); a dict 64 and the table that holds its pairs.
// The walk stops where such a decoder would: at the end of the first object,
// at data that ends early or is not MessagePack, at a string or container
// longer than `max_length` (refused unallocated), deeper than `max_depth`, or
// as soon as the count passes `limit`.
std::uint64_t msgpack_decoded_cost(std::string_view data, std::uint64_t max_length, std::size_t max_depth,
                                   std::uint64_t limit);

}  // namespace orbisk
