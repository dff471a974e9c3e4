// Row model of the `journal_entries` table. The audit journal of state-changing API calls.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_JOURNAL_ENTRIES(X) \
  X(id, Uuid) \
  X(ts, Timestamp) \
  X(username, std::string) \
  X(domain, std::string) \
  X(action, std::string) \
  X(method, std::string) \
  X(path, std::string) \
  X(object, std::optional<std::string>) \
  X(details, std::optional<json::Value>)
// clang-format on

namespace corvantis::entities::journal_entries {
CORVANTIS_ENTITY(journal_entries, CORVANTIS_ENTITY_COLUMNS_JOURNAL_ENTRIES, false, id)
CORVANTIS_ENTITY_READER_DECL(journal_entries)
}  // namespace corvantis::entities::journal_entries
