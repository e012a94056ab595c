// Byte-level pieces of the broker payload codecs that know no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbisk {

// `data` followed by n bytes of value n, n = block - len % block (1..block):
// PKCS#5 padding (block 8), a whole block when the length is already a multiple.
std::string pkcs5_pad(std::string_view data, std::size_t block);

// How much of deciphered, padded data to keep: its length less the value of its
// last byte.  The pad bytes are not compared; a last byte of 0, or one above the
// length, keeps nothing.  `plain` must not be empty.
std::size_t pkcs5_kept_length(std::string_view plain);

// The low 48 bits of a node number as a MAC address text, most significant
// byte first: six pairs of lower-case hex digits joined by ':' (17 characters).
std::string mac_text(std::uint64_t node);

}  // namespace orbisk
