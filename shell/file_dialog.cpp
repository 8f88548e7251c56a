/*
 * Turns the page's JSON dialog options into plain structs, passing over what has the wrong kind
 * instead of reporting it. read_file_dialog_options walks the filters and keeps an extension once
 * plain_extension accepts it.
 */
#include "shell/file_dialog.h"

#include "core/json_member.h"

namespace mirvel::shell {

using json::member;

bool plain_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > 32) return false;
  for (char c : extension) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

FileDialogOptions read_file_dialog_options(const json::Value& options) {
  FileDialogOptions read;
  if (const json::Value* title = member(options, "title"); title && title->is_string()) {
    read.title = std::string(title->as_string());
  }
  const json::Value* filters = member(options, "filters");
  if (!filters || !filters->is_array()) return read;
  for (const json::Value& f : filters->items()) {
    const json::Value* extensions = member(f, "extensions");
    if (!extensions || !extensions->is_array()) continue;
    FileFilter filter;
    for (const json::Value& e : extensions->items()) {
      if (e.is_string() && plain_extension(e.as_string())) filter.extensions.emplace_back(e.as_string());
    }
    // Tested before the name is read: extensions ["*"] leave an empty list here, so the filter
    // goes, name and all; ["png", "tar.gz"] leave "png" and the filter stays.
    if (filter.extensions.empty()) continue;
    if (const json::Value* name = member(f, "name"); name && name->is_string()) {
      filter.name = std::string(name->as_string());
    }
    read.filters.push_back(std::move(filter));
  }
  return read;
}

}  // namespace mirvel::shell
