#include <gtest/gtest.h>

#include "tool/tool.h"

using tool::array;
using tool::slice;
using tool::string;
using tool::ustring;

TEST(Strings, EmptyStringsShareOneBuffer) {
  string a, b;
  EXPECT_TRUE(a.shares(b));
  EXPECT_EQ(a.length(), 0u);
  EXPECT_STREQ(a.c_str(), "");
  string c("x");
  EXPECT_FALSE(c.resize(0, true));
  EXPECT_TRUE(c.is_empty_buffer());
  ustring w;
  EXPECT_EQ(w.c_str()[0], u'\0');
}
