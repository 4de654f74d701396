// The layout tree of a tab as plain values: its JSON reader and writer, the leaf order, the
// validity rule, and the grid, insert and remove operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/code/layout.hpp"

namespace {

using nlohmann::json;
using server::code::Direction;
using server::code::Layout;
using Ids = std::set<std::string, std::less<>>;

// The two members here are the whole pane form: the reader refuses a pane that lacks `paneId` or
// carries anything more, so adding a member here would make every tree unreadable.
json P(const std::string& id) { return {{"type", "pane"}, {"paneId", id}}; }

// Sizes and children are taken as given and never compared, so a test can build a split whose
// counts differ or whose sizes are zero, negative or infinite and leave the judgement to `read` or
// `validate`.
json S(const char* direction, std::vector<double> sizes, std::vector<json> children) {
  // Starts as an explicit array because a default json is null and would stay null when `sizes` is
  // empty; the form `row({}, {})` needs `[]` to be readable.
  json out_sizes = json::array();
  for (double size : sizes) out_sizes.push_back(size);
  return {{"type", "split"}, {"direction", direction}, {"sizes", out_sizes}, {"children", children}};
}

json row(std::vector<double> sizes, std::vector<json> children) { return S("row", sizes, children); }
json column(std::vector<double> sizes, std::vector<json> children) { return S("column", sizes, children); }

Layout tree(const json& value) {
  auto read = Layout::read(value);
  if (!read) ADD_FAILURE() << "unreadable: " << value;
  return read.value_or(Layout{Layout::Pane{"?"}});
}

// Null stands for a tab without panes in the case tables. It has to be caught before `tree`,
// because the reader refuses null and would report a failure.
std::optional<Layout> maybe_tree(const json& value) {
  if (value.is_null()) return std::nullopt;
  return tree(value);
}

// The way back from `maybe_tree`: no layout becomes null, so results and expected values can be
// compared as json, with or without a pane left.
json form(const std::optional<Layout>& layout) { return layout ? layout->json() : json(nullptr); }

// A chain of `splits` nested row splits, each holding a pane and the next split; panes p0, p1, ...
// and the innermost "leaf".
json chain(int splits, int index = 0) {
  // The innermost level is a pane, not a split, so `splits` is exactly the nesting depth: chain(2)
  // is a row of p0 and a row of p1 and "leaf".
  if (splits == 0) return P("leaf");
  return row({0.5, 0.5}, {P("p" + std::to_string(index)), chain(splits - 1, index + 1)});
}

// Must name the same panes as `chain`, one more than there are splits; a missing id would make
// validation fail for the id and hide the depth limit under test.
Ids chain_ids(int splits) {
  Ids ids{"leaf"};
  for (int i = 0; i < splits; ++i) ids.insert("p" + std::to_string(i));
  return ids;
}

// A row of `n` panes c0, c1, ..., sizes 1/n.
json wide_row(int n) {
  std::vector<json> children;
  for (int i = 0; i < n; ++i) children.push_back(P("c" + std::to_string(i)));
  // The parentheses matter: they give n copies of 1/n, where braces would give a list of the two
  // values n and 1/n.
  return row(std::vector<double>(n, 1.0 / n), children);
}

Ids wide_ids(int n) {
  Ids ids;
  for (int i = 0; i < n; ++i) ids.insert("c" + std::to_string(i));
  return ids;
}

TEST(LayoutTree, ReadsAndWritesTheJsonForm) {
  json value = column({0.6, 0.4}, {row({0.25, 0.75}, {P("a"), P("b")}), P("c")});
  auto layout = Layout::read(value);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->json(), value);
  ASSERT_TRUE(layout->split());
  EXPECT_EQ(layout->split()->direction, Direction::column);
  EXPECT_EQ(layout->split()->sizes, (std::vector<double>{0.6, 0.4}));

  // Integer sizes read as floats and are written as floats; the reader does not judge them.
  auto integers = Layout::read(json::parse(R"({"type":"split","direction":"row","sizes":[1,1],)"
                                           R"("children":[{"type":"pane","paneId":"a"},{"type":"pane","paneId":"b"}]})"));
  ASSERT_TRUE(integers);
  EXPECT_EQ(integers->split()->sizes, (std::vector<double>{1.0, 1.0}));
  // The text is checked because json equality treats 1 and 1.0 as the same number and so could not
  // show that the sizes are written as floats.
  EXPECT_NE(integers->json().dump().find(R"("sizes":[1.0,1.0])"), std::string::npos) << integers->json().dump();
  // Both ids are allowed and the counts match, so the refusal comes from the sizes, which sum to
  // 2.
  EXPECT_FALSE(integers->validate({"a", "b"}));

  // Form only: counts are for validation.
  EXPECT_TRUE(Layout::read(row({}, {})));
  EXPECT_TRUE(Layout::read(row({1.0}, {P("a"), P("b")})));
}

TEST(LayoutTree, ReaderRefusesAnyOtherForm) {
  // The split cases below are mostly this readable split with one member changed, so a refusal
  // points at that member.
  json good_split = row({0.5, 0.5}, {P("a"), P("b")});
  // Works on a copy, and assigning by key either replaces a member or adds one: `sizes` is
  // replaced, while `paneId` becomes the extra member of a split.
  auto with = [&](const std::string& member, json value) {
    json out = good_split;
    out[member] = std::move(value);
    return out;
  };
  auto without = [&](const std::string& member) {
    json out = good_split;
    out.erase(member);
    return out;
  };
  struct Case {
    std::string what;
    json value;
  } cases[] = {
      {"null", nullptr},
      {"an array", json::array({P("a")})},
      {"text", "pane"},
      {"no type", {{"paneId", "a"}}},
      {"type Pane", {{"type", "Pane"}, {"paneId", "a"}}},
      {"type as a number", {{"type", 1}, {"paneId", "a"}}},
      {"unknown type", {{"type", "leaf"}, {"paneId", "a"}}},
      {"pane without paneId", {{"type", "pane"}}},
      {"paneId as a number", {{"type", "pane"}, {"paneId", 7}}},
      {"paneId null", {{"type", "pane"}, {"paneId", nullptr}}},
      {"pane with an extra member", {{"type", "pane"}, {"paneId", "a"}, {"size", 1}}},
      {"pane with split members", {{"type", "pane"}, {"paneId", "a"}, {"direction", "row"}}},
      {"split without sizes", without("sizes")},
      {"split without children", without("children")},
      {"split without direction", without("direction")},
      {"split with an extra member", with("paneId", "a")},
      {"direction Row", with("direction", "Row")},
      {"direction horizontal", with("direction", "horizontal")},
      {"direction as a number", with("direction", 0)},
      {"sizes as an object", with("sizes", json::object())},
      {"a size as text", with("sizes", json::array({0.5, "0.5"}))},
      {"a size null", with("sizes", json::array({0.5, nullptr}))},
      {"a size as an array", with("sizes", json::array({0.5, json::array({0.5})}))},
      {"children as an object", with("children", json::object())},
      {"a child as text", with("children", json::array({P("a"), "b"}))},
      {"a deep child of the wrong form",
       column({0.5, 0.5}, {P("x"), row({0.5, 0.5}, {P("a"), {{"type", "pane"}, {"paneId", false}}})})},
  };
  // One wrong node is enough to refuse the whole value: in the last case only the paneId of a pane
  // two levels down is wrong, and still no partial tree comes back.
  for (const auto& c : cases) EXPECT_FALSE(Layout::read(c.value)) << c.what;
}

TEST(LayoutTree, IdsAreTheLeavesDepthFirst) {
  // Panes sit at three depths here, so the expected a, b, c, d follows only from finishing each
  // child before its next sibling; a level-by-level walk would give d first.
  auto layout = tree(column({0.5, 0.5}, {row({0.5, 0.5}, {P("a"), column({0.5, 0.5}, {P("b"), P("c")})}), P("d")}));
  EXPECT_EQ(layout.ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(tree(P("x")).ids(), (std::vector<std::string>{"x"}));
}

TEST(LayoutTree, ValidationBoundaries) {
  // The smallest double above zero. Added to 1 it is lost in rounding, so the sum stays 1 and the
  // case shows that a size need only be positive, with no lower limit.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with every bound, so a check that only looks for sizes or sums out of range
  // would let it pass. Like infinity it has no JSON text form, which is why these trees are built
  // as values and not parsed.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Ids ab{"a", "b"};
  std::vector<json> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back(P("c" + std::to_string(i)));
  // `allowed` may hold more ids than the tree uses, as the lone pane "a" with a and b allowed
  // shows, but each pane must be in it and may occur only once.
  struct Case {
    std::string what;
    json value;
    Ids allowed;
    bool valid;
  } cases[] = {
      {"a lone allowed pane", P("a"), ab, true},
      {"a pane outside the allowed set", P("z"), ab, false},
      {"any pane with nothing allowed", P("a"), {}, false},
      {"a split with nothing allowed", row({0.5, 0.5}, {P("a"), P("b")}), {}, false},
      {"halves", row({0.5, 0.5}, {P("a"), P("b")}), ab, true},
      {"sum 0.995", row({0.5, 0.495}, {P("a"), P("b")}), ab, true},
      {"sum 0.99", row({0.5, 0.49}, {P("a"), P("b")}), ab, false},
      {"sum 1.005", row({0.5, 0.505}, {P("a"), P("b")}), ab, true},
      {"sum 1.01", row({0.5, 0.51}, {P("a"), P("b")}), ab, false},
      {"a zero size", row({1, 0}, {P("a"), P("b")}), ab, false},
      {"a negative size", row({1.5, -0.5}, {P("a"), P("b")}), ab, false},
      {"an infinite size", row({inf, 0.5}, {P("a"), P("b")}), ab, false},
      {"a size that is not a number", row({nan, 0.5}, {P("a"), P("b")}), ab, false},
      {"the smallest denormal size", row({1, tiny}, {P("a"), P("b")}), ab, true},
      {"one child", row({1}, {P("a")}), ab, false},
      {"fewer sizes than children", row({1}, {P("a"), P("b")}), ab, false},
      {"more sizes than children", row({0.5, 0.25, 0.25}, {P("a"), P("b")}), ab, false},
      {"a repeated id", row({0.5, 0.5}, {P("a"), P("a")}), ab, false},
      {"a repeated id in another split", column({0.5, 0.5}, {row({0.5, 0.5}, {P("a"), P("b")}), P("a")}), ab, false},
      {"a bad size below a good split", column({0.5, 0.5}, {row({0.9, 0.9}, {P("a"), P("b")}), P("c")}),
       {"a", "b", "c"}, false},
      {"64 children", wide_row(64), wide_ids(64), true},
      {"65 children", row(std::vector<double>(65, 1.0 / 65), sixty_five), wide_ids(65), false},
      {"32 nested splits", chain(32), chain_ids(32), true},
      {"33 nested splits", chain(33), chain_ids(33), false},
  };
  // The table fixes the limits from both sides: sums of 0.995 and 1.005 pass while 0.99 and 1.01
  // fail, 64 children pass and 65 fail, 32 nested splits pass and 33 fail.
  for (const auto& c : cases) EXPECT_EQ(tree(c.value).validate(c.allowed), c.valid) << c.what;
}

TEST(LayoutTree, SplitGivesEqualSizes) {
  auto three = Layout::even_split({tree(P("a")), tree(P("b")), tree(P("c"))}, Direction::column);
  EXPECT_EQ(three.json(), column({1.0 / 3, 1.0 / 3, 1.0 / 3}, {P("a"), P("b"), P("c")}));
  // A single child comes back bare, because a split with one child would not pass validation.
  EXPECT_EQ(Layout::row({tree(P("a"))}).json(), P("a"));
  EXPECT_EQ(Layout::row({tree(P("a")), tree(P("b"))}).json(), row({0.5, 0.5}, {P("a"), P("b")}));
}

TEST(LayoutTree, GridOfZeroToFiveIds) {
  // Written as the same division that gives an equal share of three, since the sizes are compared
  // exactly and a rounded literal such as 0.333 would not match.
  const double third = 1.0 / 3;
  struct Case {
    std::vector<std::string> ids;
    json expected;
  } cases[] = {
      {{}, nullptr},
      {{"a"}, P("a")},
      {{"a", "b"}, row({0.5, 0.5}, {P("a"), P("b")})},
      {{"a", "b", "c"}, row({third, third, third}, {P("a"), P("b"), P("c")})},
      {{"a", "b", "c", "d"},
       column({0.5, 0.5}, {row({0.5, 0.5}, {P("a"), P("b")}), row({0.5, 0.5}, {P("c"), P("d")})})},
      {{"a", "b", "c", "d", "e"},
       column({0.5, 0.5}, {row({third, third, third}, {P("a"), P("b"), P("c")}), row({0.5, 0.5}, {P("d"), P("e")})})},
  };
  // Up to three ids stay in one row; from four on there are two rows of equal height, the first
  // taking the odd pane, so five ids become three above two. No ids give no layout, compared as
  // null.
  for (const auto& c : cases) EXPECT_EQ(form(Layout::grid(c.ids)), c.expected) << c.ids.size() << " ids";
}

TEST(LayoutTree, InsertByDirectionAndTarget) {
  // The sizes are unequal on purpose. Inserting beside b halves only its share, 0.25 into 0.125
  // and 0.125, while inserting without a target levels all four to 0.25; with equal sizes these
  // rules would be harder to tell apart.
  const json abc = row({0.5, 0.25, 0.25}, {P("a"), P("b"), P("c")});
  // The root column and its inner row run in different directions, so each target shows which
  // split reacts: a column insert at c divides its 0.4 into 0.2 and 0.2, while a row insert there
  // wraps c in a new split that keeps the 0.4.
  const json nested = column({0.6, 0.4}, {row({0.5, 0.5}, {P("a"), P("b")}), P("c")});
  struct Case {
    std::string what;
    json current;  // null: an empty tab
    std::optional<std::string> target;
    Direction direction;
    json expected;
  } cases[] = {
      {"into an empty tab", nullptr, std::nullopt, Direction::column, P("n")},
      {"into an empty tab with a target", nullptr, "a", Direction::row, P("n")},
      {"beside a lone pane", P("a"), "a", Direction::row, row({0.5, 0.5}, {P("a"), P("n")})},
      {"under a lone pane without a target", P("a"), std::nullopt, Direction::column,
       column({0.5, 0.5}, {P("a"), P("n")})},
      {"beside the middle of a row", abc, "b", Direction::row,
       row({0.5, 0.125, 0.125, 0.25}, {P("a"), P("b"), P("n"), P("c")})},
      {"beside the last of a row", abc, "c", Direction::row,
       row({0.5, 0.25, 0.125, 0.125}, {P("a"), P("b"), P("c"), P("n")})},
      {"under the middle of a row", abc, "b", Direction::column,
       row({0.5, 0.25, 0.25}, {P("a"), column({0.5, 0.5}, {P("b"), P("n")}), P("c")})},
      {"into a row without a target", abc, std::nullopt, Direction::row,
       row({0.25, 0.25, 0.25, 0.25}, {P("a"), P("b"), P("c"), P("n")})},
      {"under a row without a target", abc, std::nullopt, Direction::column, column({0.5, 0.5}, {abc, P("n")})},
      {"with a target that is not in the tree", abc, "zz", Direction::row,
       row({0.25, 0.25, 0.25, 0.25}, {P("a"), P("b"), P("c"), P("n")})},
      {"beside a pane of a nested row", nested, "a", Direction::row,
       column({0.6, 0.4}, {row({0.25, 0.25, 0.5}, {P("a"), P("n"), P("b")}), P("c")})},
      {"under a pane of a nested row", nested, "b", Direction::column,
       column({0.6, 0.4}, {row({0.5, 0.5}, {P("a"), column({0.5, 0.5}, {P("b"), P("n")})}), P("c")})},
      {"under a pane of the root column", nested, "c", Direction::column,
       column({0.6, 0.2, 0.2}, {row({0.5, 0.5}, {P("a"), P("b")}), P("c"), P("n")})},
      {"beside a pane of the root column", nested, "c", Direction::row,
       column({0.6, 0.4}, {row({0.5, 0.5}, {P("a"), P("b")}), row({0.5, 0.5}, {P("c"), P("n")})})},
      {"into a column of a row without a target", nested, std::nullopt, Direction::row,
       row({0.5, 0.5}, {nested, P("n")})},
  };
  for (const auto& c : cases) {
    // An absent target and one not found in the tree lead to the same result: the pane joins the
    // root split if the direction matches, otherwise root and new pane become the halves of a new
    // split.
    auto result = Layout::inserted(maybe_tree(c.current), "n", c.target, c.direction);
    EXPECT_EQ(result.json(), c.expected) << c.what;
  }
}

TEST(LayoutTree, RemoveRenormalisesAndCollapses) {
  // The remaining sizes are divided by their sum: 0.25 and 0.25 become 0.5 each. A split left with
  // one child is replaced by that child, which takes over the split's own share, as "a" does with
  // 0.6 in the nested case.
  struct Case {
    std::string what;
    json current;  // null: no tree
    std::string id;
    json expected;  // null: no pane left
  } cases[] = {
      {"from no tree", nullptr, "a", nullptr},
      {"the only pane", P("a"), "a", nullptr},
      {"another id from a lone pane", P("a"), "b", P("a")},
      {"one of two", row({0.3, 0.7}, {P("a"), P("b")}), "a", P("b")},
      {"the last of a row of three", row({0.25, 0.25, 0.5}, {P("a"), P("b"), P("c")}), "c",
       row({0.5, 0.5}, {P("a"), P("b")})},
      {"from a nested row", column({0.6, 0.4}, {row({0.5, 0.5}, {P("a"), P("b")}), P("c")}), "b",
       column({0.6, 0.4}, {P("a"), P("c")})},
      {"an id that is not there", column({2, 2}, {row({1, 3}, {P("a"), P("b")}), P("c")}), "zz",
       column({0.5, 0.5}, {row({0.25, 0.75}, {P("a"), P("b")}), P("c")})},
      {"a pane beside a split that lost nothing", row({0.2, 0.2, 0.2}, {P("a"), column({1, 1}, {P("b"), P("c")}), P("d")}),
       "d", row({0.5, 0.5}, {P("a"), column({0.5, 0.5}, {P("b"), P("c")})})},
      {"a collapse into a parent of the same direction",
       row({0.5, 0.5}, {P("a"), column({0.5, 0.5}, {P("b"), row({0.5, 0.5}, {P("c"), P("d")})})}), "b",
       row({0.5, 0.5}, {P("a"), row({0.5, 0.5}, {P("c"), P("d")})})},
  };
  // Two results are easy to miss: an id that is not there still normalises every level, turning 2,
  // 2 into halves and 1, 3 into 0.25, 0.75, and a row that moves up into a row stays nested and is
  // not merged.
  for (const auto& c : cases) EXPECT_EQ(form(Layout::removed(maybe_tree(c.current), c.id)), c.expected) << c.what;
}

TEST(LayoutTree, GrownTreesStayValid) {
  // Panes added one at a time in every way and then removed keep a valid tree throughout.
  std::optional<Layout> layout;
  // Kept in step with the tree after each insert and remove, so validation also notices a pane
  // that should have gone.
  Ids ids;
  const Direction directions[] = {Direction::row, Direction::column};
  for (int i = 0; i < 12; ++i) {
    std::string id = "p" + std::to_string(i);
    std::optional<std::string> target;
    // Every third pane goes in without a target. For the others i / 2 is below i, so the target is
    // already in the tree: p7 is placed at p3, for instance.
    if (i % 3 != 0) target = "p" + std::to_string(i / 2);
    layout = Layout::inserted(layout, id, target, directions[i % 2]);
    ids.insert(id);
    ASSERT_TRUE(layout->validate(ids)) << layout->json();
  }
  for (int i = 0; i < 11; ++i) {
    // 5 and 12 share no factor, so the steps visit different panes in a scattered order, 0, 5, 10,
    // 3, 8 and so on; the eleven removals leave just p7.
    std::string id = "p" + std::to_string((i * 5) % 12);
    layout = Layout::removed(layout, id);
    ids.erase(id);
    // Comes before the dereference below: a pane must still be left after each of these removals.
    ASSERT_TRUE(layout);
    ASSERT_TRUE(layout->validate(ids)) << layout->json();
  }
  // Taking out the last id has to give no layout at all, not an empty split.
  EXPECT_FALSE(Layout::removed(layout, *ids.begin()));
}

}  // namespace
