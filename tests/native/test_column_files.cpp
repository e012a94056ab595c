/*
 * Checks the reading of compressed column chunks, from the declared layout down to the decoded
 * bytes. A chunk is a 16-byte container header, a 16-byte Blosc header, and then either raw data
 * or a table of block starts followed by LZ4 streams. Head checks fill the ChunkHeader that the
 * decoding calls then use, so they run first. Checks answer with text, empty when the input is
 * accepted, while decoders answer true or false. Inputs are either assembled byte by byte here or
 * made by a small test encoder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blosc_writer.h"
#include "native/column_files.h"
#include "temp_dir.h"

using namespace orbisk;

namespace {

// Appends the lowest byte first, whatever the byte order of the host.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A chunk file: container header, then a Blosc header and `body`.
std::string chunk_file(std::uint8_t flags, std::uint8_t typesize, std::uint32_t nbytes, std::uint32_t blocksize,
                       const std::string& body) {
  std::string s = "blpk";
  // The explicit length keeps the zero bytes, since building from the bare literal would stop at
  // the first one.
  s += std::string("\x01\x00\x00\x00", 4);
  s += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  s.push_back(2);
  s.push_back(1);
  s.push_back(static_cast<char>(flags));
  s.push_back(static_cast<char>(typesize));
  put32(s, nbytes);
  put32(s, blocksize);
  // The stored size counts the Blosc header and the body but not the 16 container bytes in front.
  put32(s, static_cast<std::uint32_t>(kBloscHeader + body.size()));
  return s + body;
}

std::string check(const std::string& file, std::uint32_t nbytes, int typesize) {
  ChunkHeader h;
  // The true file size is passed, so a shortened or extended file disagrees with the size in its
  // own header.
  return check_chunk_head(file, static_cast<std::int64_t>(file.size()), nbytes, typesize, h);
}

}  // namespace

TEST(ColumnLayout, RefusesWhatCannotBeRead) {
  // The fields are rows, bytes per row, rows per chunk and total bytes, so 100 * 80 has to equal
  // 8000.
  EXPECT_EQ(check_layout({100, 80, 16, 8000}), "");
  EXPECT_EQ(check_layout({0, 80, 16, 0}), "");
  EXPECT_NE(check_layout({100, 80, 0, 8000}).find("chunklen 0"), std::string::npos);
  EXPECT_NE(check_layout({-5, 80, 16, -400}).find("shape declares -5 rows"), std::string::npos);
  EXPECT_NE(check_layout({100, 0, 16, 0}).find("rows of 0 bytes"), std::string::npos);
  EXPECT_NE(check_layout({100, 80, 16, 7}).find("sizes declare"), std::string::npos);
  // A single row is small, but a chunk of kMaxChunkBytes rows of 8 bytes each would be over the
  // limit.
  EXPECT_NE(check_layout({1, 8, kMaxChunkBytes, 8}).find("exceed"), std::string::npos);
  // Rows times row size does not fit in 64 bits here, and the layout must be refused even so.
  EXPECT_NE(check_layout({INT64_MAX / 4, 80, 16, 0}).find("sizes declare"), std::string::npos);
  const ColumnLayout c{100, 80, 16, 8000};
  // Six chunks of 16 rows hold 96 of the 100 rows, and the remaining 4 need a seventh file.
  EXPECT_EQ(full_chunks(c), 6);
  EXPECT_EQ(chunk_files(c), 7);
}

TEST(ChunkHead, ChecksEverySizeAgainstTheLayout) {
  const std::string body(4 + 40, 'x');
  // The start 0x14 is 20: the 16-byte Blosc header plus a table with one 4-byte entry. In the
  // flags 0x21, bit 0 means byte shuffle and the top three bits give codec 1, LZ4.
  const std::string good = chunk_file(0x21, 8, 64, 64, std::string("\x14\x00\x00\x00", 4) + body.substr(4));
  EXPECT_EQ(check(good, 64, 8), "");
  std::string bad = good;
  bad[0] = 'x';
  EXPECT_NE(check(bad, 64, 8).find("container header"), std::string::npos);
  EXPECT_NE(check(good, 64, 4).find("items of 8 bytes"), std::string::npos);
  EXPECT_NE(check(good, 128, 8).find("where the layout declares 128"), std::string::npos);
  EXPECT_NE(check(good.substr(0, 20), 64, 8).find("shorter than its headers"), std::string::npos);
  EXPECT_NE(check(good + "tail", 64, 8).find("does not match"), std::string::npos);
  EXPECT_NE(check(chunk_file(0x21, 8, 64, 0, body), 64, 8).find("block size 0"), std::string::npos);
  // A block may not be larger than the data it divides, so 65 is refused for 64 bytes.
  EXPECT_NE(check(chunk_file(0x21, 8, 64, 65, body), 64, 8).find("block size 65"), std::string::npos);
  std::string version = good;
  // Byte 16 is the first one after the container header and holds the Blosc format version.
  version[16] = 9;
  EXPECT_NE(check(version, 64, 8).find("Blosc format 9"), std::string::npos);
  // Stored as is: exactly the data after the header.
  EXPECT_EQ(check(chunk_file(0x02, 8, 16, 16, std::string(16, 'd')), 16, 8), "");
  // The header agrees with the file size here, so only the comparison of 15 stored bytes with the
  // declared 16 can refuse it.
  EXPECT_NE(check(chunk_file(0x02, 8, 16, 16, std::string(15, 'd')), 16, 8).find("wrong size"), std::string::npos);
}

TEST(ChunkHead, BlockStartsLieInsideTheBuffer) {
  ChunkHeader h;
  h.nbytes = 64;
  h.blocksize = 32;
  // Starts count from the Blosc header. Two blocks need an 8-byte table after its 16 bytes, so 24
  // is the lowest valid start and 79 the highest.
  h.ctbytes = 80;
  std::string starts;
  put32(starts, 24);
  put32(starts, 50);
  EXPECT_EQ(check_block_starts(starts, h), "");
  EXPECT_EQ(block_end(starts, h, 0), 50u);
  EXPECT_EQ(block_end(starts, h, 1), 80u);
  std::string out_of_order;
  put32(out_of_order, 50);
  put32(out_of_order, 24);
  // Blocks may lie in any order, so a block ends at the next larger start, or at the end of the
  // buffer. Block 0 at 50 ends at 80, and block 1 at 24 ends at 50.
  EXPECT_EQ(block_end(out_of_order, h, 0), 80u);
  EXPECT_EQ(block_end(out_of_order, h, 1), 50u);
  std::string inside_starts;
  // 20 would point into the table itself, which takes up bytes 16 to 23.
  put32(inside_starts, 20);
  put32(inside_starts, 50);
  EXPECT_NE(check_block_starts(inside_starts, h).find("block 0"), std::string::npos);
  std::string past;
  put32(past, 24);
  put32(past, 80);
  EXPECT_NE(check_block_starts(past, h).find("block 1"), std::string::npos);
  // Six bytes hold one start and half of the next.
  EXPECT_NE(check_block_starts(starts.substr(0, 6), h).find("cut short"), std::string::npos);
}

TEST(Lz4Prefix, DecodesLiteralsAndMatchesUpToWhatIsWanted) {
  auto run = [](const std::string& in, std::size_t want, std::string& out) {
    out.assign(want, '\0');
    return lz4_prefix(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      reinterpret_cast<unsigned char*>(out.data()), want);
  };
  std::string out;
  // The high half of the token 0x50 announces five literals, and decoding may stop after the three
  // that are wanted.
  EXPECT_TRUE(run(std::string("\x50hello", 6), 3, out));
  EXPECT_EQ(out, "hel");
  // "ab", then a match two back of 4 + 2 bytes: "abababab".
  EXPECT_TRUE(run(std::string("\x22" "ab" "\x02\x00", 5), 8, out));
  EXPECT_EQ(out, "abababab");
  // 15 + 3 literals.
  std::string long_literals = std::string("\xF0\x03", 2) + std::string(18, 'q');
  EXPECT_TRUE(run(long_literals, 18, out));
  EXPECT_EQ(out, std::string(18, 'q'));
  EXPECT_FALSE(run(std::string("\x50hel", 4), 5, out));              // input ends first
  EXPECT_FALSE(run(std::string("\x12" "a" "\x00\x00", 4), 4, out));    // offset 0
  EXPECT_FALSE(run(std::string("\x12" "a" "\x05\x00", 4), 4, out));    // before the output
  EXPECT_FALSE(run(std::string("\xF0", 1), 1, out));                   // length cut off
}

TEST(FirstItem, ReadsItemZeroOfStoredAndSplitChunks) {
  TempDir dir;
  unsigned char item[8];
  ChunkHeader h;
  // Stored as is.
  const std::string stored = chunk_file(0x02, 2, 8, 8, std::string("\x34\x12\x78\x56\x00\x00\x00\x00", 8));
  {
    RegularFile f(dir.file("stored", stored));
    // This call fills h, which first_item relies on to find the data, so it comes before each
    // read.
    ASSERT_EQ(check_chunk_head(stored, static_cast<std::int64_t>(stored.size()), 8, 2, h), "");
    ASSERT_TRUE(first_item(f, h, 2, item));
    EXPECT_EQ(item[0], 0x34);
    EXPECT_EQ(item[1], 0x12);
  }
  // Byte-shuffled items of two bytes (0x1234, 0x5678, 0x9abc, 0xdef0), one LZ4
  // block split into one stream per byte; the streams stored as they are.
  std::string body;
  put32(body, 20);                                 // the one block starts after its start
  // Each stream is preceded by its size. A size of 4 equals the stream's share of the block, 8
  // bytes over 2 streams, which marks it as stored without compression.
  put32(body, 4);
  body += std::string("\x34\x78\xbc\xf0", 4);      // low bytes
  put32(body, 4);
  body += std::string("\x12\x56\x9a\xde", 4);      // high bytes
  const std::string split = chunk_file(0x21, 2, 8, 8, body);
  {
    RegularFile f(dir.file("split", split));
    ASSERT_EQ(check_chunk_head(split, static_cast<std::int64_t>(split.size()), 8, 2, h), "");
    ASSERT_TRUE(first_item(f, h, 2, item));
    EXPECT_EQ(item[0], 0x34);
    EXPECT_EQ(item[1], 0x12);
  }
  // Streams that do not add up to the block: no answer, the caller decompresses.
  std::string wrong = body;
  // Byte 4 is the low byte of the first stream's size, just after the block start, so the stream
  // now claims 3 bytes instead of 4.
  wrong[4] = 3;
  const std::string bad = chunk_file(0x21, 2, 8, 8, wrong);
  RegularFile f(dir.file("bad", bad));
  // The head check still passes, because it does not look into the streams.
  ASSERT_EQ(check_chunk_head(bad, static_cast<std::int64_t>(bad.size()), 8, 2, h), "");
  EXPECT_FALSE(first_item(f, h, 2, item));
  // Another codec (zlib): no answer either.
  const std::string zlib = chunk_file(0x61, 2, 8, 8, body);
  RegularFile z(dir.file("zlib", zlib));
  ASSERT_EQ(check_chunk_head(zlib, static_cast<std::int64_t>(zlib.size()), 8, 2, h), "");
  EXPECT_FALSE(first_item(z, h, 2, item));
}

namespace {

std::string bytes_of(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// Inputs of the kinds chunks hold: noise, runs, short and long periods, text.
std::vector<std::string> samples() {
  // LZ4 only allows a match to start at least 12 bytes before the end of a block, so 13 bytes is
  // the shortest input that can hold one.
  std::vector<std::string> out = {"", "a", "abcdefghijklm", std::string(13, 'z'), std::string(1000, '\0')};
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(next() >> 24);
  out.push_back(noise);
  // Short periods lead to matches that overlap their own output, and the values around 8 and 16
  // test copies just below, at and above those widths.
  for (std::size_t period : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 17u, 40u, 300u}) {
    std::string s;
    for (std::size_t i = 0; i < 4000; ++i) s.push_back(static_cast<char>('a' + (i % period) % 26));
    out.push_back(s);
  }
  std::string mixed;
  // About one piece in four is a single random byte, which breaks the repeated word into matches
  // of varied length.
  for (int i = 0; i < 3000; ++i) mixed += (next() % 4 == 0) ? std::string(1, static_cast<char>(next())) : "price,";
  out.push_back(mixed);
  return out;
}

bool decode(const std::string& packed, std::size_t size, std::string& out) {
  // The filler is not zero, so a byte left unwritten shows up even in the sample made of zeros.
  out.assign(size, '\x7f');
  return lz4_decode(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                    reinterpret_cast<unsigned char*>(out.data()), size);
}

// Parses the header of a bare Blosc buffer. check_chunk_head expects a container header, so 16
// bytes are put in front, and the expected sizes are taken from the buffer itself: the item size
// at byte 3, the data size at byte 4. The buffer must hold at least its 16-byte header.
ChunkHeader header_of(const std::string& buffer) {
  ChunkHeader h;
  const std::string file = "blpk" + std::string(12, '\0') + buffer;
  std::uint32_t nbytes;
  std::memcpy(&nbytes, buffer.data() + 4, 4);
  EXPECT_EQ(check_chunk_head(file, static_cast<std::int64_t>(file.size()), nbytes, buffer[3], h), "");
  return h;
}

}  // namespace

TEST(Lz4Decode, GivesBackWhatTheEncoderTookIn) {
  for (const std::string& in : samples()) {
    const std::string packed = blosc_writer::lz4_encode(in);
    std::string out;
    ASSERT_TRUE(decode(packed, in.size(), out)) << in.size();
    EXPECT_EQ(out, in);
    // The output's size is part of the block: neither more nor less decodes.
    if (!in.empty()) {
      // The guard matters because size() - 1 would wrap around for the empty input.
      EXPECT_FALSE(decode(packed, in.size() - 1, out));
    }
    EXPECT_FALSE(decode(packed, in.size() + 1, out));
    // Cut short, or with bytes after its end, the block is refused.
    if (packed.size() > 1) {
      EXPECT_FALSE(decode(packed.substr(0, packed.size() - 1), in.size(), out));
    }
    EXPECT_FALSE(decode(packed + "x", in.size(), out));
  }
}

TEST(Lz4Decode, RefusesWhatBreaksTheFormat) {
  std::string out;
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Sixteen literals, a match 16 back of 8 bytes, then the last 12 literals.
  std::string good = std::string("\xF4\x01", 2) + text.substr(0, 16) + std::string("\x10\x00", 2) + "\xC0" +
                     text.substr(0, 12);
  // Token 0xF4 with the extra byte 1 means 15 + 1 literals and a match of 4 + 4 bytes, and 0xC0
  // means 12 final literals, 36 bytes in all.
  ASSERT_TRUE(decode(good, 16 + 8 + 12, out));
  EXPECT_EQ(out, text.substr(0, 16) + text.substr(0, 8) + text.substr(0, 12));
  std::string zero = good;
  // Two length bytes and sixteen literals come first, so byte 18 is the low byte of the offset.
  zero[18] = 0;  // offset 0
  EXPECT_FALSE(decode(zero, 36, out));
  std::string far = good;
  // Only 16 bytes have been written when the match is read, so 17 reaches back one too far.
  far[18] = 17;  // before the output's start
  EXPECT_FALSE(decode(far, 36, out));
  // Fewer than five literals after the last match.
  const std::string late = std::string("\xF0\x01", 2) + text.substr(0, 16) + std::string("\x10\x00", 2) + "\x20" + "ab";
  // The format requires the last five bytes of a block to be literals, and only two follow this
  // match.
  EXPECT_FALSE(decode(late, 16 + 4 + 2, out));
  // A length whose continuation runs past the input.
  EXPECT_FALSE(decode(std::string("\xF0\xFF\xFF", 3), 600, out));
  // Even an empty result needs one token, so input of no bytes is refused.
  EXPECT_FALSE(decode("", 0, out));
}

TEST(Lz4Decode, AnEmptyBlockIsTheOneTokenOfNoLiterals) {
  std::string out;
  EXPECT_TRUE(decode(std::string(1, '\0'), 0, out));
  // A token that announces a match, or bytes after the token, make no empty block.
  EXPECT_FALSE(decode("\x0a", 0, out));
  EXPECT_FALSE(decode(std::string(2, '\0'), 0, out));
  // The token announces one literal, which has no room in an output of size 0.
  EXPECT_FALSE(decode("\x10x", 0, out));
}

TEST(Unshuffle, GathersEachItemsBytesFromTheirPlanes) {
  // Some sizes are smaller than the item size, so there is no whole item and the data passes
  // through as it is.
  for (std::size_t typesize : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u}) {
    for (std::size_t size : {0u, 1u, 7u, 64u, 127u, 128u, 1000u, 4099u}) {
      std::string plain(size, '\0');
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + i / 13);
      // Only whole items are shuffled. With 9-byte items, 64 bytes make 7 items in 63 bytes, and
      // the last byte follows unchanged.
      const std::size_t whole = size / typesize * typesize;
      std::string shuffled = blosc_writer::shuffle(plain.substr(0, whole), typesize) + plain.substr(whole);
      std::vector<unsigned char> out(size);
      unshuffle(typesize, size, reinterpret_cast<const unsigned char*>(shuffled.data()), out.data());
      EXPECT_EQ(bytes_of(out), plain) << typesize << " " << size;
    }
  }
}

TEST(DecodeChunk, StoredShuffledSplitAndUnsplitBlocks) {
  std::string data;
  for (int i = 0; i < 4000; ++i) {
    // Each row is a steadily rising double followed by one that repeats every 17 rows, 64000 bytes
    // in all.
    double v = 1.6e18 + i * 6e10;
    data.append(reinterpret_cast<const char*>(&v), 8);
    double w = (i % 17) * 0.25;
    data.append(reinterpret_cast<const char*>(&w), 8);
  }
  struct Case {
    const char* name;
    blosc_writer::Options o;
  };
  // A block size of 0 puts the data in one block. Blocks of 4096 + 24 = 4120 bytes give 15 full
  // ones and a last one of 2200, which must be decoded at its own shorter size.
  const Case cases[] = {
      {"one block, shuffled and split", {8, 0, true, false, 1, false}},
      {"one block, not shuffled", {8, 0, false, false, 1, false}},
      {"blocks of 4 KiB, the last partial", {8, 4096 + 8 * 3, true, false, 1, false}},
      {"blocks laid out in reverse", {8, 4096, true, false, 1, true}},
      {"items of 4 bytes", {4, 2048, true, false, 1, false}},
      {"items of 1 byte", {1, 8192, true, false, 1, false}},
      {"items too large to split", {32, 8192, true, false, 1, false}},
      {"stored as it is", {8, 0, true, true, 1, false}},
  };
  for (const Case& c : cases) {
    const std::string buffer = blosc_writer::blosc(data, c.o);
    ChunkHeader h = header_of(buffer);
    // The output has the full data size before the call, because decode_chunk gets only a pointer.
    std::vector<unsigned char> out(data.size());
    ASSERT_TRUE(decode_chunk(buffer, h, out.data())) << c.name;
    EXPECT_EQ(bytes_of(out), data) << c.name;
  }
  // Another codec, bit shuffle, or streams that do not add up: not decoded here.
  blosc_writer::Options zlib;
  zlib.codec = 3;
  const std::string other = blosc_writer::blosc(data, zlib);
  std::vector<unsigned char> out(data.size());
  // The header is still valid for another codec, so the refusal has to come from decode_chunk
  // itself.
  EXPECT_FALSE(decode_chunk(other, header_of(other), out.data()));
  std::string bits = blosc_writer::blosc(data, blosc_writer::Options{});
  // Byte 2 of the header holds the flags, and 0x04 marks bit shuffle, which byte unshuffling
  // cannot undo.
  bits[2] = static_cast<char>(bits[2] | 0x04);
  EXPECT_FALSE(decode_chunk(bits, header_of(bits), out.data()));
  std::string cut = blosc_writer::blosc(data, blosc_writer::Options{});
  // With one block the start table takes 4 bytes after the 16-byte header, so the first stream's
  // size comes next. Raising it by one shifts where the second size is read, and the streams no
  // longer fill the block exactly.
  cut[16 + 4] = static_cast<char>(cut[16 + 4] + 1);  // the first stream's size
  EXPECT_FALSE(decode_chunk(cut, header_of(cut), out.data()));
}
