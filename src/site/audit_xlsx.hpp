#pragma once
// The audit, and a handle's journal, as spreadsheet workbooks (.xlsx): one
// sheet with Russian column headers, the header row frozen and filtered.

#include <filesystem>
#include <vector>

#include "data/journal.hpp"
#include "site/reports.hpp"
#include "site/site.hpp"

namespace kp2::site {

// The most events one sheet holds (a sheet has 1,048,576 rows; one is the
// header's).
inline constexpr std::size_t XLSX_MAX_EVENTS = 1048575;

// Writes the rows, in their order, as a workbook at `path`: times as dates
// the spreadsheet can sort and filter, entries as numbers. The file is
// assembled beside the target and then saved like every other export
// (a temporary file renamed over the target, readable by its owner only), so
// a failure leaves an existing file as it was. More rows than a sheet holds
// are refused (Invalid); a file that cannot be written gives Storage. The
// notes are in `language` (the headers are Russian either way).
SiteStatus write_audit_xlsx(const std::vector<AuditRow>& rows, const std::filesystem::path& path,
                            core::Language language = core::Language::English);

// A handle's journal as a workbook of one sheet: the columns "Дата" and
// "Событие" holding the texts of its CSV file, saved as write_audit_xlsx
// saves (Storage when it cannot be).
SiteStatus write_journal_xlsx(const std::vector<JournalRow>& rows, const std::filesystem::path& path);

}  // namespace kp2::site
