#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors.hpp"

namespace vm {
namespace {

TEST(Errors, OSErrorReadsLikePython) {
  OSErrorEx e(ENOENT, "p");
  EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'p'");
  EXPECT_EQ(e.kind(), ErrorKind::OS);
  EXPECT_STREQ(OSErrorEx(ENOENT, "it's").what(), "[Errno 2] No such file or directory: \"it's\"");
}

TEST(Errors, JsonDecodePositionCountsCodePoints) {
  // "é" is two bytes but one character; the error sits after it on line 2.
  const std::string doc = "[\"\xC3\xA9\",\n x]";
  JsonDecodeError e("Expecting value", doc, doc.find('x'));
  EXPECT_EQ(e.pos(), 7u);
  EXPECT_EQ(e.lineno(), 2u);
  EXPECT_EQ(e.colno(), 2u);
  EXPECT_STREQ(e.what(), "Expecting value: line 2 column 2 (char 7)");
}

}  // namespace
}  // namespace vm
