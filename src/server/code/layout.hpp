// The layout tree of a tab: how its panes are tiled. Inner nodes split an area into a row or a
// column of parts; leaves name panes. Plain values only: no storage, no locks, no input or output.
// Every operation takes trees by value or reference and returns a new tree.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::code {

// "row": the children stand side by side, the first leftmost. "column": they are stacked, the
// first on top.
enum class Direction { row, column };

struct Layout {
  // A leaf: the id of one pane record.
  struct Pane {
    std::string pane_id;
  };
  // An inner node: sizes[i] is the share of the split's extent given to children[i].
  struct Split {
    Direction direction = Direction::row;
    std::vector<double> sizes;
    std::vector<Layout> children;
  };

  std::variant<Pane, Split> node;

  const Pane* pane() const { return std::get_if<Pane>(&node); }
  const Split* split() const { return std::get_if<Split>(&node); }

  // Reads the JSON form: {"type":"pane","paneId":text} or {"type":"split","direction":"row" or
  // "column","sizes":[numbers],"children":[nodes]}, exactly those members at every node. Any
  // other form anywhere in the tree gives nothing. Integers among the sizes read as floats.
  // Counts, sizes, depth and ids are not checked here (see `validate`).
  static std::optional<Layout> read(const nlohmann::json& value);
  // The JSON form that `read` accepts; sizes are written as floating-point numbers.
  nlohmann::json json() const;

  // The pane ids of the leaves, depth first, first child to last.
  std::vector<std::string> ids() const;

  // Whether a tree sent by a client is usable: at most 32 nested splits (no node on level 33,
  // the root being on level 0); each split with 2 to 64 children and as many sizes, every size
  // finite and above zero, their sum (first to last) less than 0.01 away from 1; each pane id in
  // `allowed` and none twice. An empty `allowed` fails every tree.
  bool validate(const std::set<std::string, std::less<>>& allowed) const;

  // The trees that the builders below give have as many sizes as children, summing to 1 within
  // floating-point error. They expect the same of the trees they are given.

  // A pane leaf.
  static Layout leaf(std::string pane_id);
  // A split of the children in their order, each with the size 1/n.
  static Layout even_split(std::vector<Layout> children, Direction direction);
  // One node alone, or a row of two or more with equal sizes. `items` must not be empty.
  static Layout row(std::vector<Layout> items);
  // The tree of a fresh tab holding these panes: nothing for none; one to three panes in one
  // row; four or more as a column of two rows, the first holding the first ceil(n/2) panes.
  static std::optional<Layout> grid(const std::vector<std::string>& ids);
  // The tree with one more pane. Beside `target` when the tree holds it: within a split of
  // `direction` that has the target as a direct child, the new pane follows the target and the two
  // share the target's size; elsewhere the target leaf becomes a 0.5/0.5 split of `direction`.
  // Without a usable target the pane joins the root: appended to a root split of `direction`, all
  // of its sizes then equal, or else the root and the pane become a 0.5/0.5 split of `direction`.
  // No current tree gives the pane alone. No limit of `validate` is enforced.
  static Layout inserted(std::optional<Layout> current, std::string new_id, const std::optional<std::string>& target,
                         Direction direction);
  // The tree without the pane `id`, or nothing when no pane is left. Every split is rebuilt with
  // its remaining sizes divided by their sum, also one that lost no child; a split left with one
  // child is replaced by that child, which takes the split's size. Collapsed levels are not merged
  // into a parent of the same direction.
  static std::optional<Layout> removed(const std::optional<Layout>& current, std::string_view id);
};


}  // namespace server::code
