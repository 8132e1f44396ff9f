#pragma once
// The site file on the system's file system: made new, readable by its owner
// only, and looked for before SQLite opens it (SQLite would make a missing
// file). UTF-8 paths; on Windows through the shared wide-text conversion.

#include <string>

#include "site/site.hpp"

namespace kp2::site {

// Makes an empty file that only its owner may read and write; a file that
// is there already gives Exists and is left alone.
SiteStatus create_private_file(const std::string& path);

// Whether something is at the path (SQLite opens only what is there).
bool file_exists(const std::string& path);

// Removes a file this program made (after a failed creation).
void remove_file(const std::string& path);

}  // namespace kp2::site
