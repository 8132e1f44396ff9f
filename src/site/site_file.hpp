#pragma once
// The site file on the system's file system: made new, readable by its owner
// only, and looked for before SQLite opens it (SQLite would make a missing
// file). UTF-8 paths; on Windows through the shared wide-text conversion.

#include <optional>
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

// The path as a C library's narrow fopen takes it, for libraries that open
// files by a char path. Elsewhere the UTF-8 path itself; on Windows, where
// such a path is read in the system's code page, the path in that code page
// or else its short form, when either names it whole; nothing when neither
// does (a name in letters the code page lacks, on a disk without short names).
std::optional<std::string> narrow_open_path(const std::string& path);

}  // namespace kp2::site
