#include "modal.hpp"

#include <utility>

namespace shell::windows_backend {
namespace {

ModalWatch& current_watch() {
  static ModalWatch watch;
  return watch;
}

}  // namespace

ModalWatch watch_modal(ModalWatch watch) { return std::exchange(current_watch(), std::move(watch)); }

bool enter_modal(std::string_view what, HWND owner) {
  const ModalWatch& watch = current_watch();
  return !watch || watch(what, owner);
}

}  // namespace shell::windows_backend
