#pragma once
// Things a service hands to the page by number (a resource id, "rid"), such as an open file or
// a watcher, until the page ends them with "plugin:resources|close" or the process ends.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "shell/result.hpp"

namespace shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

// Thread-safe. Dropping a resource's last reference releases it.
class ResourceTable {
 public:
  static constexpr std::size_t kLimit = 1024;

  static ResourceTable& global() {
    static ResourceTable* table = new ResourceTable();  // outlives every thread that uses it
    return *table;
  }

  Result<std::uint32_t> add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(m_);
    if (items_.size() >= kLimit) return err("too many open resources: close some first");
    while (next_ == 0 || items_.count(next_)) ++next_;
    const std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
  }

  // The resource if it is there and of type T.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(m_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

  // Removes the resource; false when there was none.
  bool close(std::uint32_t rid) {
    std::shared_ptr<Resource> gone;
    {
      std::lock_guard lock(m_);
      auto it = items_.find(rid);
      if (it == items_.end()) return false;
      gone = std::move(it->second);
      items_.erase(it);
    }
    return true;  // `gone` is released outside the lock
  }

 private:
  mutable std::mutex m_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::uint32_t next_ = 1;
};

}  // namespace shell
