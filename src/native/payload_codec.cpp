#include "native/payload_codec.h"

namespace orbisk {

std::string pkcs5_pad(std::string_view data, std::size_t block) {
  std::size_t n = block - data.size() % block;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::size_t pkcs5_kept_length(std::string_view plain) {
  std::size_t n = static_cast<unsigned char>(plain.back());
  return n == 0 || n > plain.size() ? 0 : plain.size() - n;
}

std::string mac_text(std::uint64_t node) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (int shift = 40; shift >= 0; shift -= 8) {
    unsigned byte = static_cast<unsigned>(node >> shift) & 0xFFu;
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace orbisk
