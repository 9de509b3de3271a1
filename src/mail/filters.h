// Storage of an account's mail filters (table filters).
//
// A filter has a name, an active flag, a JSON document of conditions, a JSON
// document of actions and a sort position. The documents are stored and
// returned byte for byte and never parsed here: they are bound as byte
// strings (SQLite keeps them as blobs holding the JSON text, MariaDB/MySQL in
// its JSON columns, which refuse a text that is not valid JSON); reading
// accepts either form.
//
// Every change is scoped to the owner: another account's id, or an id that
// does not exist, changes nothing and is no error. Process-wide pool, one
// statement each, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace mq::mail {

struct Filter {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  bool IsActive = true;
  std::string Conditions;  // JSON document, as stored
  std::string Actions;     // JSON document, as stored
  int SortOrder = 0;
};

// {"id","email","name","is_active","conditions","actions","sort_order"}; the
// documents appear as JSON values (null when empty or invalid), not strings.
void to_json(json::Value& j, const Filter& f);

// Every filter of the owner, active or not, by ascending sort position;
// equal positions come in the engine's order. None: an empty list.
Result<std::vector<Filter>> GetFilters(const std::string& email);
// Inserts a filter and returns its id. Nothing is checked here.
Result<int64_t> CreateFilter(const std::string& email, const std::string& name, bool active,
                             const std::string& conditions, const std::string& actions, int sortOrder);
Status DeleteFilterForUser(const std::string& email, int64_t id);
Status UpdateFilterActiveForUser(const std::string& email, int64_t id, bool active);
// Replaces name, flag, both documents and the position together.
Status UpdateFilterForUser(const std::string& email, int64_t id, const std::string& name, bool active,
                           const std::string& conditions, const std::string& actions, int sortOrder);

}  // namespace mq::mail
