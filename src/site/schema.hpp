#pragma once
// The site file's tables, and the steps that bring a file of an older
// schema version up to SCHEMA_VERSION.
//
// Times are local times as "YYYY-MM-DD HH:MM:SS". Names of people and doors
// are unique among those on the roster; removed ones stay (with the time
// of their removal) so their visits and events keep their names.

#include "site/sqlite.hpp"

namespace kp2::site {

// Brings a file from `version` (0: a new, empty file) to SCHEMA_VERSION,
// inside the caller's transaction.
SqlStatus migrate(Database& db, int version);

}  // namespace kp2::site
