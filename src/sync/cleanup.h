// Brings the owner's inbox label and archived flag into line with the
// stored folder mappings; run after every full synchronisation and after
// INBOX repairs. Each step is one statement on the shared pool, no
// transaction; every step gives the same result when repeated, so two
// repairs may run at once.
#pragma once

#include <cstdint>
#include <string>

namespace mq::sync {

// 1. no inbox label: nothing to do;
// 2. drops the inbox label of messages with no current INBOX mapping (a copy
//    in "Sent" addressed to the owner keeps it); a failure ends the repair;
// 3. drops it where the message has no mapping at all;
// 4. drops it where the message carries the spam label;
// 5. marks archived the messages whose only current mapping is "Archive";
// 6. adds it to messages only in INBOX, not archived, without spam, trash
//    or inbox label.
// Failures are logged.
void cleanupInboxLabels(const std::string& email);

// The id of the owner's spam / trash label; -1 when missing or unreadable.
int64_t spamLabelIDForHeal(const std::string& email);
int64_t trashLabelIDForHeal(const std::string& email);

}  // namespace mq::sync
