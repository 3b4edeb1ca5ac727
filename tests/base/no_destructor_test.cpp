#include "base/no_destructor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

namespace quorvel {
namespace {

// No exit handler is registered for a static of it, whatever T is.
static_assert(std::is_trivially_destructible_v<NoDestructor<std::map<std::string, std::string>>>);

struct Counted {
  Counted(int* destroyed, std::string text) : destroyed(destroyed), text(std::move(text)) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  std::string text;
};

TEST(NoDestructor, BuildsTheValueInPlaceAndNeverDestroysIt) {
  int destroyed = 0;
  {
    // Short texts: nothing on the heap that the leak check would report.
    NoDestructor<Counted> value(&destroyed, "built");
    EXPECT_EQ(value->text, "built");
    value->text = "changed";
    const auto& seen = value;
    EXPECT_EQ((*seen).text, "changed");
    EXPECT_EQ(seen.get(), value.get());
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(NoDestructor, KeepsTheAlignmentOfItsValue) {
  struct alignas(64) Wide {
    char byte = 0;
  };
  NoDestructor<Wide> a;
  char gap = 0;
  NoDestructor<Wide> b;
  (void)gap;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % 64, 0u);
}

}  // namespace
}  // namespace quorvel
