// The menu entries a backend shows: positions, refusals and the search through submenus.
#include <gtest/gtest.h>

#include "platform/shell/shell.hpp"

namespace vornu::shell {
namespace {

TEST(Menu, EntriesMoveByPositionAndRefuseWhatCannotBe) {
  auto a = MenuItem::action("a", "A");
  auto b = MenuItem::action("b", "B", false);
  auto sep = MenuItem::separator();
  Menu menu({a, sep});
  EXPECT_TRUE(menu.insert(1, b));
  EXPECT_EQ(menu.entries(), (std::vector{a, b, sep}));
  EXPECT_FALSE(menu.insert(0, b));  // already in
  EXPECT_FALSE(menu.insert(5, MenuItem::separator()));  // past the end
  EXPECT_TRUE(menu.insert(3, MenuItem::separator()));  // at the end
  EXPECT_TRUE(menu.remove(b));
  EXPECT_FALSE(menu.remove(b));
  EXPECT_EQ(menu.entries().size(), 3u);

  // Items change in place; a submenu's items are found from the bar.
  auto inner = std::make_shared<Menu>(std::vector{MenuItem::check("c", "C", true), MenuItem::separator()});
  Menu bar({MenuItem::submenu("View", inner)});
  auto c = bar.find("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->checked());
  c->set_checked(false);
  c->set_text("See");
  c->set_enabled(false);
  EXPECT_EQ(inner->entries()[0]->text(), "See");
  EXPECT_FALSE(inner->entries()[0]->enabled());
  EXPECT_FALSE(bar.find(""));  // separators and submenus carry no id
  EXPECT_FALSE(bar.find("missing"));
}

}  // namespace
}  // namespace vornu::shell
