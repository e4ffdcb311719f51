/*
 * Checks that context() wraps an error so that short_text gives only the outermost message,
 * full_text joins the chain outermost first with ": ", the root's kind carries outward, and
 * cause() reaches the next error inward.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace ferrows {
namespace {

TEST(Error, ShortAndFullText) {
  Error root("permission denied", ErrorKind::io);
  Error mid = root.context("failed to read config file: /x");
  Error top = mid.context("startup");
  EXPECT_EQ(top.short_text(), "startup");
  EXPECT_EQ(top.full_text(), "startup: failed to read config file: /x: permission denied");
  EXPECT_EQ(top.kind(), ErrorKind::io);  // the kind of the root cause travels outward
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->short_text(), "failed to read config file: /x");
  EXPECT_EQ(Error("alone").full_text(), "alone");
}

}  // namespace
}  // namespace ferrows
