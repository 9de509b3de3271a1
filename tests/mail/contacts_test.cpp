/*
 * Runs the contact and contact label functions against a database, once per engine the suite is
 * instantiated for. The fixture's helpers create rows through the same public functions and hand
 * back their ids, so each test builds its own small address book and then reads it back through
 * the list, search, completion and label calls. Two owners appear throughout, because most
 * functions take the owner as their first argument and must confine reads and writes to that
 * owner's rows. Where link rows matter, the tests count the mapping table directly, since a
 * leftover link would not show in a list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "db/db.h"
#include "mail/contacts.h"
#include "queue_fixture.h"

namespace mq::mail {
namespace {

using test::kOwnerA;
using test::kOwnerB;

class Contacts : public test::QueueTest {
 protected:
  // A failed insert is recorded as a non-fatal failure and yields 0, so the test goes on and later
  // checks may fail as a consequence.
  int64_t add(const std::string& address, const std::string& name = "", const std::string& company = "",
              const std::string& owner = kOwnerA) {
    auto id = CreateContact(owner, address, name, company, "", "");
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Derives the slug by lowercasing the name, so "Work" gets "work"; the tests on slugs and JSON
  // rely on that and on the default colour.
  int64_t label(const std::string& name, const std::string& owner = kOwnerA) {
    std::string slug = name;
    std::transform(slug.begin(), slug.end(), slug.begin(), [](unsigned char c) { return std::tolower(c); });
    auto id = CreateContactLabel(owner, name, slug, kDefaultContactLabelColor);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  std::vector<std::string> names(const std::vector<Contact>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.ContactName);
    return out;
  }
  // Returns the addresses sorted, so callers can compare sets of matches without depending on the
  // order of the list. A single page of 50 is read, which bounds how many contacts a search test
  // may create.
  std::vector<std::string> search(const std::string& text) {
    auto page = GetContacts(kOwnerA, text, 1, 50);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return {};
    std::vector<std::string> out;
    for (const auto& c : page->Contacts) out.push_back(c.ContactEmail);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the labels in the order the list delivers them, so callers also check that order. Only
  // the first 100 contacts are looked at.
  std::vector<std::string> label_names(int64_t contact) {
    auto page = GetContacts(kOwnerA, "", 1, 100);
    EXPECT_TRUE(page);
    for (const auto& c : page->Contacts)
      if (c.ID == contact) {
        std::vector<std::string> out;
        for (const auto& l : c.Labels) out.push_back(l.Name);
        return out;
      }
    // An unlisted contact would otherwise look the same as one without labels, as both give an
    // empty vector.
    ADD_FAILURE() << "contact " << contact << " not listed";
    return {};
  }
};

TEST_P(Contacts, SecondPageFollowsTheEnginesNameOrderAndCountsEveryMatch) {
  // Names whose order differs between character codes (capitals first) and
  // a case-insensitive collation.
  const char* firsts[] = {"a", "B", "c", "D"};
  std::vector<std::string> all;
  for (int i = 0; i < 45; ++i) {
    // Gives a00, B01, c02, D03, a04 and so on. The number is padded to two digits so that text
    // order within a letter is also numeric order.
    std::string name = fmt::format("{}{:02}", firsts[i % 4], i);
    all.push_back(name);
    add(fmt::format("p{}@example.test", i), name, "Acme");
  }
  // Both extra names would sort in among the expected ones and shift the page if the owner filter
  // or the search text were ignored.
  add("other@example.test", "a99", "Acme", kOwnerB);
  add("nomatch@example.test", "a98", "Initech");
  // By character code the order is B, D, a, c. With 11 B, 11 D, 12 a and 11 c names, entries 20 to
  // 39 start at D39 and end at c22. Ignoring case, the order is a, B, c, D and the same slice runs
  // from B33 to D23, so a wrong sort order cannot pass by chance.
  if (is_sqlite()) {
    std::sort(all.begin(), all.end());
  } else {
    // Only the first character needs folding, as the rest of each name is digits; equal letters
    // fall back to comparing those digits.
    std::sort(all.begin(), all.end(), [](const std::string& x, const std::string& y) {
      return std::tolower(static_cast<unsigned char>(x[0])) < std::tolower(static_cast<unsigned char>(y[0])) ||
             (std::tolower(static_cast<unsigned char>(x[0])) == std::tolower(static_cast<unsigned char>(y[0])) &&
              x.substr(1) < y.substr(1));
    });
  }
  auto page = GetContacts(kOwnerA, "acme", 2, 20);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Total, 45);
  EXPECT_EQ(names(page->Contacts), std::vector<std::string>(all.begin() + 20, all.begin() + 40));
  const Contact& c = page->Contacts[0];
  EXPECT_EQ(c.Email, kOwnerA);
  EXPECT_EQ(c.Company, "Acme");
  EXPECT_EQ(c.Phone, "");
  EXPECT_FALSE(c.IsUser);

  // Without a search text the Initech contact counts too, giving 46; two full pages of 20 leave 6
  // for the third.
  auto last = GetContacts(kOwnerA, "", 3, 20);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Total, 46);
  EXPECT_EQ(last->Contacts.size(), 6u);
}

TEST_P(Contacts, SearchTextMatchesLiterally) {
  // The contacts come with decoys: "axb" would match "a_b" if the underscore were a wildcard,
  // "1000 Ltd" would match "100%" if the percent sign were one, and "xy" would match "x!y" if the
  // exclamation mark were taken as an escape character.
  add("ab@example.test", "a_b Smith");
  add("axb@example.test", "axb Jones");
  add("hundred@example.test", "", "100% Pure");
  add("thousand@example.test", "", "1000 Ltd");
  add("bang@example.test", "x!y");
  add("xy@example.test", "xy");
  add("Percy@Example.test", "Mr Percy");
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a_b", {"ab@example.test"}},
      {"100%", {"hundred@example.test"}},
      {"x!y", {"bang@example.test"}},
      {"%", {"hundred@example.test"}},
      {"_", {"ab@example.test"}},
      {"PERCY@", {"Percy@Example.test"}},   // case-insensitive on both engines
      {"pure", {"hundred@example.test"}},  // the company is searched too
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.text), c.found) << c.text;

  // The completion matches the same way, on address and name only.
  auto ac = GetContactAutocomplete(kOwnerA, "a_b", 10);
  ASSERT_TRUE(ac) << ac.error().message();
  ASSERT_EQ(ac->size(), 1u);
  EXPECT_EQ((*ac)[0].ContactEmail, "ab@example.test");
  // The list search finds this text in a company, which the completion does not look at.
  EXPECT_TRUE(GetContactAutocomplete(kOwnerA, "100%", 10)->empty());
  EXPECT_EQ(GetContactAutocomplete(kOwnerA, "", 10)->size(), 7u);
  // All seven addresses contain "example", so it is the limit that cuts the result to three.
  auto limited = GetContactAutocomplete(kOwnerA, "example", 3);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 3u);
  EXPECT_TRUE(limited->front().Labels.empty());
  EXPECT_TRUE(GetContactAutocomplete(kOwnerB, "", 10)->empty());
}

TEST_P(Contacts, LabelsAreReadPerContactAndLeaveWithTheirLabel) {
  int64_t ann = add("ann@example.test", "Ann");
  int64_t bob = add("bob@example.test", "Bob");
  int64_t work = label("Work");
  int64_t family = label("Family");
  // A label without contacts must still be listed, with a count of 0.
  label("Unused");
  ASSERT_TRUE(AddLabelToContact(kOwnerA, ann, work));
  ASSERT_TRUE(AddLabelToContact(kOwnerA, ann, work));  // twice: one link
  ASSERT_TRUE(AddLabelToContact(kOwnerA, ann, family));
  ASSERT_TRUE(AddLabelToContact(kOwnerA, bob, work));
  EXPECT_EQ(count("contact_label_map"), 3);

  // Family comes first although Work was created and linked before it: labels are ordered by name.
  EXPECT_EQ(label_names(ann), (std::vector<std::string>{"Family", "Work"}));
  auto of_ann = GetContactLabelsForContact(ann);
  ASSERT_TRUE(of_ann);
  EXPECT_EQ((*of_ann)[1].Slug, "work");
  EXPECT_EQ((*of_ann)[1].Color, "#6366f1");
  // Work is on two contacts here, yet the count stays 0 when labels are read for a contact;
  // GetContactLabels below is the call that fills it in.
  EXPECT_EQ((*of_ann)[1].ContactCount, 0);

  auto labels = GetContactLabels(kOwnerA);
  ASSERT_TRUE(labels) << labels.error().message();
  std::vector<std::string> counted;
  for (const auto& l : *labels) counted.push_back(fmt::format("{}={}", l.Name, l.ContactCount));
  EXPECT_EQ(counted, (std::vector<std::string>{"Family=1", "Unused=0", "Work=2"}));

  ASSERT_TRUE(RemoveLabelFromContact(kOwnerA, ann, family));
  EXPECT_EQ(label_names(ann), std::vector<std::string>{"Work"});
  // Ann and Bob both still carry Work, so deleting the label has to remove two links.
  ASSERT_TRUE(DeleteContactLabel(kOwnerA, work));
  EXPECT_TRUE(label_names(ann).empty());
  EXPECT_TRUE(label_names(bob).empty());
  EXPECT_EQ(count("contact_label_map"), 0);

  // Family was only taken off Ann; the label itself still exists and can be linked again.
  ASSERT_TRUE(AddLabelToContact(kOwnerA, bob, family));
  ASSERT_TRUE(DeleteContact(kOwnerA, bob));
  EXPECT_EQ(count("contact_label_map"), 0);  // links go with the contact
}

TEST_P(Contacts, EveryListedContactGetsItsOwnLabels) {
  int64_t ann = add("ann@example.test", "Ann");
  int64_t bob = add("bob@example.test", "Bob");
  add("cat@example.test", "Cat");
  int64_t dan = add("dan@example.test", "Dan");  // on the next page
  int64_t work = label("Work");
  int64_t family = label("Family");
  int64_t club = label("Club");
  ASSERT_TRUE(AddLabelToContact(kOwnerA, ann, work));
  ASSERT_TRUE(AddLabelToContact(kOwnerA, ann, family));
  ASSERT_TRUE(AddLabelToContact(kOwnerA, bob, work));
  ASSERT_TRUE(AddLabelToContact(kOwnerA, dan, club));
  // Another owner's contact and label: no row of theirs reaches this list.
  int64_t eve = add("eve@example.test", "Eve", "", kOwnerB);
  ASSERT_TRUE(AddLabelToContact(kOwnerB, eve, label("Secret", kOwnerB)));

  // A page size of 3 puts Dan on page two, so his Club label must not turn up here. Cat shows that
  // a contact without labels keeps its place in the list.
  auto page = GetContacts(kOwnerA, "", 1, 3);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> got;
  for (const auto& c : page->Contacts) {
    std::string line = c.ContactName + ":";
    for (const auto& l : c.Labels) line += " " + l.Name;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Ann: Family Work", "Bob: Work", "Cat:"}));

  auto next = GetContacts(kOwnerA, "", 2, 3);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Contacts.size(), 1u);
  ASSERT_EQ(next->Contacts[0].Labels.size(), 1u);
  EXPECT_EQ(next->Contacts[0].Labels[0].ID, club);
  EXPECT_EQ(next->Contacts[0].Labels[0].Email, kOwnerA);
}

TEST_P(Contacts, JsonLeavesOutAnEmptyLabelList) {
  int64_t id = add("ann@example.test", "Ann <A&B>", "Acme");
  auto page = GetContacts(kOwnerA, "", 1, 10);
  ASSERT_TRUE(page);
  json::Value j;
  to_json(j, page->Contacts.at(0));
  EXPECT_EQ(json::dump(j), fmt::format(R"({{"id":{},"email":"a@example.test","contact_email":"ann@example.test",)"
                                       R"("contact_name":"Ann \u003cA\u0026B\u003e","company":"Acme","phone":"",)"
                                       R"("notes":"","is_user":false}})",
                                       id));
  int64_t work = label("Work");
  ASSERT_TRUE(AddLabelToContact(kOwnerA, id, work));
  page = GetContacts(kOwnerA, "", 1, 10);
  to_json(j, page->Contacts.at(0));
  EXPECT_EQ(json::dump(j["labels"]),
            fmt::format(R"([{{"id":{},"email":"a@example.test","name":"Work","slug":"work","color":"#6366f1",)"
                        R"("contact_count":0}}])",
                        work));
}

TEST_P(Contacts, DuplicateAddressOrSlugGivesTheEnginesUniqueKeyError) {
  int64_t ann = add("ann@example.test", "Ann");
  int64_t bob = add("bob@example.test", "Bob");
  // Each engine words the error differently, while is_unique_violation must recognise both.
  const std::string marker = is_sqlite() ? "UNIQUE constraint failed" : "Duplicate";
  auto dup = CreateContact(kOwnerA, "ann@example.test", "Other Ann", "", "", "");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find(marker), std::string::npos) << dup.error().message();
  EXPECT_TRUE(db::is_unique_violation(dup.error()));
  auto moved = UpdateContact(kOwnerA, bob, "ann@example.test", "Bob", "", "", "");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(db::is_unique_violation(moved.error())) << moved.error().message();
  EXPECT_TRUE(CreateContact(kOwnerB, "ann@example.test", "", "", "", ""));  // another owner's book

  label("Work");
  // The name differs from the first label's, so the clash can only come from the slug.
  auto slug = CreateContactLabel(kOwnerA, "Work again", "work", kDefaultContactLabelColor);
  ASSERT_FALSE(slug);
  EXPECT_NE(slug.error().message().find(marker), std::string::npos) << slug.error().message();
  EXPECT_TRUE(CreateContactLabel(kOwnerB, "Work", "work", "#000000"));
  (void)ann;
}

TEST_P(Contacts, AnotherOwnersIdsChangeNothing) {
  int64_t mine = add("ann@example.test", "Ann", "Acme");
  int64_t my_label = label("Work");
  int64_t theirs = add("zed@example.test", "Zed", "", kOwnerB);
  int64_t their_label = label("Home", kOwnerB);
  ASSERT_TRUE(AddLabelToContact(kOwnerB, theirs, their_label));

  // B acting on A's rows, and A mixing in B's rows: no error, no change.
  EXPECT_TRUE(UpdateContact(kOwnerB, mine, "x@example.test", "X", "", "", ""));
  EXPECT_TRUE(DeleteContact(kOwnerB, mine));
  EXPECT_TRUE(AddLabelToContact(kOwnerB, mine, their_label));
  EXPECT_TRUE(AddLabelToContact(kOwnerA, mine, their_label));
  EXPECT_TRUE(AddLabelToContact(kOwnerA, theirs, my_label));
  EXPECT_TRUE(RemoveLabelFromContact(kOwnerA, theirs, their_label));
  EXPECT_TRUE(DeleteContactLabel(kOwnerA, their_label));
  // The one link left is the one B made between its own contact and label.
  EXPECT_EQ(count("contact_label_map"), 1);

  auto page = GetContacts(kOwnerA, "", 1, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Contacts.size(), 1u);
  EXPECT_EQ(page->Contacts[0].ContactEmail, "ann@example.test");
  EXPECT_EQ(page->Contacts[0].ContactName, "Ann");
  EXPECT_TRUE(page->Contacts[0].Labels.empty());
  // A's attempts to unlink and delete B's label must leave both the label and its link in place.
  EXPECT_EQ(GetContactLabels(kOwnerB)->at(0).ContactCount, 1);

  // The same call with the right owner does write, and an empty company replaces "Acme" instead of
  // being taken as "leave unchanged".
  ASSERT_TRUE(UpdateContact(kOwnerA, mine, "ann@new.test", "Ann B", "", "555", "met at work"));
  page = GetContacts(kOwnerA, "", 1, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Contacts[0].ContactEmail, "ann@new.test");
  EXPECT_EQ(page->Contacts[0].Company, "");
  EXPECT_EQ(page->Contacts[0].Phone, "555");
  EXPECT_EQ(page->Contacts[0].Notes, "met at work");
}

// TEST_P bodies run only for the parameters a suite is instantiated with, so this line is what
// makes the tests above run.
MQ_DB_ENGINES(Contacts);

}  // namespace
}  // namespace mq::mail
