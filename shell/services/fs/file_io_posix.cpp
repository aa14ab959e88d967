#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_io.hpp"

namespace shell::fsio {
namespace {

std::string os_error(int code) { return std::strerror(code); }

Json stat_json(const struct stat& st) {
  auto ms = [](const timespec& t) { return Json(double(t.tv_sec) * 1000.0 + double(t.tv_nsec / 1000000)); };
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"size", std::uint64_t(st.st_size)},
              {"mtime", ms(st.st_mtim)},
              {"atime", ms(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"fileAttributes", nullptr},
              {"dev", std::uint64_t(st.st_dev)},
              {"ino", std::uint64_t(st.st_ino)},
              {"mode", std::uint32_t(st.st_mode)},
              {"nlink", std::uint64_t(st.st_nlink)},
              {"uid", std::uint32_t(st.st_uid)},
              {"gid", std::uint32_t(st.st_gid)},
              {"rdev", std::uint64_t(st.st_rdev)},
              {"blksize", std::uint64_t(st.st_blksize)},
              {"blocks", std::uint64_t(st.st_blocks)}};
}

}  // namespace

Result<Bytes> read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("failed to open file at path: " + path + " with error: " + os_error(errno));
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err("failed to read file at path: " + path + " with error: " + os_error(e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<void> write_all(const std::string& path, const std::uint8_t* data, size_t size, bool append, bool create) {
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  if (create) flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return err("failed to open file at path: " + path + " with error: " + os_error(errno));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err("failed to write file at path: " + path + " with error: " + os_error(e));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return err("failed to write file at path: " + path + " with error: " + os_error(errno));
  return {};
}

Result<bool> exists(const std::string& path) {
  struct stat st {};
  const int r = ::stat(path.c_str(), &st);
  if (r != 0 && errno != ENOENT && errno != ENOTDIR)
    return err("failed to check path: " + path + " with error: " + os_error(errno));
  return r == 0;
}

Result<Json> metadata(const std::string& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return err("failed to get metadata of path: " + path + " with error: " + os_error(errno));
  return stat_json(st);
}

Result<void> make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0)
    return err("failed to create directory at path: " + path + " with error: " + os_error(errno));
  return {};
}

}  // namespace shell::fsio
