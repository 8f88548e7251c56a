#pragma once
// The open-file dialog's options as the page gives them ({title, filters: [{name, extensions}]}),
// read once by one rule for every engine, so that a filter shows the same files on each system.
// The dialog always takes a single file: the page's "multiple" is not read.

#include <string>
#include <vector>

#include "core/json_reader.h"

namespace mirvel::shell {

struct FileFilter {
  std::string name;
  // Without the dot; letters, digits, "_" and "-" only, compared without regard to case.
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
  std::string title;  // empty: the system's own title
  std::vector<FileFilter> filters;
  bool operator==(const FileDialogOptions&) const = default;
};

// An extension every engine's pattern can hold as it is: 1 to 32 of letters, digits, "_" and
// "-". Anything else ("*", "exe;bat", "a b", "tar.gz") could widen a filter or break its text.
bool plain_extension(std::string_view extension);

// The page's options. What is not of its kind is left out rather than refused: a title that is
// no text is none, an extension that is not plain is dropped, and so is a filter that keeps no
// extension (it would show no file at all). Options that are no object are the defaults.
FileDialogOptions read_file_dialog_options(const json::Value& options);

}  // namespace mirvel::shell
