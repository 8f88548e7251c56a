#pragma once
// A file written privately before it is given its final name (Windows: CreateFileW), made by
// Files::create_partial_file, most often in the person's own temporary folder
// (Files::ensure_user_temp_dir).

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace mirvel::platform {

// What a backend's partial file does; PartialFile forwards to it. Destroyed before a commit,
// it removes the file.
class PartialFileBackend {
public:
  virtual ~PartialFileBackend() = default;
  virtual const std::filesystem::path& path() const = 0;
  virtual Status write(std::string_view data) = 0;
  virtual Status close() = 0;
  virtual Status commit(const std::filesystem::path& final_path) = 0;
};

// A new file with a unique name in a folder, readable, writable and runnable by its owner only,
// created without following links (Files::create_partial_file). It gets its final name only
// through commit(); destroyed before that, it is removed. Move-only; not for use from two
// threads at once.
class PartialFile {
public:
  explicit PartialFile(std::unique_ptr<PartialFileBackend> backend) : backend_(std::move(backend)) {}

  const std::filesystem::path& path() const { return backend_->path(); }

  // Appends all of `data`, or fails with the system's error.
  Status write(std::string_view data) { return backend_->write(data); }

  // Closes the file; a failure here is a write failure.
  Status close() { return backend_->close(); }

  // Renames the closed file over `final_path` in one step, as rename_file does (an older file
  // there is replaced whole). On failure the partial file is removed.
  Status commit(const std::filesystem::path& final_path) { return backend_->commit(final_path); }

private:
  std::unique_ptr<PartialFileBackend> backend_;
};

}  // namespace mirvel::platform
