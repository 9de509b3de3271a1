// Label rows on both engines: the system seed, free slugs, parents, loops
// and subtree deletion.
#include <gtest/gtest.h>

#include <thread>

#include "accounts/people.h"
#include "accounts/labels.h"
#include "db/db_fixture.h"

namespace mq::accounts {
namespace {


class Labels : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kAnn));
    ASSERT_TRUE(add_user(kBob));
  }
  models::Label label(int64_t id) {
    auto all = GetLabels(kAnn);
    EXPECT_TRUE(all);
    if (all)
      for (const auto& l : *all)
        if (l.ID == id) return l;
    auto other = GetLabels(kBob);
    if (other)
      for (const auto& l : *other)
        if (l.ID == id) return l;
    ADD_FAILURE() << "no label " << id;
    return {};
  }
  int64_t make(const char* name, std::optional<int64_t> parent = std::nullopt, const char* owner = kAnn) {
    auto id = CreateLabelForUser(owner, name, "", parent);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  std::vector<std::string> slugs(const char* owner = kAnn) {
    std::vector<std::string> out;
    if (auto all = GetLabels(owner))
      for (const auto& l : *all) out.push_back(l.Slug);
    return out;
  }
};

TEST_P(Labels, SystemLabelsAreSeededOnce) {
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  auto all = GetLabels(kAnn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kSystemLabels.size());
  for (size_t i = 0; i < kSystemLabels.size(); ++i) {
    const auto& l = (*all)[i];
    EXPECT_EQ(l.Name, kSystemLabels[i].Name);
    EXPECT_EQ(l.Slug, kSystemLabels[i].Slug);
    EXPECT_EQ(l.Color, kSystemLabels[i].Color);
    EXPECT_EQ(l.SortOrder, kSystemLabels[i].SortOrder);
    EXPECT_TRUE(l.IsSystem);
    EXPECT_FALSE(l.IsHidden);
    EXPECT_FALSE(l.ParentID.has_value());
    EXPECT_EQ(l.Email, kAnn);
  }
  EXPECT_TRUE(slugs(kBob).empty());
}

TEST_P(Labels, SeedFailureNamesTheLabel) {
  if (!is_sqlite()) GTEST_SKIP() << "MariaDB's INSERT IGNORE also ignores a missing owner";
  auto r = EnsureSystemLabels("nobody@example.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to create system label inbox: ", 0), 0u) << r.error().message();
  EXPECT_EQ(count("labels"), 0);
}

TEST_P(Labels, SeedKeepsALabelThatHoldsASystemSlug) {
  auto own = CreateLabel(kAnn, "My spam", "spam", "#123456", std::nullopt);
  ASSERT_TRUE(own);
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  auto spam = GetLabelBySlug(kAnn, "spam");
  ASSERT_TRUE(spam && *spam);
  EXPECT_EQ((*spam)->ID, *own);
  EXPECT_EQ((*spam)->Name, "My spam");
  EXPECT_EQ((*spam)->Color, "#123456");
  EXPECT_FALSE((*spam)->IsSystem);
  EXPECT_EQ(count("labels"), 7);
}

TEST_P(Labels, CreationProbesForAFreeSlug) {
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Inbox", "inbox-1"}, {"All Mail", "all-mail-1"}, {"Work", "work"},
      {"work", "work-1"},   {"WORK", "work-2"},         {"!!!", "label"},
  };
  for (const auto& c : cases) {
    int64_t id = make(c.name);
    auto l = label(id);
    EXPECT_EQ(l.Slug, c.slug) << c.name;
    EXPECT_EQ(l.Name, c.name);
    EXPECT_EQ(l.Color, kDefaultLabelColor);
    EXPECT_FALSE(l.IsSystem);
  }
  // Another owner's slugs do not count.
  EXPECT_EQ(label(make("Work", std::nullopt, kBob)).Slug, "work");
}

TEST_P(Labels, NewLabelGoesAfterTheHighestSortOrder) {
  EXPECT_EQ(label(make("First")).SortOrder, 1);  // the owner had no label
  ASSERT_TRUE(pool().exec("INSERT INTO labels (email, name, slug, color, sort_order) VALUES (?, 'INBOX/Lists', "
                          "'inbox-lists', ?, ?)",
                          {kAnn, kFolderLabelColor, kFolderLabelSortOrder}));
  EXPECT_EQ(label(make("Next")).SortOrder, 101);
  auto colored = CreateLabelForUser(kAnn, "Red", "#ff0000", std::nullopt);
  ASSERT_TRUE(colored);
  EXPECT_EQ(label(*colored).Color, "#ff0000");
  EXPECT_EQ(label(*colored).SortOrder, 102);
}

TEST_P(Labels, CreateLabelStoresExactlyWhatItIsGiven) {
  auto id = CreateLabel(kAnn, "Newsletters", "filter-news", "#00ff00", std::nullopt);
  ASSERT_TRUE(id);
  auto l = label(*id);
  EXPECT_EQ(l.Slug, "filter-news");
  EXPECT_EQ(l.Color, "#00ff00");
  EXPECT_EQ(l.SortOrder, 0);
  EXPECT_FALSE(l.IsSystem);

  auto dup = CreateLabel(kAnn, "Other", "filter-news", "#000000", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_violation(dup.error())) << dup.error().message();
  EXPECT_EQ(count("labels"), 1);
}

TEST_P(Labels, ParentMustBeOneOfTheOwnersLabels) {
  int64_t mine = make("Projects");
  int64_t theirs = make("Theirs", std::nullopt, kBob);
  EXPECT_EQ(label(make("Alpha", mine)).ParentID, mine);
  EXPECT_FALSE(label(make("Beta", theirs)).ParentID.has_value());
  EXPECT_FALSE(label(make("Gamma", 999999)).ParentID.has_value());
  auto direct = CreateLabel(kAnn, "Delta", "delta", "#111111", theirs);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(label(*direct).ParentID.has_value());

  int64_t child = make("Child");
  ASSERT_TRUE(UpdateLabel(kAnn, child, "Child", "#222222", theirs));
  EXPECT_FALSE(label(child).ParentID.has_value());
  ASSERT_TRUE(UpdateLabel(kAnn, child, "Child", "#222222", mine));
  EXPECT_EQ(label(child).ParentID, mine);
  ASSERT_TRUE(UpdateLabel(kAnn, child, "Child", "#222222", std::nullopt));
  EXPECT_FALSE(label(child).ParentID.has_value());
}

TEST_P(Labels, UpdateRenamesButKeepsTheSlug) {
  int64_t id = make("Work");
  ASSERT_TRUE(UpdateLabel(kAnn, id, "Job", "#abcdef", std::nullopt));
  auto l = label(id);
  EXPECT_EQ(l.Name, "Job");
  EXPECT_EQ(l.Color, "#abcdef");
  EXPECT_EQ(l.Slug, "work");
}

TEST_P(Labels, SystemAndForeignLabelsAreNeitherChangedNorDeleted) {
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  auto inbox = GetLabelBySlug(kAnn, "inbox");
  ASSERT_TRUE(inbox && *inbox);
  int64_t theirs = make("Theirs", std::nullopt, kBob);
  int64_t parent = make("Parent");

  EXPECT_TRUE(UpdateLabel(kAnn, (*inbox)->ID, "Renamed", "#000000", parent));
  EXPECT_TRUE(UpdateLabel(kAnn, (*inbox)->ID, "Renamed", "#000000", (*inbox)->ID));
  EXPECT_TRUE(UpdateLabel(kAnn, theirs, "Stolen", "#000000", std::nullopt));
  EXPECT_TRUE(UpdateLabel(kAnn, 999999, "Ghost", "#000000", std::nullopt));
  EXPECT_TRUE(DeleteLabel(kAnn, (*inbox)->ID));
  EXPECT_TRUE(DeleteLabel(kAnn, theirs));
  EXPECT_TRUE(DeleteLabel(kAnn, 999999));

  auto after = GetLabelBySlug(kAnn, "inbox");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->Name, "Inbox");
  EXPECT_EQ((*after)->Color, "#03a9f4");
  EXPECT_FALSE((*after)->ParentID.has_value());
  EXPECT_EQ(label(theirs).Name, "Theirs");
  EXPECT_EQ(count("labels"), 7 + 2);
}

TEST_P(Labels, AMoveThatWouldFormALoopIsRefused) {
  int64_t a = make("A");
  int64_t b = make("B", a);
  int64_t c = make("C", b);
  struct Case {
    const char* what;
    int64_t id, parent;
  } cases[] = {
      {"own parent", a, a},
      {"under its child", a, b},
      {"under its grandchild", a, c},
      {"child under grandchild", b, c},
  };
  for (const auto& k : cases) {
    auto before = label(k.id);
    auto r = UpdateLabel(kAnn, k.id, "Moved", "#000000", k.parent);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << k.what;
    auto after = label(k.id);
    EXPECT_EQ(after.Name, before.Name) << k.what;
    EXPECT_EQ(after.ParentID, before.ParentID) << k.what;
  }
  // Moving a grandchild up to the top and its old parent under it is fine.
  ASSERT_TRUE(UpdateLabel(kAnn, c, "C", "#000000", std::nullopt));
  ASSERT_TRUE(UpdateLabel(kAnn, b, "B", "#000000", c));
  EXPECT_EQ(label(b).ParentID, c);
}

TEST_P(Labels, ConcurrentCrossMovesNeverFormALoop) {
  for (int round = 0; round < 10; ++round) {
    int64_t a = make(("A" + std::to_string(round)).c_str());
    int64_t b = make(("B" + std::to_string(round)).c_str());
    Status ra, rb;
    std::thread t1([&] { ra = UpdateLabel(kAnn, a, "A", "#000000", b); });
    std::thread t2([&] { rb = UpdateLabel(kAnn, b, "B", "#000000", a); });
    t1.join();
    t2.join();
    EXPECT_NE(ra.has_value(), rb.has_value()) << "round " << round;  // exactly one move wins
    for (const auto& r : {ra, rb}) {
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << r.error().message();
      }
    }
    EXPECT_FALSE(label(a).ParentID == b && label(b).ParentID == a) << "round " << round;
  }
}

TEST_P(Labels, DeletingALabelDeletesItsSubtreeAndLinksButNotMessages) {
  ASSERT_TRUE(EnsureSystemLabels(kAnn));
  auto inbox = GetLabelBySlug(kAnn, "inbox");
  ASSERT_TRUE(inbox && *inbox);
  int64_t top = make("Top");
  int64_t mid = make("Mid", top);
  int64_t leaf = make("Leaf", mid);
  int64_t other = make("Other");

  auto msg = pool().exec("INSERT INTO messages (email, subject) VALUES (?, 'x')", {kAnn});
  ASSERT_TRUE(msg);
  for (int64_t l : {(*inbox)->ID, top, mid, leaf, other})
    ASSERT_TRUE(pool().exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                            {kAnn, msg->last_insert_id, l}));

  ASSERT_TRUE(DeleteLabel(kAnn, top));
  auto left = slugs();
  EXPECT_EQ(std::count(left.begin(), left.end(), "top"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "mid"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "leaf"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "other"), 1);
  EXPECT_EQ(count("messages"), 1);
  auto links = pool().query("SELECT label_id FROM message_labels ORDER BY label_id");
  ASSERT_TRUE(links);
  std::vector<int64_t> ids;
  for (const auto& r : *links) ids.push_back(r.int64(0));
  EXPECT_EQ(ids, (std::vector<int64_t>{(*inbox)->ID, other}));
}

TEST_P(Labels, DeepSubtreeIsDeletedWhole) {
  std::optional<int64_t> parent;
  int64_t top = 0;
  for (int i = 0; i < 20; ++i) {  // deeper than the 15 nested cascades MariaDB allows
    int64_t id = make(("Level " + std::to_string(i)).c_str(), parent);
    if (!top) top = id;
    parent = id;
  }
  int64_t keep = make("Keep");
  ASSERT_TRUE(DeleteLabel(kAnn, top));
  EXPECT_EQ(slugs(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(label(keep).ID, keep);
}

TEST_P(Labels, LookupsAndOrder) {
  auto none = GetLabelBySlug(kAnn, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto b = CreateLabel(kAnn, "Beta", "beta", "#000000", std::nullopt);
  auto a = CreateLabel(kAnn, "Alpha", "alpha", "#000000", std::nullopt);
  auto z = CreateLabelForUser(kAnn, "Zulu", "", std::nullopt);  // sort order 1
  ASSERT_TRUE(a && b && z);
  EXPECT_EQ(slugs(), (std::vector<std::string>{"alpha", "beta", "zulu"}));
  auto found = GetLabelBySlug(kAnn, "beta");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, *b);
  auto foreign = GetLabelBySlug(kBob, "beta");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_value());
}

TEST_P(Labels, OverlongNamesAreRefusedWithoutWriting) {
  std::string wide;  // 255 characters of two bytes each fit
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  int64_t ok_id = make(wide.c_str());
  EXPECT_EQ(label(ok_id).Name, wide);
  EXPECT_EQ(label(ok_id).Slug, "label");

  const std::string too_long(256, 'n');
  auto c1 = CreateLabelForUser(kAnn, too_long, "", std::nullopt);
  auto c2 = CreateLabel(kAnn, too_long, "long", "#000000", std::nullopt);
  auto u = UpdateLabel(kAnn, ok_id, too_long, "#000000", std::nullopt);
  for (const Error& e : {c1.error(), c2.error(), u.error()}) EXPECT_TRUE(e.is(ErrorKind::Invalid)) << e.message();
  EXPECT_EQ(count("labels"), 1);
  EXPECT_EQ(label(ok_id).Name, wide);
}

TEST_P(Labels, ErrorsOfAMissingDatabaseComeBack) {
  db::install(nullptr);  // no database: every call fails
  EXPECT_FALSE(EnsureSystemLabels(kAnn));
  EXPECT_FALSE(GetLabels(kAnn));
  EXPECT_FALSE(CreateLabelForUser(kAnn, "x", "", std::nullopt));
  EXPECT_FALSE(UpdateLabel(kAnn, 1, "x", "", std::nullopt));
  EXPECT_FALSE(DeleteLabel(kAnn, 1));
}

MQ_DB_ENGINES(Labels);

}  // namespace
}  // namespace mq::accounts
