// What every back-end's application does the same way: its routes and its start-up window.
#include "shell/app.hpp"
#include "shell/router.hpp"

namespace shell {

Result<void> App::init_routes(Router& router, Service& token) {
  if (auto r = init_services(); !r) return r;
  if (auto r = token.init(*this, nullptr); !r) return r;
  router.add_internal("token", token);
  router.set_command_handler(command_handler());
  for (const auto& s : services()) router.add_service(*s);
  return {};
}

const WindowConfig* App::startup_window() const {
  for (const auto& w : context().config.windows)
    if (w.create) return &w;
  return nullptr;
}

const std::string& App::data_name() const {
  const auto& config = context().config;
  return config.identifier.empty() ? config.product_name : config.identifier;
}

}  // namespace shell
