/*
 * Turns a tab's layout tree from JSON into nested values and back, checks it, and adds or removes
 * panes. The public methods are mostly thin entries to recursive walks in the unnamed namespace,
 * which treat a pane as the end of a branch and a split as a list to descend. Reading checks the
 * form alone, so a tree from outside needs `validate` as well before its counts, sizes and ids can
 * be relied on. Nothing is shared between calls: a walk takes or copies its nodes and hands back
 * the resulting tree.
 */
#include "server/code/layout.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace server::code {

namespace {

using Json = nlohmann::json;

// A node on this level or deeper is refused by `validate`: at most 32 splits nest.
constexpr int kDeepestLevel = 32;
constexpr std::size_t kMaxChildren = 64;
// The sizes of a client's split may miss 1 by less than this.
constexpr double kSumTolerance = 0.01;

const char* direction_text(Direction direction) { return direction == Direction::row ? "row" : "column"; }

// The object has exactly these members.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) {
  // The callers list distinct names, so an equal count together with the presence of each name
  // leaves no place for an extra member.
  if (object.size() != names.size()) return false;
  for (auto name : names)
    if (!object.contains(name)) return false;
  return true;
}

// Recurses into the children and gives up on the whole tree at the first node of the wrong form,
// so a caller never gets a partly read layout.
std::optional<Layout> read_node(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "pane") {
    if (!has_exactly(value, {"type", "paneId"})) return std::nullopt;
    const auto& id = value.at("paneId");
    if (!id.is_string()) return std::nullopt;
    return Layout{Layout::Pane{id.get<std::string>()}};
  }
  // The exact member check comes before the `at` calls below, which throw on a missing member.
  if (kind != "split" || !has_exactly(value, {"type", "direction", "sizes", "children"})) return std::nullopt;

  Layout::Split split;
  const auto& direction = value.at("direction");
  if (direction == "row") split.direction = Direction::row;
  else if (direction == "column") split.direction = Direction::column;
  else return std::nullopt;

  const auto& sizes = value.at("sizes");
  if (!sizes.is_array()) return std::nullopt;
  for (const auto& size : sizes) {
    // Only the type is checked: sizes [1, 1] are read as 1.0 and 1.0, and it is `validate` that
    // refuses their sum of 2.
    if (!size.is_number()) return std::nullopt;
    split.sizes.push_back(size.get<double>());
  }
  const auto& children = value.at("children");
  if (!children.is_array()) return std::nullopt;
  for (const auto& child : children) {
    auto node = read_node(child);
    if (!node) return std::nullopt;
    split.children.push_back(std::move(*node));
  }
  return Layout{std::move(split)};
}

void collect_ids(const Layout& node, std::vector<std::string>& out) {
  if (const auto* pane = node.pane()) {
    out.push_back(pane->pane_id);
    return;
  }
  for (const auto& child : node.split()->children) collect_ids(child, out);
}

// `seen` is shared by the whole walk rather than by one split, so an id repeated in two distant
// branches is found too. It gathers ids as the walk goes.
bool valid_node(const Layout& node, int level, const std::set<std::string, std::less<>>& allowed,
                std::set<std::string, std::less<>>& seen) {
  // With the root on level 0, 32 nested splits fill levels 0 to 31 and their panes sit on level
  // 32, which still passes. Checking first also ends the descent there.
  if (level > kDeepestLevel) return false;
  if (const auto* pane = node.pane()) {
    // An empty allowed set holds no id, so it fails every pane.
    return allowed.contains(pane->pane_id) && seen.insert(pane->pane_id).second;
  }
  const auto& split = *node.split();
  const std::size_t n = split.children.size();
  if (n < 2 || n > kMaxChildren || split.sizes.size() != n) return false;
  double sum = 0;
  for (double size : split.sizes) {
    // Written as `!(size > 0)`, the test refuses zero, negatives and NaN alike; `isfinite` adds
    // the infinities.
    if (!std::isfinite(size) || !(size > 0)) return false;
    sum += size;
  }
  // Three sizes of 0.333 sum to 0.999 and pass; three of 0.3 sum to 0.9 and fail. A sum that
  // overflows to infinity fails as well.
  if (!(std::fabs(sum - 1.0) < kSumTolerance)) return false;
  for (const auto& child : split.children)
    if (!valid_node(child, level + 1, allowed, seen)) return false;
  return true;
}

// The insertion walk below a tree that holds `target`.
Layout insert_beside(Layout node, const Layout& fresh, const std::string& target, Direction direction) {
  if (const auto* pane = node.pane()) {
    if (pane->pane_id != target) return node;
    return Layout::even_split({std::move(node), fresh}, direction);
  }
  auto& split = std::get<Layout::Split>(node.node);
  // Looks at direct children only, because sharing a size is possible only in the split that holds
  // the target itself.
  auto is_target = [&](const Layout& child) { return child.pane() && child.pane()->pane_id == target; };
  auto found = std::find_if(split.children.begin(), split.children.end(), is_target);
  auto index = static_cast<std::size_t>(found - split.children.begin());
  // Example: a row of A 0.6 and B 0.4 with C inserted beside A becomes A 0.3, C 0.3, B 0.4. When
  // the direction differs, or the target has no size of its own, the walk below reaches the target
  // leaf and splits that instead.
  if (found != split.children.end() && split.direction == direction && index < split.sizes.size()) {
    // The target and the new pane share the target's size; the other sizes stay.
    double half = split.sizes[index] / 2;
    split.sizes[index] = half;
    split.sizes.insert(split.sizes.begin() + static_cast<std::ptrdiff_t>(index) + 1, half);
    split.children.insert(found + 1, fresh);
    return node;
  }
  // Branches without the target come back unchanged, so visiting all children is harmless.
  for (auto& child : split.children) child = insert_beside(std::move(child), fresh, target, direction);
  return node;
}

// Nothing as a result means that the node has vanished, and the parent then drops the child
// together with its size.
std::optional<Layout> remove_node(const Layout& node, std::string_view id) {
  if (const auto* pane = node.pane()) {
    if (pane->pane_id == id) return std::nullopt;
    return node;
  }
  const auto& split = *node.split();
  Layout::Split kept{split.direction, {}, {}};
  for (std::size_t i = 0; i < split.children.size(); ++i) {
    auto child = remove_node(split.children[i], id);
    if (!child) continue;
    kept.children.push_back(std::move(*child));
    // Keeps the two lists equally long even if the given split had fewer sizes than children.
    kept.sizes.push_back(i < split.sizes.size() ? split.sizes[i] : 0.0);
  }
  if (kept.children.empty()) return std::nullopt;
  // The lone child stands in for the split; one level up, the caller pairs it with the size it
  // holds for the split.
  if (kept.children.size() == 1) return std::move(kept.children.front());
  double sum = 0;
  for (double size : kept.sizes) sum += size;
  // Example: sizes 0.5, 0.25 and 0.25 without the first leave a sum of 0.5, so the two that remain
  // become 0.5 each.
  for (double& size : kept.sizes) size /= sum;
  return Layout{std::move(kept)};
}

}  // namespace

// ---- Layout ----

std::optional<Layout> Layout::read(const Json& value) { return read_node(value); }

Json Layout::json() const {
  if (const auto* leaf = pane()) return Json{{"type", "pane"}, {"paneId", leaf->pane_id}};
  const auto& inner = *split();
  // Starting from an explicit array makes an empty list come out as [] and not as null, which
  // `read` would refuse.
  Json sizes = Json::array();
  for (double size : inner.sizes) sizes.push_back(size);
  Json children = Json::array();
  for (const auto& child : inner.children) children.push_back(child.json());
  return Json{{"type", "split"},
              {"direction", direction_text(inner.direction)},
              {"sizes", std::move(sizes)},
              {"children", std::move(children)}};
}

std::vector<std::string> Layout::ids() const {
  std::vector<std::string> out;
  collect_ids(*this, out);
  return out;
}

bool Layout::validate(const std::set<std::string, std::less<>>& allowed) const {
  std::set<std::string, std::less<>> seen;
  return valid_node(*this, 0, allowed, seen);
}

// ---- operations ----

Layout Layout::leaf(std::string pane_id) { return Layout{Layout::Pane{std::move(pane_id)}}; }

Layout Layout::even_split(std::vector<Layout> children, Direction direction) {
  const std::size_t n = children.size();
  return Layout{Layout::Split{direction, std::vector<double>(n, 1.0 / static_cast<double>(n)), std::move(children)}};
}

std::optional<Layout> Layout::grid(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<Layout> panes;
  for (const auto& id : ids) panes.push_back(leaf(id));
  if (panes.size() <= 3) return row(std::move(panes));
  // Rounds up, so five panes give rows of three and two, and seven give four and three. With at
  // least four panes neither row is empty, as `row` requires.
  auto middle = panes.begin() + static_cast<std::ptrdiff_t>((panes.size() + 1) / 2);
  std::vector<Layout> top(std::make_move_iterator(panes.begin()), std::make_move_iterator(middle));
  std::vector<Layout> bottom(std::make_move_iterator(middle), std::make_move_iterator(panes.end()));
  return even_split({row(std::move(top)), row(std::move(bottom))}, Direction::column);
}

Layout Layout::inserted(std::optional<Layout> current, std::string new_id, const std::optional<std::string>& target,
                              Direction direction) {
  Layout fresh = leaf(std::move(new_id));
  if (!current) return fresh;
  if (target) {
    // The target is looked up first because `insert_beside` returns the tree unchanged when it
    // finds no match, and the new pane would be lost.
    auto ids = current->ids();
    if (std::find(ids.begin(), ids.end(), *target) != ids.end())
      return insert_beside(std::move(*current), fresh, *target, direction);
  }
  // No usable target: the pane joins the root.
  if (auto* root = std::get_if<Layout::Split>(&current->node); root && root->direction == direction) {
    root->children.push_back(std::move(fresh));
    const std::size_t n = root->children.size();
    // Earlier proportions are given up here: a row of 0.7 and 0.3 becomes three parts of 1/3.
    root->sizes.assign(n, 1.0 / static_cast<double>(n));
    return std::move(*current);
  }
  return even_split({std::move(*current), std::move(fresh)}, direction);
}

// An unknown id removes no pane, yet the tree still goes through the rebuilding of its splits.
std::optional<Layout> Layout::removed(const std::optional<Layout>& current, std::string_view id) {
  if (!current) return std::nullopt;
  return remove_node(*current, id);
}

Layout Layout::row(std::vector<Layout> items) {
  if (items.size() == 1) return std::move(items.front());
  return even_split(std::move(items), Direction::row);
}

}  // namespace server::code
