/*
 * Checks that a Secret leaves zeros behind when it is moved from, assigned over, shrunk or
 * cleared, by keeping a raw pointer into its buffer and reading through it afterwards.
 */
#include "platform/pgclient/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace web::pgclient {
namespace {

bool zeros(const char* at, std::size_t size) {
  return std::all_of(at, at + size, [](char c) { return c == '\0'; });
}

TEST(Secret, WipesWhatItGivesUp) {
  // Short texts live inside the object, where a plain string's move leaves them behind.
  for (const std::string_view text : {"pw", "a password long enough to live on the heap"}) {
    SCOPED_TRACE(text);
    Secret moved(text);
    const char* inside = moved.data();
    const std::size_t size = moved.size();
    Secret taker(std::move(moved));
    EXPECT_EQ(taker.View(), text);
    // An equal address means the heap buffer itself changed hands, so no copy stayed behind.
    if (taker.data() != inside) {
      EXPECT_TRUE(zeros(inside, size)) << "move left a copy";
    }

    Secret assigned(text);
    const char* old = assigned.data();
    assigned = Secret(std::string_view("x"));
    // With another address the old buffer may be freed and must not be read.
    if (assigned.data() == old) {
      // The new text "x" takes byte 0, so the check starts at byte 1.
      EXPECT_TRUE(zeros(old + 1, size - 1)) << "assignment left the old text";
    }

    Secret shrunk(text);
    shrunk.Shrink(1);
    EXPECT_EQ(shrunk.View(), text.substr(0, 1));
    EXPECT_TRUE(zeros(shrunk.data() + 1, size - 1));

    Secret cleared(text);
    const char* at = cleared.data();
    cleared.Clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_TRUE(zeros(at, size)) << "the buffer is kept, wiped";
  }
}

}  // namespace
}  // namespace web::pgclient
