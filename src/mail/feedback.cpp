/*
 * Applies a spam or not-spam decision as a run of independent writes. Labels looked up once are
 * passed in, and FirstError collects the outcome while the later steps go on.
 */
#include "mail/feedback.h"

#include "mail/internal.h"
#include "mail/messages.h"
#include "mail/spam.h"
#include "mail/store.h"

namespace mq::mail {

namespace feedback_detail {

// Keeps the first failure of a run of steps.
struct FirstError {
  Status first = ok();
  // The step has already run when its status arrives here, so an earlier failure can't prevent it;
  // later errors are dropped.
  void add(Status s) {
    if (first && !s) first = std::move(s);
  }
};

}  // namespace feedback_detail

FeedbackLabels LookupFeedbackLabels(const std::string& email) {
  FeedbackLabels out;
  if (auto s = detail::label_id_by_slug(email, "spam")) out.Spam = *s;
  if (auto i = detail::label_id_by_slug(email, "inbox")) out.Inbox = *i;
  return out;
}

// A missing label skips just its own step; the flags, the classification and the score are still
// written.
Status FileAsSpam(const std::string& email, int64_t messageID, const FeedbackLabels& labels) {
  feedback_detail::FirstError e;
  if (labels.Spam) e.add(InsertMessageLabel(email, messageID, *labels.Spam));
  if (labels.Inbox) e.add(RemoveMessageLabel(email, messageID, *labels.Inbox));
  e.add(MarkMessageRead(email, messageID, true));
  e.add(SetMessageArchived(email, messageID, true));
  e.add(AddSpamLearning(email, messageID, "spam", "user"));
  e.add(MarkSpamScore(email, messageID));
  return e.first;
}

Status FileAsNotSpam(const std::string& email, int64_t messageID, const FeedbackLabels& labels) {
  feedback_detail::FirstError e;
  e.add(AddSpamLearning(email, messageID, "ham", "user"));
  e.add(ResetSpamScore(email, messageID));
  if (labels.Spam) e.add(RemoveMessageLabel(email, messageID, *labels.Spam));
  if (labels.Inbox) e.add(InsertMessageLabel(email, messageID, *labels.Inbox));
  e.add(SetMessageArchived(email, messageID, false));
  return e.first;
}

}  // namespace mq::mail
