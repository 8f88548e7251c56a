/*
 * Helpers written on the Files interface alone, so they work with whichever backend is behind it.
 */
#include "platform/files.h"

namespace mirvel::platform {

bool path_exists(Files& files, const std::filesystem::path& path) {
  auto facts = files.file_facts(path);
  return facts && facts->kind != FileKind::none;
}

Status replace_file(Files& files, const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  auto r = files.begin_replacement(target, access);
  if (!r) return std::move(r).error();
  // Returning before commit is what leaves the target's old content.
  if (Status s = r->write(bytes); !s) return s;
  return r->commit();
}

}  // namespace mirvel::platform
