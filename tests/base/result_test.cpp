/*
 * Exercises TRY over a small chain: two digits are parsed, their sum is checked, and the first
 * failure returns its own error.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Errf("not a digit: {}", c);
  return c - '0';
}

Status check_even(int v) {
  if (v % 2) return Err("odd");
  return Ok();
}

Result<int> sum_even_digits(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  // TRY also carries a Status error into a Result<int>: '1' and '2' make 3, so "odd" leaves here.
  TRY(check_even(x + y));
  return x + y;
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_even_digits('1', '3').value(), 4);
  EXPECT_EQ(sum_even_digits('x', '3').error(), "not a digit: x");
  EXPECT_EQ(sum_even_digits('1', 'y').error(), "not a digit: y");
  EXPECT_EQ(sum_even_digits('1', '2').error(), "odd");
}

}  // namespace
}  // namespace quorvel
