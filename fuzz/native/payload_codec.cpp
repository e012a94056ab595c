// What the payload codecs read of a compressed payload before inflating it,
// against the libraries that inflate it: the Snappy block's length (libsnappy),
// the LZ4 frame's content size (liblz4's frame API) and the gzip header (zlib);
// and the padding and MAC texts against their plain rules.
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>

#include <cstdio>

#include "fuzz_support.h"
#include "native/payload_codec.h"

using namespace orbisk;

namespace {

void snappy_length(std::string_view block) {
  std::size_t theirs = 0;
  const bool ok = snappy_uncompressed_length(block.data(), block.size(), &theirs) == SNAPPY_OK;
  const std::optional<std::uint64_t> ours = snappy_declared_length(block);
  FUZZ_CHECK(ours.has_value() == ok);
  if (ok) FUZZ_CHECK(*ours == theirs);
}

void lz4_content_size(std::string_view frame) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return;
  LZ4F_frameInfo_t info = LZ4F_INIT_FRAMEINFO;
  std::size_t consumed = frame.size();
  const bool ok = !LZ4F_isError(LZ4F_getFrameInfo(dctx, &info, frame.data(), &consumed));
  LZ4F_freeDecompressionContext(dctx);
  if (!ok || info.frameType != LZ4F_frame) return;
  // A frame the library reads: ours gives its declared content size exactly when it declares one.
  const std::optional<std::uint64_t> ours = lz4_declared_content_size(frame);
  const bool declared = (static_cast<unsigned char>(frame[4]) & 0x08) != 0;
  FUZZ_CHECK(ours.has_value() == declared);
  if (declared) FUZZ_CHECK(*ours == info.contentSize);
}

void gzip_header(std::string_view data) {
  const GzipHeaderRead ours = read_gzip_header(data);
  if (data.empty()) {
    FUZZ_CHECK(ours.status == GzipHeader::kEnd);
    return;
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return;
  gz_header head{};
  Bytef extra[64], name[64], comment[64];
  head.extra = extra;
  head.extra_max = sizeof extra;
  head.name = name;
  head.name_max = sizeof name;
  head.comment = comment;
  head.comm_max = sizeof comment;
  inflateGetHeader(&z, &head);
  std::vector<unsigned char> in = fuzz::exact(data);
  unsigned char out[64];
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out;
  z.avail_out = sizeof out;
  // Z_BLOCK returns once the header is read, before the first block.
  const int status = inflate(&z, Z_BLOCK);
  const std::size_t consumed = in.size() - z.avail_in;
  const std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (head.done == 1) {
    FUZZ_CHECK(ours.status == GzipHeader::kComplete && ours.size == consumed);
  } else if (message == "incorrect header check") {
    FUZZ_CHECK(ours.status == GzipHeader::kNotGzip);
  } else if (message == "unknown compression method") {
    // zlib looks at the method as soon as it has it; the interpreter's reader
    // reads the fixed part of the header whole first.
    FUZZ_CHECK(ours.status == GzipHeader::kUnknownMethod || (data.size() < 10 && ours.status == GzipHeader::kTruncated));
  } else if (status == Z_OK || status == Z_BUF_ERROR) {
    // zlib waits for more of the header.  The interpreter's reader refuses a
    // first byte alone as no gzip, and ends a name or comment at the end of the data.
    FUZZ_CHECK(ours.status == GzipHeader::kTruncated || ours.status == GzipHeader::kComplete ||
               (data.size() < 2 && ours.status == GzipHeader::kNotGzip));
  }
}

void padding(std::string_view data, std::size_t block) {
  const std::string padded = pkcs5_pad(data, block);
  const std::size_t n = block - data.size() % block;
  FUZZ_CHECK(padded.size() == data.size() + n && padded.size() % block == 0);
  FUZZ_CHECK(padded.compare(0, data.size(), data) == 0);
  for (std::size_t i = data.size(); i < padded.size(); ++i) FUZZ_CHECK(static_cast<unsigned char>(padded[i]) == n);
  if (n < 256) FUZZ_CHECK(pkcs5_kept_length(padded) == data.size());
  if (!data.empty()) {
    const std::size_t last = static_cast<unsigned char>(data.back());
    FUZZ_CHECK(pkcs5_kept_length(data) == (last == 0 || last > data.size() ? 0 : data.size() - last));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint64_t node = in.bits(8);
  const std::size_t block = in.range(1, 32);
  const std::vector<unsigned char> rest = fuzz::exact(in.rest());
  const std::string_view payload(reinterpret_cast<const char*>(rest.data()), rest.size());

  char mac[32];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(node >> 40 & 0xFF),
                unsigned(node >> 32 & 0xFF), unsigned(node >> 24 & 0xFF), unsigned(node >> 16 & 0xFF),
                unsigned(node >> 8 & 0xFF), unsigned(node & 0xFF));
  FUZZ_CHECK(mac_text(node) == mac);

  snappy_length(payload);
  lz4_content_size(payload);
  gzip_header(payload);
  padding(payload, block);
  return 0;
}
