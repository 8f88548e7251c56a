#pragma once
// One table of the page's file dialog options for every engine: what the shared reader makes of
// them, and, per filter it keeps, file names that filter must show and must hide. Each engine's
// test runs its own translation of the filters (GTK's patterns, the dialog's COMDLG_FILTERSPEC)
// against the same names, so a filter shows the same files on both systems.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.h"
#include "shell/file_dialog.h"

namespace mirvel::shell::testing {

struct FilterNames {
  std::vector<std::string> shown, hidden;
};

struct DialogCase {
  std::string what;
  std::string options;  // the page's options, as JSON text
  FileDialogOptions read;
  std::vector<FilterNames> names;  // one a filter of `read`
};

inline std::vector<DialogCase> dialog_cases() {
  const std::vector<std::string> not_programs = {"app.exe.txt", "appexe", "app.com", "exe", "app.ex"};
  return {
      {"the page's own options",
       R"({"multiple": false, "title": "Выберите программу",
           "filters": [{"name": "Программы", "extensions": ["exe"]}]})",
       {"Выберите программу", {{"Программы", {"exe"}}}},
       {{{"app.exe", "APP.EXE", "Setup.Exe", "моя программа.exe", ".exe"}, not_programs}}},
      {"an extension in capitals shows the file in any case",
       R"({"filters": [{"name": "Программы", "extensions": ["EXE"]}]})",
       {"", {{"Программы", {"EXE"}}}},
       {{{"app.exe", "APP.EXE", "App.eXe"}, not_programs}}},
      {"several extensions, digits, _ and - in one filter",
       R"({"filters": [{"name": "Скрипты", "extensions": ["Bat", "ps1", "7z", "tar_gz", "x-y"]}]})",
       {"", {{"Скрипты", {"Bat", "ps1", "7z", "tar_gz", "x-y"}}}},
       {{{"run.bat", "RUN.BAT", "a.PS1", "b.7Z", "c.TAR_GZ", "d.X-Y"}, {"run.sh", "a.ps", "b.7zz", "c.tar.gz", "bat"}}}},
      {"a wildcard or a separator never widens a filter",
       R"({"filters": [{"name": "Программы",
                        "extensions": ["*", "exe;*", "*.txt", "a b", "tar.gz", ".exe", "", "e[x]e", 7, null, "exe"]}]})",
       {"", {{"Программы", {"exe"}}}},
       {{{"app.exe"}, {"readme.txt", "a b", "x.tar.gz", "app..exe.txt", "exe;*", "x.e[x]e", "x.exe;y"}}}},
      {"a filter that keeps no extension is left out, the next one stays",
       R"({"filters": [{"name": "Пусто", "extensions": []}, {"name": "Звёзды", "extensions": ["*"]},
                       {"name": "Без списка"}, {"name": "Программы", "extensions": ["exe"]}]})",
       {"", {{"Программы", {"exe"}}}},
       {{{"app.exe"}, not_programs}}},
      {"an extension longer than 32 is dropped, 32 is kept",
       R"({"filters": [{"name": "Длинные", "extensions": ["abcdefghijklmnopqrstuvwxyz0123456",
                                                        "abcdefghijklmnopqrstuvwxyz012345"]}]})",
       {"", {{"Длинные", {"abcdefghijklmnopqrstuvwxyz012345"}}}},
       {{{"x.ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}, {"x.abcdefghijklmnopqrstuvwxyz0123456"}}}},
      {"a name that is no text is none", R"({"filters": [{"name": 3, "extensions": ["exe"]}]})",
       {"", {{"", {"exe"}}}},
       {{{"app.exe"}, not_programs}}},
      {"members of the wrong kind are left out",
       R"({"title": 5, "filters": ["exe", null, {"extensions": "exe"}, {"name": "Программы", "extensions": {"0": "exe"}}]})",
       {}, {}},
      {"filters that are no list are none", R"({"title": "Файл", "filters": {"name": "Программы", "extensions": ["exe"]}})",
       {"Файл", {}}, {}},
      {"a repeated key takes its last value, as in every page message",
       R"({"title": "первый", "title": "второй", "filters": [{"name": "a", "name": "Программы", "extensions": ["com"],
           "extensions": ["exe"]}]})",
       {"второй", {{"Программы", {"exe"}}}},
       {{{"app.exe"}, not_programs}}},
      {"options that are no object are the defaults", R"("not an object")", {}, {}},
      {"an empty object is the defaults", "{}", {}, {}},
  };
}

// What the shared reader makes of a case's options text.
inline FileDialogOptions read_case(const DialogCase& c) {
  auto parsed = json::parse(c.options);
  if (!parsed) {
    ADD_FAILURE() << "the options do not parse: " << parsed.error().text();
    return {};
  }
  return read_file_dialog_options(parsed.value().root());
}

}  // namespace mirvel::shell::testing
