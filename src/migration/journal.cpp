#include "migration/journal.h"

#include "lib/files.h"
#include "paths/paths.h"

namespace manager::migration {

std::filesystem::path journal_path() {
  return paths::app_dir() / "legacy-migration.json";
}

Result<Journal> read_journal() {
  auto text = files::read_file_if_present(journal_path());
  if (!text) return fail(kJournalNotRead);
  if (!*text) return Journal{};
  // The record reader's own reason stays out of the message: the user only needs to know that
  // the move stopped and the old Manager is still there.
  auto journal = json::read_text<Journal>(**text);
  if (!journal) return fail(kJournalUnreadable);
  return std::move(journal).value();
}

std::string journal_text(const Journal& journal) {
  return json::pretty(json::to_json(journal));
}

Status write_journal(const Journal& journal) {
  const auto path = journal_path();
  return files::replace_file(path, files::temp_path(path, "tmp"), journal_text(journal));
}

}  // namespace manager::migration
