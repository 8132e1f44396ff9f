#pragma once
// The site file's tables, and the steps that bring a file of an older
// schema version up to SCHEMA_VERSION.
//
// Times are local times as "YYYY-MM-DD HH:MM:SS". Names of people and doors
// are unique among those on the roster; removed ones stay (with the time
// of their removal) so their visits and events keep their names.

#include "site/site.hpp"
#include "site/sqlite.hpp"

namespace kp2::site {

// Brings a file from `version` (0: a new, empty file) to `target` (at most
// SCHEMA_VERSION; an older one makes files as older versions of the program
// wrote them), inside the caller's transaction. Returns how many events
// stored twice (one handle's record under two doors) the step to version 3
// kept once.
SqlResult<std::size_t> migrate(Database& db, int version, int target = SCHEMA_VERSION);

}  // namespace kp2::site
