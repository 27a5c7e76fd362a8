#pragma once
// Message tables of the engine logger: English message or field key → translation.
#include "engine/log/log.h"

#include <memory>

namespace engine::lang {

// The table for a language ("zh"), or null when there is none.
std::shared_ptr<const log::Table> Get(std::string_view lang);
// Adds (or replaces) entries of a language's table; loggers made from Get afterwards see them.
void Add(std::string_view lang, const log::Table& entries);

}  // namespace engine::lang
