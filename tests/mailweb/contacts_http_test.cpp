// The address book endpoints over real HTTP on both engines: the error
// texts, duplicates per account, label slugs, paging in the engine's name
// order, search and the contact-label filter, the fragment, autocomplete,
// foreign ids, a "read" delegate's reach and the cross-site rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "account_app.h"
#include "mail/contacts.h"
#include "mailweb/contacts.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// Requests go through the HTTP helpers with the session of me (tme) or boss (tboss), while count,
// stored and links read the tables directly. A test can therefore check what an endpoint wrote as
// well as what it answered, which matters for routes that answer success without changing a row.
class ContactsHttp : public AccountApp {
 protected:
  int64_t count(const std::string& table) { return pool().query_row("SELECT COUNT(*) FROM " + table)->int64(0); }
  // Returns 0 when the answer carries no id, and only records the failure, because a fatal ASSERT
  // cannot be used in a function that returns a value. The query q is appended as it stands, so it
  // must bring its own question mark.
  int64_t create(const std::string& tok, const std::string& body, const std::string& q = "") {
    auto r = post(tok, "/api/contacts/create" + q, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    auto v = json::parse_first(r.body);
    return v && v->contains("id") ? v->at("id").get<int64_t>() : 0;
  }
  // The name is spliced into the JSON text unescaped, so callers must pass one without quotes or
  // backslashes.
  int64_t label(const std::string& tok, const std::string& name) {
    auto r = post(tok, "/api/contacts/labels/create", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    auto v = json::parse_first(r.body);
    return v && v->contains("id") ? v->at("id").get<int64_t>() : 0;
  }
  std::string stored(int64_t id) {
    auto r = pool().query_row("SELECT contact_email, contact_name, company, phone, notes FROM contacts WHERE id = ?",
                              {id});
    if (!r) return "<none>";
    return r->text(0) + "|" + r->text(1) + "|" + r->text(2) + "|" + r->text(3) + "|" + r->text(4);
  }
  // Counts map rows whoever owns the label, so both a doubled link and a link to another account's
  // label would show up here.
  int64_t links(int64_t contact) {
    return pool().query_row("SELECT COUNT(*) FROM contact_label_map WHERE contact_id = ?", {contact})->int64(0);
  }
  // The contact ids of a page's rows, in order.
  static std::vector<std::string> row_ids(const std::string& html) {
    std::vector<std::string> out;
    // The class attribute's closing quote is left out on purpose, so a row that carries further
    // classes still matches.
    const std::string key = "<tr class=\"contact-row";
    for (size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
      // 17 is the length of the searched text data-contact-id=" including its quote, so id points
      // at the first character of the value and the substring runs up to the next quote.
      size_t id = html.find("data-contact-id=\"", at) + 17;
      out.push_back(html.substr(id, html.find('"', id) - id));
    }
    return out;
  }
  // The HX-Request header is what makes the page answer its content without the surrounding
  // document. The request is made as me.
  mq::test::RawResponse fragment(const std::string& target) {
    return as(tme, "GET", target, {}, {{"HX-Request", "true"}});
  }
};

// Needs no fixture, since the function works on text alone. Spaces and underscores become dashes,
// a typed dash is dropped and so are non-ASCII letters, which turns "Ünïcode" into "ncode". When
// nothing is left the slug falls back to "label".
TEST(ContactSlugify, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Label", "my-label"}, {"Work_2024", "work-2024"}, {"e-mail", "email"}, {"!!!", "label"},
      {"  Trim Me  ", "trim-me"}, {"", "label"},           {"Ünïcode", "ncode"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contactSlugify(in), want) << in;
}

TEST_P(ContactsHttp, CreateErrorsAndDuplicatesPerAccount) {
  struct Case {
    std::string body, error;
    int status;
  } cases[] = {
      {"not json", "Invalid request", 400},
      {R"({"contact_email":5})", "Invalid request", 400},
      {R"({"contact_name":"No Address"})", "Email required", 400},
  };
  // An address of the wrong type counts as a malformed body, while a well-formed object without
  // one gets its own text. The checks are non-fatal, so each case is tried even after a failure.
  for (const auto& c : cases) {
    auto r = post(tme, "/api/contacts/create", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, err(c.error)) << c.body;
  }
  auto first = post(tme, "/api/contacts/create", R"({"contact_email":"ann@acme.test","contact_name":" Ann "})");
  // Fatal, because the id is read from this body without a further check.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const int64_t id = json::parse_first(first.body)->at("id").get<int64_t>();
  // The whole body is compared, so the key order and the closing newline are part of what the test
  // holds fixed.
  EXPECT_EQ(first.body, R"({"id":)" + std::to_string(id) + R"(,"success":true})" + "\n");

  // The name is absent this time, so the address alone decides that the contact is a duplicate.
  auto again = post(tme, "/api/contacts/create", R"({"contact_email":"ann@acme.test"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, err("Contact already exists"));
  // Another account may keep the same address.
  EXPECT_NE(create(tboss, R"({"contact_email":"ann@acme.test"})"), 0);

  // Labels: slugs, 409 on a taken slug, the default colour.
  for (const char* name : {"My Label", "Work_2024", "e-mail", "!!!"}) label(tme, name);
  // Ordering by id gives the order of creation, which lines the slugs up with the names in the
  // loop above. No colour was sent, so each row shows the default.
  auto slugs = pool().query("SELECT slug, color FROM contact_labels WHERE email = ? ORDER BY id", {me});
  std::vector<std::string> got;
  for (const auto& row : slugs->rows) got.push_back(row.text(0) + " " + row.text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"my-label #6366f1", "work-2024 #6366f1", "email #6366f1", "label #6366f1"}));
  // Differs from "My Label" in case only. Both give the slug my-label, so the conflict arises
  // although the names are not equal.
  auto dup = post(tme, "/api/contacts/labels/create", R"({"name":"my label"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, err("Label already exists"));
  EXPECT_EQ(post(tme, "/api/contacts/labels/create", R"({"name":""})").body, err("Name required"));
  EXPECT_EQ(post(tme, "/api/contacts/labels/create", "[]").body, err("Invalid request"));
  // Covers an id that is no number, one that is absent and one in exponent form: "1e3" is refused
  // rather than read as 1000.
  for (const char* target : {"/api/contacts/delete?id=x", "/api/contacts/labels/delete", "/api/contacts/get?id=1e3"}) {
    auto r = post(tme, target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, err("Invalid ID")) << target;
  }
  EXPECT_EQ(post(tme, "/api/contacts/update", "{").body, err("Invalid request"));
  EXPECT_EQ(post(tme, "/api/contacts/labels/add", R"({"contact_id":"1"})").body, err("Invalid request"));
}

// The notes look like a timestamp on purpose. They must come back character for character, so a
// layer that converted date-like text on the way in or out would fail here.
TEST_P(ContactsHttp, GetUpdateAndNotesKeptAsTyped) {
  const int64_t id = create(tme, R"({"contact_email":"bo@x.test","contact_name":"Bo","notes":"2025-03-14 09:00:00"})");
  auto got = get(tme, "/api/contacts/get?id=" + std::to_string(id));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  auto v = json::parse_first(got.body);
  EXPECT_EQ(v->at("notes"), "2025-03-14 09:00:00");
  EXPECT_EQ(v->at("contact_email"), "bo@x.test");
  // A contact without labels has no labels key at all, rather than an empty list.
  EXPECT_FALSE(v->contains("labels"));

  const int64_t other = create(tboss, R"({"contact_email":"theirs@x.test","notes":"keep"})");
  auto missing = get(tme, "/api/contacts/get?id=" + std::to_string(other));
  // Another account's contact answers not found, so reading differs from updating and deleting
  // below, which answer success.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, err("Contact not found"));

  // Every field replaced, empty ones included.
  ASSERT_EQ(post(tme, "/api/contacts/update",
                 R"({"id":)" + std::to_string(id) + R"(,"contact_email":"","contact_name":"Bo B","company":"Acme"})")
                .status,
            200);
  // Phone and notes were not sent, yet the notes typed at creation are gone: a member left out is
  // stored as empty, not kept. A caller must therefore send all the fields it wants to keep.
  EXPECT_EQ(stored(id), "|Bo B|Acme||");
  // Another account's contact: nothing changes, still success.
  auto foreign = post(tme, "/api/contacts/update", R"({"id":)" + std::to_string(other) + R"(,"contact_email":"x"})");
  EXPECT_EQ(foreign.body, "{\"success\":true}\n");
  // The answer above reads like a real update, so only the table can show that the foreign row was
  // left alone.
  EXPECT_EQ(stored(other), "theirs@x.test||||keep");
  EXPECT_EQ(post(tme, "/api/contacts/delete?id=" + std::to_string(other)).status, 200);
  EXPECT_EQ(stored(other), "theirs@x.test||||keep");
}

TEST_P(ContactsHttp, LabelLinksStayWithinTheAccount) {
  const int64_t c = create(tme, R"({"contact_email":"c@x.test"})");
  const int64_t l = label(tme, "Friends");
  const int64_t theirs_c = create(tboss, R"({"contact_email":"d@x.test"})");
  const int64_t theirs_l = label(tboss, "Board");
  // Posts as me whichever ids it is given, and expects success even when nothing may change. The
  // effect has to be read with links afterwards.
  auto link = [&](const char* route, int64_t contact, int64_t lab) {
    auto r = post(tme, route, R"({"contact_id":)" + std::to_string(contact) + R"(,"label_id":)" + std::to_string(lab) + "}");
    EXPECT_EQ(r.body, "{\"success\":true}\n") << route;
  };
  link("/api/contacts/labels/add", c, l);
  link("/api/contacts/labels/add", c, l);
  // Adding the same pair twice leaves one row and raises no error.
  EXPECT_EQ(links(c), 1);
  // Mixes the owners both ways, an own contact with a foreign label and then a foreign contact
  // with an own label. Neither may create a row, so both ids have to belong to the account.
  link("/api/contacts/labels/add", c, theirs_l);
  link("/api/contacts/labels/add", theirs_c, l);
  EXPECT_EQ(links(c), 1);
  EXPECT_EQ(links(theirs_c), 0);
  // The link is made directly as boss, so that the remove and the label delete sent by me have a
  // row they could wrongly take away.
  ASSERT_TRUE(mail::AddLabelToContact(boss, theirs_c, theirs_l));
  link("/api/contacts/labels/remove", theirs_c, theirs_l);
  EXPECT_EQ(links(theirs_c), 1);
  EXPECT_EQ(post(tme, "/api/contacts/labels/delete?id=" + std::to_string(theirs_l)).status, 200);
  EXPECT_EQ(links(theirs_c), 1);

  auto got = json::parse_first(get(tme, "/api/contacts/get?id=" + std::to_string(c)).body);
  ASSERT_TRUE(got->contains("labels"));
  EXPECT_EQ(got->at("labels").at(0).at("slug"), "friends");
  link("/api/contacts/labels/remove", c, l);
  EXPECT_EQ(links(c), 0);
  // Linked again because the remove above left nothing. Deleting the label must then take its map
  // rows along, while the contact itself is not deleted.
  link("/api/contacts/labels/add", c, l);
  EXPECT_EQ(post(tme, "/api/contacts/labels/delete?id=" + std::to_string(l)).status, 200);
  EXPECT_EQ(links(c), 0);
}

TEST_P(ContactsHttp, PagingSearchAndLabelFilter) {
  // 120 contacts whose names sort differently by character code and by a
  // case-insensitive collation.
  std::vector<std::pair<std::string, int64_t>> all;
  for (int i = 0; i < 120; ++i) {
    // The numbers 1000 to 1119 all have four digits, so text order agrees with number order within
    // each letter. By character code the 60 "B" names come before the 60 "a" names; without regard
    // to case it is the other way round.
    const std::string name = (i % 2 ? "a" : "B") + std::to_string(1000 + i);
    auto id = mail::CreateContact(me, "p" + std::to_string(i) + "@x.test", name, "", "", "");
    ASSERT_TRUE(id);
    all.push_back({name, *id});
  }
  const bool mariadb = GetParam() == ::mq::test::Engine::MariaDB;
  // Rebuilds the order each engine should give: plain byte comparison for SQLite, lower-cased
  // names for MariaDB.
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    if (!mariadb) return a.first < b.first;
    std::string x = a.first, y = b.first;
    for (auto* s : {&x, &y}) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
    return x < y;
  });
  std::vector<std::string> want;
  // A page holds 50 rows, so page 2 is positions 50 to 99. On SQLite that is the last ten "B"
  // names followed by 40 "a" names, which makes a wrong order visible.
  for (int i = 50; i < 100; ++i) want.push_back(std::to_string(all[i].second));

  auto page2 = get(tme, "/contacts?page=2");
  ASSERT_EQ(page2.status, 200);
  EXPECT_NE(page2.body.find("<html"), std::string::npos);
  EXPECT_NE(page2.body.find("120 contacts"), std::string::npos);
  EXPECT_EQ(row_ids(page2.body), want);

  // The fragment is the content alone.
  auto frag = fragment("/contacts?page=2");
  EXPECT_EQ(frag.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(frag.body.find("<html"), std::string::npos);
  EXPECT_EQ(frag.body.find("contacts-label-nav"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // body begins with the content element.
  EXPECT_EQ(frag.body.rfind("<div id=\"contacts-page\"", 0), 0u);
  EXPECT_EQ(row_ids(frag.body), want);

  // The largest 64-bit number, one more than that, a negative and a non-number must all answer
  // normally with the full total.
  for (const char* target : {"/contacts?page=9223372036854775807", "/contacts?page=9223372036854775808",
                             "/contacts?page=-3", "/contacts?page=x"}) {
    auto r = fragment(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find("120 contacts"), std::string::npos) << target;
  }
  // The largest number is taken as a real page far past the end and lists no rows, so computing
  // its offset must not wrap round into the list. A negative page shows a full page of 50 instead.
  EXPECT_TRUE(row_ids(fragment("/contacts?page=9223372036854775807").body).empty());
  EXPECT_EQ(row_ids(fragment("/contacts?page=-3").body).size(), 50u);

  // Search by address, name or company.
  const int64_t by_mail = create(tme, R"({"contact_email":"x@ACME.test","contact_name":"zz1"})");
  const int64_t by_name = create(tme, R"({"contact_email":"y@x.test","contact_name":"zz2 acme"})");
  const int64_t by_company = create(tme, R"({"contact_email":"z@x.test","contact_name":"zz3","company":"Acme Ltd"})");
  auto found = fragment("/contacts?q=acme");
  EXPECT_NE(found.body.find("3 contacts"), std::string::npos);
  EXPECT_NE(found.body.find("— filtered: \"acme\" <a href=\"/contacts\""), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(">clear</a>"), std::string::npos);
  auto ids = row_ids(found.body);
  if (!mariadb) {
    // SQLite's LIKE ignores ASCII case too.
    EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(by_mail), std::to_string(by_name), std::to_string(by_company)}));
  } else {
    EXPECT_EQ(ids.size(), 3u);
  }

  // The label filter: listed, counted and marked; a foreign or unknown slug
  // lists all.
  const int64_t l = label(tme, "VIP");
  // Gives the filter a slug that exists, but in another account.
  label(tboss, "Boss Only");
  for (int64_t c : {by_mail, by_company}) ASSERT_TRUE(mail::AddLabelToContact(me, c, l));
  auto vip = get(tme, "/contacts?label=vip");
  EXPECT_NE(vip.body.find("2 contacts"), std::string::npos);
  EXPECT_EQ(row_ids(vip.body), (std::vector<std::string>{std::to_string(by_mail), std::to_string(by_company)}));
  EXPECT_NE(vip.body.find("aria-current=\"page\" data-clabel-id=\"" + std::to_string(l) + "\""), std::string::npos);
  // 123 is the 120 contacts from the loop plus the three made for the search, so the foreign slug
  // did not narrow the list.
  EXPECT_NE(fragment("/contacts?label=boss-only").body.find("123 contacts"), std::string::npos);
  // Two contacts carry the label and only one of them is named zz3, so the label and the search
  // apply together.
  EXPECT_NE(fragment("/contacts?label=vip&q=zz3").body.find("1 contacts"), std::string::npos);

  auto side = get(tme, "/api/contacts/sidebar?label=vip");
  EXPECT_EQ(side.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(side.body.find("id=\"contacts-label-nav\""), std::string::npos);
  EXPECT_NE(side.body.find("data-clabel-count=\"2\""), std::string::npos);
  EXPECT_NE(side.body.find("aria-current"), std::string::npos);
  EXPECT_EQ(side.body.find("Boss Only"), std::string::npos);
}

TEST_P(ContactsHttp, RowsEscapeTextsAndShowEmpties) {
  // The name holds an apostrophe, a double quote, a closing script tag and a bold tag, each able
  // to break out of a different context: the JS string, the attribute, a script or the markup.
  const int64_t id = create(tme, R"({"contact_email":"q@x.test","contact_name":"O'Neil \"</script><b>"})");
  auto page = fragment("/contacts");
  const std::string html = page.body;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The edit call's texts are quoted JS strings, escaped for the attribute.
  size_t at = html.find("onclick=\"editContact(" + std::to_string(id) + ", '");
  ASSERT_NE(at, std::string::npos) << html;
  // Cuts out just the edit call, up to the end of its attribute, because the name may legitimately
  // appear in other forms elsewhere in the row.
  const std::string call = html.substr(at, html.find("\">Edit", at) - at);
  EXPECT_EQ(call.find("O'Neil"), std::string::npos) << call;
  EXPECT_EQ(call.find("</script"), std::string::npos) << call;
  EXPECT_NE(html.find("No labels yet. Create one from the sidebar."), std::string::npos);
  EXPECT_NE(html.find(">—</td>"), std::string::npos);

  ASSERT_EQ(post(tme, "/api/contacts/delete?id=" + std::to_string(id)).status, 200);
  EXPECT_NE(fragment("/contacts").body.find("No contacts found."), std::string::npos);
}

TEST_P(ContactsHttp, AutocompleteTakesTenByName) {
  EXPECT_EQ(get(tme, "/api/contacts/autocomplete?q=").body, "[]\n");
  // Created from "Match 21" down to "Match 10", the reverse of name order. The expected answer is
  // Match 10 to Match 19, so returning rows in insertion order or skipping the limit of ten would
  // fail.
  for (int i = 11; i >= 0; --i) {
    ASSERT_TRUE(mail::CreateContact(me, "m" + std::to_string(i) + "@x.test", "Match " + std::to_string(10 + i), "", "", ""));
  }
  ASSERT_TRUE(mail::CreateContact(me, "other@x.test", "Other", "", "", ""));
  auto r = get(tme, "/api/contacts/autocomplete?q=match");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto v = json::parse_first(r.body);
  ASSERT_EQ(v->size(), 10u) << r.body;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v->at(i).at("contact_name"), "Match " + std::to_string(10 + i));
  EXPECT_EQ(get(tboss, "/api/contacts/autocomplete?q=match").body, "[]\n");
}

TEST_P(ContactsHttp, AReadDelegateReadsButCannotWrite) {
  grant(boss, me, R"(["read"])");
  const int64_t c = create(tboss, R"({"contact_email":"kept@x.test","contact_name":"Kept"})");
  const int64_t l = label(tboss, "Board");
  // The email parameter selects the delegator's address book while the session stays that of me.
  const std::string q = "?email=" + boss;
  const std::string ids = "&id=" + std::to_string(c);
  const std::string link = R"({"contact_id":)" + std::to_string(c) + R"(,"label_id":)" + std::to_string(l) + "}";
  const std::pair<std::string, std::string> writes[] = {
      {"/api/contacts/create" + q, R"({"contact_email":"new@x.test"})"},
      {"/api/contacts/update" + q, R"({"id":)" + std::to_string(c) + R"(,"contact_email":"gone"})"},
      {"/api/contacts/delete" + q + ids, ""},
      {"/api/contacts/labels/create" + q, R"({"name":"Mine"})"},
      {"/api/contacts/labels/delete" + q + "&id=" + std::to_string(l), ""},
      {"/api/contacts/labels/add" + q, link},
      {"/api/contacts/labels/remove" + q, link},
  };
  // The link must exist before the loop, otherwise a remove that slipped through would leave no
  // trace.
  ASSERT_TRUE(mail::AddLabelToContact(boss, c, l));
  for (const auto& [target, body] : writes) {
    auto r = post(tme, target, body);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
  }
  EXPECT_EQ(stored(c), "kept@x.test|Kept|||");
  // These counts span the whole table, so they rely on the one contact and one label made above
  // being the only rows. They would catch a row written to either account.
  EXPECT_EQ(count("contacts"), 1);
  EXPECT_EQ(count("contact_labels"), 1);
  EXPECT_EQ(links(c), 1);
  // Reads answer the delegator's book.
  EXPECT_NE(get(tme, "/api/contacts/autocomplete" + q + "&q=kept").body.find("kept@x.test"), std::string::npos);
  EXPECT_EQ(get(tme, "/api/contacts/get" + q + ids).status, 200);
  EXPECT_NE(get(tme, "/contacts" + q).body.find("kept@x.test"), std::string::npos);
}

TEST_P(ContactsHttp, CrossSiteGetOfADeleteIsRefused) {
  const int64_t c = create(tme, R"({"contact_email":"stay@x.test"})");
  // The session belongs to the contact's owner, so ownership gives no reason to refuse. The row is
  // read afterwards to show that the delete did not run before the 403.
  auto r = as(tme, "GET", "/api/contacts/delete?id=" + std::to_string(c), {}, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(stored(c), "stay@x.test||||");
}

// The TEST_P bodies run only through this instantiation, whose parameter is the engine that the
// paging test reads with GetParam.
MQ_DB_ENGINES(ContactsHttp);

}  // namespace
}  // namespace mq::mailweb
