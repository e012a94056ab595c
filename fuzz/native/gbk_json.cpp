// The terminal's JSON reader over GBK bytes.  What it accepts it must read the
// same when written again as plain ASCII JSON (every character escaped), and
// again when nested one level deeper; its numbers are what strtod and the
// JSON grammar make of their texts; its characters are the C library's GBK
// decoding of their pairs.
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "json_trace.h"
#include "native/gbk_json.h"

namespace {

// The GBK pairs as the C library decodes them.
const orbisk::GbkPairs& gbk_pairs() {
  static const orbisk::GbkPairs table = [] {
    orbisk::GbkPairs t(65536, 0);
    iconv_t cd = iconv_open("UTF-32LE", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        unsigned char out[8];
        char* ip = in;
        char* op = reinterpret_cast<char*>(out);
        std::size_t il = 2, ol = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || ol != 4) continue;
        t[lead << 8 | trail] = out[0] | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 | char32_t(out[3]) << 24;
      }
    }
    iconv_close(cd);
    return t;
  }();
  return table;
}

// JSON's number grammar, with the optional fraction and exponent as the reader marks them.
bool json_number(std::string_view s, bool real) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (digits() == 0) return false;
  bool fraction = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    fraction = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
    exponent = true;
  }
  return i == s.size() && real == (fraction || exponent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> text(data, data + size);
  fuzz::JsonTrace trace;
  if (!orbisk::read_gbk_json(text.data(), text.size(), gbk_pairs(), trace)) return 0;

  for (const fuzz::JsonTrace::Event& e : trace.events) {
    if (e.kind == 'i' || e.kind == 'r') {
      FUZZ_CHECK(json_number(e.text, e.kind == 'r'));
      if (e.kind == 'r') {
        char* end = nullptr;
        std::strtod(e.text.c_str(), &end);
        FUZZ_CHECK(end == e.text.c_str() + e.text.size());
      }
    }
  }
  // Written again in ASCII, and inside an array: the same values.
  const std::string ascii = trace.ascii_json();
  fuzz::JsonTrace again, nested;
  static const orbisk::GbkPairs none(65536, 0);
  FUZZ_CHECK(orbisk::read_gbk_json(reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size(), none, again));
  FUZZ_CHECK(again.events == trace.events);
  if (trace.depth() < orbisk::kMaxJsonDepth) {
    const std::string wrapped = "[" + std::string(text.begin(), text.end()) + "]";
    FUZZ_CHECK(orbisk::read_gbk_json(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size(),
                                     gbk_pairs(), nested));
    FUZZ_CHECK(nested.events.size() == trace.events.size() + 2);
    FUZZ_CHECK(std::equal(trace.events.begin(), trace.events.end(), nested.events.begin() + 1));
  }
  return 0;
}
