// A frequency a caller gives (a text such as "5m", read by native/frequency.h),
// read once: its date-type letter and its step, as the interpreter's
// `frequency[-1]` and `int(frequency[:-1])` give them, errors included (the
// interpreter reads what is not a plain text, and a count that is not plain
// decimal digits).
#pragma once

#include "native/frequency.h"
#include "pybridge/object.h"

namespace orbisk {

class FrequencyArg {
 public:
  // `given` must outlive this object.
  explicit FrequencyArg(py::handle given);

  // 'd', 'm' or 'k' for a text ending in that letter; 0 for anything else.
  char date_type() const { return text_ ? parsed_.date_type() : 0; }
  // frequency[-1]
  py::object letter() const;
  // int(frequency[:-1])
  py::object step() const;
  // The step as a number when the text has plain decimal digits before its letter.
  const Frequency& parsed() const { return parsed_; }
  bool is_text() const { return text_; }

 private:
  py::handle given_;
  bool text_ = false;
  Frequency parsed_;
};

// The date type of a one-letter text "d", "m" or "k"; 0 for anything else.
char date_type_of(py::handle letter);

}  // namespace orbisk
