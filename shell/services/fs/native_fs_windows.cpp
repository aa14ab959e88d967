// File access on Windows: not available yet; every operation fails with a clear error.
#include "native_fs.hpp"

namespace shell::native_fs {
namespace {

Error unavailable() { return err("file access is not available on Windows yet"); }

}  // namespace

bool is_separator(char c) { return c == '/' || c == '\\'; }

struct File::Handle {};
File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
Result<std::size_t> File::read(std::uint8_t*, std::size_t) { return unavailable(); }
Result<void> File::write(const std::uint8_t*, std::size_t) { return unavailable(); }
Result<std::uint64_t> File::seek(std::int64_t, Whence) { return unavailable(); }
Result<Metadata> File::stat() { return unavailable(); }
Result<void> File::truncate(std::uint64_t) { return unavailable(); }
Result<void> File::close() { return {}; }

Result<File> open_file(const Location&, const OpenOptions&) { return unavailable(); }
Result<std::optional<Metadata>> metadata(const Location&, bool) { return unavailable(); }
Result<std::vector<DirEntry>> read_dir(const Location&) { return unavailable(); }
Result<void> make_dir(const Location&, bool, std::uint32_t) { return unavailable(); }
Result<void> remove(const Location&, bool) { return unavailable(); }
Result<void> rename(const Location&, const Location&) { return unavailable(); }
Result<std::unique_ptr<Watcher>> watch(const std::vector<Location>&, bool, WatchCallback) { return unavailable(); }
void use_component_walk(bool) {}

}  // namespace shell::native_fs
