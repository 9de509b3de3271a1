/*
 * Turns mail records into the HTML of the message list and of a single opened message. Two fill
 * functions write a record's values and the sections to show into a ctemplate dictionary, and
 * renderContent then expands that dictionary with the matching template. The dictionary must be
 * filled first, because rendering adds no values. The template set is built once, at the first
 * render, and shared afterwards; the fill functions keep no state of their own. Spam flags and
 * scores decide several choices on both views, from badges and banners to the way an HTML body is
 * prepared.
 */
#include "mailweb/render.h"

#include <fmt/format.h>

#include <memory>

#include "core/log.h"
#include "core/text.h"
#include "pages/pages.h"
#include "web/labels.h"
#include "web/templates.h"

namespace mq::mailweb {

namespace render_detail {

using Dict = ctemplate::TemplateDictionary;

// Accepts only "#" and six hex digits: "#1a2B3c" passes, while "#fff" and "red" do not. chip_color
// then falls back to a colour derived from the slug.
bool valid_color(std::string_view c) {
  return c.size() == 7 && c[0] == '#' && c.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
}

std::string chip_color(const models::Label& l) {
  return valid_color(l.Color) ? l.Color : web::labelColor(l.Slug);
}

void set(Dict* d, const char* key, std::string_view v) { d->SetValue(key, ctemplate::TemplateString(v.data(), v.size())); }

// Brings the stored score to the optional 64-bit form used for the threshold tests; no score stays
// distinct from a score of 0.
std::optional<int64_t> score_of(const mail::MessageListItem& m) {
  if (!m.SpamScore) return std::nullopt;
  return *m.SpamScore;
}

std::string recipient_text(const web::Recipient& r) {
  if (r.Name.empty()) return r.Address;
  return r.Name + " <" + r.Address + ">";
}

std::string join_recipients(const std::vector<web::Recipient>& list) {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += ", ";
    out += recipient_text(r);
  }
  return out;
}

// A template that does not parse ends the process. As the set is built on first use, this happens
// at the first render, not at start-up.
const web::TemplateSet& fragment_set() {
  static const std::unique_ptr<web::TemplateSet> set = [] {
    auto s = std::make_unique<web::TemplateSet>();
    // These names are the ones renderContent can be asked for; a new fragment has to be added
    // here, before the set is frozen.
    for (auto [name, path] : {std::pair<std::string_view, std::string_view>{"mailbox_content",
                                                                            "partials/mailbox_list.html"},
                              {"message_content", "partials/message_detail.html"}}) {
      if (auto st = s->add(name, pages::loadTemplate(path)); !st) {
        log::line("page templates: " + st.error().message());
        std::abort();
      }
    }
    s->freeze();
    return s;
  }();
  return *set;
}

}  // namespace render_detail

// In sent and drafts the recipients matter, so three of them give "To: Ann +2 more". If no
// recipient can be parsed, the sender is shown as in other folders.
std::string senderLine(const mail::MessageListItem& m, std::string_view slug) {
  if (slug == "sent" || slug == "drafts") {
    auto to = web::TemplateFuncs::parseAddrs(m.ToAddress);
    if (!to.empty()) {
      std::string first = to[0].Name.empty() ? to[0].Address : to[0].Name;
      std::string line = "To: " + first;
      if (to.size() > 1) line += fmt::format(" +{} more", to.size() - 1);
      return line;
    }
  }
  return m.FromName.empty() ? m.FromAddress : m.FromName;
}

// The caller supplies one page of messages together with the totals; nothing is fetched or sorted
// here, and the rows keep the order of c.Messages.
void fillMailboxContent(ctemplate::TemplateDictionary& dict, const ListContent& c, const web::TemplateFuncs& f) {
  using namespace render_detail;
  set(&dict, "LABEL_SLUG", c.LabelSlug);
  dict.SetIntValue("PAGE", static_cast<long>(c.Page));
  set(&dict, "SEARCH_QUERY", c.SearchQuery);
  set(&dict, "SORT_ORDER", c.SortOrder);
  if (!c.SearchQuery.empty()) dict.ShowSection("HAS_SEARCH");
  dict.SetIntValue("TOTAL", static_cast<long>(c.Total));
  // Any order other than exactly "asc", the empty one included, is shown as newest first.
  const bool asc = c.SortOrder == "asc";
  dict.ShowSection(asc ? "SORT_ASC" : "SORT_DESC");
  set(&dict, "SORT_LABEL", asc ? "Oldest" : "Newest");
  set(&dict, "SORT_TITLE",
      asc ? "Sorted oldest first — click for newest first" : "Sorted newest first — click for oldest first");
  // Follows the folder being viewed, not the messages: it adds the spam view's section and a
  // NOT_SPAM_ONE section to each row.
  const bool spam_view = c.LabelSlug == "spam";
  if (spam_view) dict.ShowSection("SPAM_VIEW");

  for (const auto& m : c.Messages) {
    Dict* r = dict.AddSectionDictionary("ROW");
    r->SetIntValue("ID", static_cast<long>(m.ID));
    set(r, "IS_READ", m.IsRead ? "true" : "false");
    if (!m.IsRead) r->ShowSection("UNREAD");
    set(r, "STAR", m.IsStarred ? "⭐" : "☆");
    set(r, "INITIALS", web::TemplateFuncs::initialsOr(m.FromName, m.FromAddress));
    auto score = score_of(m);
    if (m.IsSpam) {
      // The spam flag wins over the score. A flagged message without a score shows 100, while one
      // with a stored score of 3 shows 3.
      r->SetValueAndShowSection("SCORE", std::to_string(score.value_or(100)), "SPAM_WARN");
      r->ShowSection("SPAM");
    } else if (web::TemplateFuncs::spamScoreGE(score, kSuspiciousScore)) {
      // Reading *score relies on spamScoreGE being false when there is no score.
      r->SetValueAndShowSection("SCORE", std::to_string(*score), "SUSPICIOUS");
    }
    set(r, "SENDER", senderLine(m, c.LabelSlug));
    set(r, "DATE", f.formatDateShort(web::TemplateFuncs::coalesceDate({m.InternalDate, m.Date})));
    set(r, "SUBJECT", m.Subject);
    for (const auto& l : m.Labels) {
      Dict* ld = r->AddSectionDictionary("LABEL");
      set(ld, "NAME", l.Name);
      set(ld, "COLOR", chip_color(l));
    }
    if (m.HasAttachments) r->ShowSection("ATTACH");
    if (spam_view) r->ShowSection("NOT_SPAM_ONE");
  }

  if (c.Messages.empty()) {
    Dict* e = dict.AddSectionDictionary("EMPTY");
    // The search test comes first, so a search in the inbox that finds nothing says so and does
    // not claim an empty inbox.
    if (!c.SearchQuery.empty()) {
      set(e, "TITLE", "No messages found");
      set(e, "TEXT", "No messages match “" + c.SearchQuery + "”");
    } else if (c.LabelSlug == "inbox") {
      set(e, "TITLE", "Inbox Zero — great job!");
      set(e, "TEXT", "You're all caught up. Enjoy the peace and quiet.");
    } else {
      set(e, "TITLE", "Nothing here yet");
      set(e, "TEXT", "This folder is empty. Nice and tidy.");
    }
  }
  // Shown while later pages remain: on page 2 of 3 it appears, on page 3 of 3 it does not.
  if (c.Page < c.TotalPages) dict.ShowSection("SENTINEL");
}

// Rebuilds the list address with its search and order. The default order "desc" is left out, so
// "asc" alone gives "?sort=asc", and with a search the query comes first and "&sort=asc" follows.
// BACK_HREF, in contrast, is the bare folder address.
std::string messageBackURL(const MessageContent& c) {
  std::string url = "/mailbox/" + c.Email + "/" + c.LabelSlug;
  const bool sort = !c.SortOrder.empty() && c.SortOrder != "desc";
  if (!c.SearchQuery.empty()) {
    url += "?q=" + text::query_escape(c.SearchQuery);
    if (sort) url += "&sort=" + c.SortOrder;
  } else if (sort) {
    url += "?sort=" + c.SortOrder;
  }
  return url;
}

// Sections are chosen in groups of alternatives, such as PREV or NO_PREV and RED_BANNER or
// YELLOW_BANNER; a change to one branch must keep its counterpart exclusive.
void fillMessageContent(ctemplate::TemplateDictionary& dict, const MessageContent& c, const web::TemplateFuncs& f) {
  using namespace render_detail;
  const auto& m = c.Message;
  dict.SetIntValue("ID", static_cast<long>(m.ID));
  set(&dict, "BACK_HREF", "/mailbox/" + c.Email + "/" + c.LabelSlug);
  set(&dict, "STAR", m.IsStarred ? "⭐" : "☆");
  set(&dict, "IS_READ", m.IsRead ? "true" : "false");
  set(&dict, "READ_LABEL", m.IsRead ? "Mark unread" : "Mark read");

  bool any_label = false;
  bool spam_label = false;
  // Each label goes into the dictionary twice, as CUR_LABEL and as LABEL. Only labels that are not
  // system labels get the REMOVABLE part with their id.
  for (const auto& l : c.MessageLabels) {
    any_label = true;
    if (l.Slug == "spam") spam_label = true;
    Dict* d = dict.AddSectionDictionary("CUR_LABEL");
    set(d, "NAME", l.Name);
    set(d, "COLOR", chip_color(l));
    if (!l.IsSystem) {
      Dict* rm = d->AddSectionDictionary("REMOVABLE");
      rm->SetIntValue("LABEL_ID", static_cast<long>(l.ID));
    }
    Dict* chip = dict.AddSectionDictionary("LABEL");
    set(chip, "NAME", l.Name);
    set(chip, "COLOR", chip_color(l));
  }
  if (!any_label) dict.ShowSection("NO_LABELS");

  // An id of 0 means there is no neighbour. Both ids are still set below, so the template can meet
  // a 0.
  if (c.PrevID != 0) {
    dict.ShowSection("PREV");
  } else {
    dict.ShowSection("NO_PREV");
  }
  if (c.NextID != 0) {
    dict.ShowSection("NEXT");
  } else {
    dict.ShowSection("NO_NEXT");
  }
  dict.SetIntValue("PREV_ID", static_cast<long>(c.PrevID));
  dict.SetIntValue("NEXT_ID", static_cast<long>(c.NextID));

  // Spam banner.
  auto score = score_of(m);
  // Any one of the three signs is enough for red: the spam label, the flag or a high score. Yellow
  // is considered only when red is not, so at most one banner appears.
  const bool red = spam_label || m.IsSpam || web::TemplateFuncs::spamScoreGE(score, kSpamScore);
  const bool yellow = !red && web::TemplateFuncs::spamScoreGE(score, kSuspiciousScore);
  // The reasons are stored as JSON text, so "null" and "[]" are compared as strings and count as
  // no reasons.
  const bool reasons = !m.SpamReasons.empty() && m.SpamReasons != "null" && m.SpamReasons != "[]";
  if (red || yellow) {
    Dict* b = dict.AddSectionDictionary(red ? "RED_BANNER" : "YELLOW_BANNER");
    // A red banner can come from the label or flag alone, so the score is quoted only from 1
    // upward. The yellow one exists only because a score reached its threshold, so it can always
    // quote it.
    if (red) {
      set(b, "TEXT", web::TemplateFuncs::spamScoreGE(score, 1)
                         ? fmt::format("This message was identified as spam (score: {})", *score)
                         : std::string("This message is marked as spam"));
    } else {
      set(b, "TEXT", fmt::format("Suspicious message (score: {})", *score));
    }
    if (reasons) {
      Dict* rd = b->AddSectionDictionary("REASONS");
      set(rd, "REASONS_JSON", m.SpamReasons);
      set(rd, "TOGGLE", red ? "Why is this spam?" : "Why is this suspicious?");
    }
  }
  if (red) dict.ShowSection("SPAM");

  // Invitation card.
  if (c.Invite) {
    const auto& inv = *c.Invite;
    Dict* d = dict.AddSectionDictionary("INVITE");
    const std::string& rsvp = inv.RSVPStatus;
    set(d, "RSVP", rsvp);
    set(d, "CARD_CLASS", rsvp == "accepted"    ? "border-green-300 bg-green-50 text-green-900"
                         : rsvp == "declined"  ? "border-red-300 bg-red-50 text-red-900"
                         : rsvp == "tentative" ? "border-yellow-300 bg-yellow-50 text-yellow-900"
                                               : "border-blue-300 bg-blue-50 text-blue-900");
    const bool cancel = inv.Method == "CANCEL";
    set(d, "SUMMARY", cancel ? "Canceled: " + inv.Summary : inv.Summary);
    // An invitation without a start time gets no WHEN section at all, even if it has an end time.
    if (!inv.StartAt.is_zero()) {
      d->SetValueAndShowSection("TIME", f.formatInviteTime(inv.StartAt, inv.EndAt, inv.AllDay), "WHEN");
    }
    if (!inv.Location.empty()) {
      d->SetValueAndShowSection("LOCATION_HTML", web::TemplateFuncs::iconMapHTML(inv.Location).html, "WHERE");
    }
    if (!inv.OrganizerName.empty() || !inv.OrganizerEmail.empty()) {
      Dict* o = d->AddSectionDictionary("ORGANIZER");
      set(o, "ORG_NAME", inv.OrganizerName.empty() ? inv.OrganizerEmail : inv.OrganizerName);
      // The address is added only beside a name; without a name the address already stands in
      // ORG_NAME and would appear twice.
      if (!inv.OrganizerName.empty() && !inv.OrganizerEmail.empty()) {
        o->SetValueAndShowSection("ADDR", inv.OrganizerEmail, "ORG_ADDR");
      }
    }
    if (!inv.RRule.empty()) d->SetValueAndShowSection("RRULE", inv.RRule, "RECURRING");
    // Cancellation comes first, so a canceled invitation neither asks for an answer nor shows an
    // earlier one.
    if (cancel) {
      d->ShowSection("CANCELED");
    } else if (rsvp.empty()) {
      d->ShowSection("ASK");
    } else {
      // Any non-empty status other than "accepted" or "declined" is worded as a tentative reply.
      Dict* a = d->AddSectionDictionary("ANSWERED");
      set(a, "VERB", rsvp == "accepted"   ? "accepted"
                     : rsvp == "declined" ? "declined"
                                          : "replied tentatively");
      if (!inv.RepliedAt.is_zero()) a->SetValueAndShowSection("AT", f.formatDate(inv.RepliedAt), "REPLIED");
    }
  }

  set(&dict, "SUBJECT", m.Subject);
  set(&dict, "INITIALS", web::TemplateFuncs::initialsOr(m.FromName, m.FromAddress));
  set(&dict, "FROM_NAME", m.FromName.empty() ? m.FromAddress : m.FromName);
  set(&dict, "FROM_ADDRESS", m.FromAddress);
  if (auto to = web::TemplateFuncs::parseAddrs(m.ToAddress); !to.empty()) {
    // LIST is set inside the TO section's own dictionary, so the CC section below can use the same
    // key with other text.
    dict.SetValueAndShowSection("LIST", join_recipients(to), "TO");
  }
  if (auto cc = web::TemplateFuncs::parseAddrs(m.CcAddress); !cc.empty()) {
    dict.SetValueAndShowSection("LIST", join_recipients(cc), "CC");
  }
  set(&dict, "DATE", f.formatDate(m.InternalDate));

  // The first body that exists wins: HTML, then plain text. With neither, BodyFetched tells a
  // message that is really empty from one whose body has not been loaded yet, which shows LOADING.
  if (!m.BodyHTML.empty()) {
    // Depends on the folder the message was opened from as well as on its score, so the same
    // message may be prepared differently under another label.
    const bool no_images =
        c.LabelSlug == "spam" || web::TemplateFuncs::spamScoreGE(score, kSuspiciousScore);
    auto html = no_images ? web::TemplateFuncs::safeHTMLNoImages(m.BodyHTML) : f.safeHTMLWithCID(m.ID, m.BodyHTML);
    dict.SetValueAndShowSection("BODY_HTML", html.html, "HTML_BODY");
  } else if (!m.BodyText.empty()) {
    dict.SetValueAndShowSection("BODY_TEXT", m.BodyText, "TEXT_BODY");
  } else if (m.BodyFetched) {
    dict.SetValueAndShowSection("TEXT",
                                c.Attachments.empty() ? "This message has no text body."
                                                      : "This message has no text body — see attachment(s) below.",
                                "NO_BODY");
  } else {
    dict.ShowSection("LOADING");
  }

  // The outer section is added only when there are attachments, so a message without them gets no
  // empty list.
  if (!c.Attachments.empty()) {
    Dict* a = dict.AddSectionDictionary("ATTACHMENTS");
    for (const auto& at : c.Attachments) {
      Dict* d = a->AddSectionDictionary("ATT");
      d->SetIntValue("ATT_ID", static_cast<long>(at.ID));
      set(d, "NAME", at.Filename);
      set(d, "SIZE", web::TemplateFuncs::formatSize(at.Size));
    }
  }
  set(&dict, "BACK_URL", messageBackURL(c));
}

// The name must be "mailbox_content" or "message_content", paired with a dictionary from the
// matching fill function.
Result<std::string> renderContent(std::string_view name, const ctemplate::TemplateDictionary& dict) {
  return render_detail::fragment_set().render(name, dict);
}

}  // namespace mq::mailweb
