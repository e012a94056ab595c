// The trade log's lines: cut as a text-mode read cuts them, and the check that
// lets closed lines be parsed as one array.  The reference for the check is
// the JSON reader itself (which reads what the interpreter's json module
// reads): lines that are all closed parse as "[l1,l2]" exactly when each
// parses alone, into the lines' own values.  The object count before a parse
// is the reader's count of objects.
#include <string>

#include "fuzz_support.h"
#include "json_trace.h"
#include "native/gbk_json.h"
#include "native/text.h"

namespace {

bool parse(std::string_view text, fuzz::JsonTrace& out) {
  static const orbisk::GbkPairs none(65536, 0);
  return orbisk::read_gbk_json(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), none, out);
}

// Lines as universal newlines give them: "\n", "\r\n" or "\r" ends one.
std::vector<std::string_view> plain_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out.push_back(s.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// The nesting a line reaches, outside its strings, as a bound on what the
// reader (which gives up past its depth) can be asked.
int nesting(std::string_view line) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t stop_after = in.range(0, 8);
  const std::vector<unsigned char> bytes = fuzz::exact(in.rest());
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  const std::vector<std::string_view> lines = orbisk::text_lines(content);
  FUZZ_CHECK(lines == plain_lines(content));

  // A whole document: its objects counted as the reader counts them.
  fuzz::JsonTrace whole;
  if (parse(content, whole)) {
    const std::size_t objects = std::count_if(whole.events.begin(), whole.events.end(),
                                              [](const fuzz::JsonTrace::Event& e) { return e.kind == '{'; });
    FUZZ_CHECK(orbisk::json_object_count(content, stop_after) == std::min(objects, stop_after + 1));
  }

  // The first two lines (ASCII only: the reader takes other bytes as GBK).
  if (lines.size() < 2) return 0;
  for (unsigned char c : content)
    if (c >= 0x80) return 0;
  const std::string_view a = lines[0], b = lines[1];
  if (!orbisk::json_line_is_closed(a) || !orbisk::json_line_is_closed(b)) return 0;
  if (nesting(a) >= orbisk::kMaxJsonDepth - 1 || nesting(b) >= orbisk::kMaxJsonDepth - 1) return 0;
  fuzz::JsonTrace first, second, joined;
  const bool first_parses = parse(a, first), second_parses = parse(b, second);
  const bool each = first_parses && second_parses;
  const std::string array = "[" + std::string(a) + "," + std::string(b) + "]";
  const bool together = parse(array, joined);
  FUZZ_CHECK(together == each);
  if (together) {
    std::vector<fuzz::JsonTrace::Event> want = {{'[', "", {}}};
    want.insert(want.end(), first.events.begin(), first.events.end());
    want.insert(want.end(), second.events.begin(), second.events.end());
    want.push_back({']', "", {}});
    FUZZ_CHECK(joined.events == want);
  }
  return 0;
}
