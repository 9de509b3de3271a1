// The folder tree of the tree endpoint, from flat lists.
#include <gtest/gtest.h>

#include <string>

#include "notes/handler.h"

namespace mq::notes {
namespace {

NoteFolder f(int64_t id, int64_t parent, std::string name) {
  NoteFolder x;
  x.ID = id;
  x.ParentID = parent;
  x.Name = std::move(name);
  return x;
}

// "id(children...)" for each root, in order.
std::string shape(const std::vector<FolderTreeEntry>& roots) {
  std::string out;
  for (const auto& e : roots) {
    out += std::to_string(e.Folder.ID);
    if (!e.Children.empty()) out += "(" + shape(e.Children) + ")";
    out += " ";
  }
  return out;
}

TEST(FolderTree, BuildsEveryLevelWhateverTheNameOrder) {
  struct Case {
    const char* name;
    std::vector<NoteFolder> folders;  // in name order, as listed
    std::string shape;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"children listed before parents", {f(3, 2, "a"), f(2, 1, "b"), f(1, 0, "c")}, "1(2(3 ) ) "},
      {"parents listed first", {f(1, 0, "a"), f(2, 1, "b"), f(3, 2, "c")}, "1(2(3 ) ) "},
      {"siblings keep the list order", {f(5, 1, "a"), f(1, 0, "b"), f(4, 1, "c"), f(9, 0, "d")}, "1(5 4 ) 9 "},
      {"an orphan's parent is gone: a root", {f(2, 77, "a"), f(1, 0, "b"), f(3, 2, "c")}, "2(3 ) 1 "},
      {"a self-parent is a root", {f(4, 4, "a")}, "4 "},
      {"a cycle is cut at its first folder", {f(6, 7, "a"), f(7, 8, "b"), f(8, 6, "c"), f(9, 8, "d")},
       "6(8(7 9 ) ) "},
  };
  for (const auto& c : cases) {
    auto tree = buildFolderTree(c.folders);
    EXPECT_EQ(shape(tree), c.shape) << c.name;
  }
}

TEST(FolderTree, DeepChainsDoNotRecurse) {
  std::vector<NoteFolder> chain;
  for (int64_t i = 1; i <= 20000; ++i) chain.push_back(f(i, i - 1, "n"));
  auto tree = buildFolderTree(chain);
  ASSERT_EQ(tree.size(), 1u);
  size_t depth = 0;
  const FolderTreeEntry* e = &tree[0];
  while (true) {
    ++depth;
    if (e->Children.empty()) break;
    e = &e->Children[0];
  }
  EXPECT_EQ(depth, 20000u);
  // The entries go away one level at a time (a recursive destructor would
  // use 20,000 frames here).
  while (!tree.empty()) {
    std::vector<FolderTreeEntry> next = std::move(tree[0].Children);
    tree = std::move(next);
  }
}

}  // namespace
}  // namespace mq::notes
