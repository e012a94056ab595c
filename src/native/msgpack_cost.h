// How much memory decoding a MessagePack object into Python objects takes at
// least, found by walking its bytes without making anything: a small reply
// that inflates to a long run of one-byte items can declare containers far
// larger than its wire size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orbisk {

// The bytes that decoding the first object of `data` takes at least, counted
// as a decoder that allocates each container when it reads its length would
// take them: a list or dict per declared length, an object per string, number
// and extension (none, booleans and one-byte integers are shared), a slot per
// item.  The walk stops where such a decoder would: at the end of the first
// object, at data that ends early or is not MessagePack, at a container longer
// than `max_length` items (refused unallocated), deeper than `max_depth`, or
// as soon as the count passes `limit`.
std::uint64_t msgpack_decoded_cost(std::string_view data, std::uint64_t max_length, std::size_t max_depth,
                                   std::uint64_t limit);

}  // namespace orbisk
