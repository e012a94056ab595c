#include <gtest/gtest.h>

#include "native/text.h"

using orbisk::split_all;
using Parts = std::vector<std::string>;

TEST(SplitAll, KeepsEveryPartLikePythonSplit) {
  EXPECT_EQ(split_all("data.path", '.'), (Parts{"data", "path"}));
  EXPECT_EQ(split_all("data", '.'), (Parts{"data"}));
  EXPECT_EQ(split_all("a..b", '.'), (Parts{"a", "", "b"}));
  EXPECT_EQ(split_all(".a.", '.'), (Parts{"", "a", ""}));
  EXPECT_EQ(split_all("", '.'), (Parts{""}));
}
