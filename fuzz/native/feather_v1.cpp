// The check of a first-format feather file before Arrow's reader opens it: no
// read outside the file, whatever its metadata declares, and an answer for
// every file.  Its reference is Arrow's own reader, which only the Python
// target of the query cache (fuzz/query_cache.py) can run: here the file sits
// in a buffer of exactly its size, so that AddressSanitizer sees any read past it.
#include "fuzz_support.h"
#include "native/feather_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> file(data, data + size);
  const std::string_view view(reinterpret_cast<const char*>(file.data()), file.size());
  const std::string wrong = orbisk::check_feather_v1(view);
  // A verdict depends on the bytes alone.
  FUZZ_CHECK(orbisk::check_feather_v1(view) == wrong);
  return 0;
}
