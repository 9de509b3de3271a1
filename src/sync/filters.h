// The user filter engine: evaluates an account's mail rules against one
// message and carries out their actions.
//
// A filter (mail::Filter) holds two JSON documents. Conditions: an array of
// {"field","operator","value"} strings; fields "from", "to", "subject",
// "body", "has_attachment"; operators "equals", "contains", "not_contains",
// "starts_with", "ends_with"; texts and values compared lower-cased.
// Conditions on one field are alternatives, different fields must all hold,
// and an empty list matches every message. Actions: an array of
// {"type","value"} strings ("value" may be absent): "label" (find or make
// the label named by value and attach it), "archive", "mark_read",
// "mark_starred", "move_to_trash", "mark_important". Archive and move to
// trash queue their IMAP job; everything else changes the database only.
// Unknown members are ignored; a member of another JSON type makes the
// document unreadable and the filter is skipped.
//
// Active filters run by sort order, then id; every matching filter applies
// and later filters see what earlier ones did. A failing action is logged
// ("[filters]") and the next one runs; nothing is undone.
//
// The forms taking an executor run every statement on it (the ingestion
// transaction); the others use the process-wide pool. No state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db.h"
#include "mail/filters.h"
#include "mail/messages.h"
#include "sync/hooks.h"

namespace mq::sync {

struct FilterCondition {
  std::string Field;
  std::string Operator;
  std::string Value;
};

struct FilterAction {
  std::string Type;
  std::string Value;
};

// Colours of labels made by a label action, chosen by the sum of the
// name's code points.
inline constexpr std::array<std::string_view, 15> kFilterLabelPalette{
    "#ef4444", "#f97316", "#f59e0b", "#eab308", "#84cc16", "#22c55e", "#10b981", "#14b8a6",
    "#06b6d4", "#0ea5e9", "#3b82f6", "#6366f1", "#8b5cf6", "#a855f7", "#d946ef"};

// Typed readings of the two documents; "json: ..." errors.
Result<std::vector<FilterCondition>> parseConditions(std::string_view json);
Result<std::vector<FilterAction>> parseActions(std::string_view json);

bool matchesFilter(const std::vector<FilterCondition>& conditions, const FilterMessage& msg);

// The engine's slug rule: trim, lower-case, every run of characters outside
// a-z and 0-9 becomes one "-", no "-" at either end (may be empty). It
// differs from the slug of labels made on the label endpoints.
std::string slugifyLabel(std::string_view name);
// The palette colour of a new label of that name.
std::string_view filterLabelColor(std::string_view name);

// Runs one action on the message; "unknown action type: <type>" for others.
Status executeAction(db::Executor& ex, const std::string& email, int64_t messageID, const FilterAction& action);

// A filter with its two documents read (or the reading's error).
struct LoadedFilter {
  mail::Filter Filter;
  Result<std::vector<FilterCondition>> Conditions;
  Result<std::vector<FilterAction>> Actions;
};
// The owner's filters, read and parsed once for many messages (a
// synchronisation run keeps them for its messages). Error: the read's.
Result<std::vector<LoadedFilter>> LoadFilters(db::Executor& ex, const std::string& email);
// ApplyFilters with the filters loaded beforehand: the same logs and actions.
void ApplyLoadedFilters(db::Executor& ex, const std::string& email, int64_t messageID, const FilterMessage& msg,
                        const std::vector<LoadedFilter>& filters);

// Runs the owner's filters on one message. Fails only when the filters
// cannot be loaded ("load filters: ...").
Status ApplyFilters(db::Executor& ex, const std::string& email, int64_t messageID, const FilterMessage& msg);
Status ApplyFilters(const std::string& email, int64_t messageID, const FilterMessage& msg);

// The filter context of a stored message (bodies, attachment flag and the
// addresses of its To list included).
FilterMessage filterMessageFromStored(const mail::Message& m);

struct InboxRun {
  int Total = 0;    // inbox messages looked at
  int Matched = 0;  // messages whose filter run finished without an error
};
// Runs the filters on every message carrying the inbox label, archived ones
// included. Fails only when the ids cannot be read ("get inbox message ids: ...").
Result<InboxRun> RunFiltersOnInbox(const std::string& email);

}  // namespace mq::sync
