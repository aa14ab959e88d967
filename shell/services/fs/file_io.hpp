#pragma once
// The file service's operating-system calls (file_io_<os>.cpp). Paths are checked, absolute
// UTF-8 texts; failures carry the texts the service answers with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace shell::fsio {

Result<Bytes> read_all(const std::string& path);
// Replaces the content (or appends); creates the file only when `create` is set.
Result<void> write_all(const std::string& path, const std::uint8_t* data, std::size_t size, bool append, bool create);
// False when nothing is at the path.
Result<bool> exists(const std::string& path);
// {isFile, isDirectory, isSymlink, size, mtime, atime, ...}; `follow` resolves a final link.
Result<Json> metadata(const std::string& path, bool follow);
// One folder; its parent must exist.
Result<void> make_dir(const std::string& path);

}  // namespace shell::fsio
