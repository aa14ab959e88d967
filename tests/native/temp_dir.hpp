#pragma once
// A fresh folder under the temporary folder, open to its owner only, removed with everything in
// it at the end.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class TempDir {
 public:
  explicit TempDir(const std::string& name = "conv") {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path_ = base / (name + "-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(path_, ec)) break;
      if (attempt == 100) throw std::system_error(ec, "create_directory " + path_.string());
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
