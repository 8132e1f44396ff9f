#pragma once
// The people of a site as a spreadsheet keeps them: one line per person,
// "name,uid,pin,doors". The doors are door names separated by '|', or '*'
// for every door (also doors added later); empty: no door. The rules of the
// users CSV hold (',' or ';', quotes, a UTF-8 byte-order mark, CRLF, '#'
// comments, a first line naming the columns is a header), and so do its
// checks of card UIDs and PINs. Every line is checked before anything
// changes; each bad line is told by its number, and then nothing changes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "data/csv_text.hpp"
#include "site/site.hpp"

namespace kp2::site {

struct RosterLine {
    std::size_t line = 0;
    std::string name;
    std::string uid;  // lower case
    std::string pin;
    bool all_doors = false;
    std::vector<std::string> doors;
};

// The lines of a people CSV, checked on their own and against the doors of
// the site (`doors`: their names).
Expected<std::vector<RosterLine>, std::vector<LineError>> parse_roster_csv(std::string_view text,
                                                                           const std::vector<std::string>& doors);

struct ImportCounts {
    std::size_t added = 0;
    std::size_t changed = 0;
    std::size_t unchanged = 0;
};

// Makes the site's roster hold each line's person as the line says (card,
// PIN, and exactly the doors named), adding people not on it; people not in
// the file stay as they are. A card held by somebody else on the roster
// after the import is an error of the line. One transaction.
Expected<ImportCounts, std::vector<LineError>> import_roster(Site& site, std::string_view text);

// The CSV of the roster, with its header; what import_roster takes back
// unchanged.
std::string roster_csv(const std::vector<Person>& people);

}  // namespace kp2::site
