#include "shell/router.hpp"

#include "shell/acl.hpp"
#include "shell/app.hpp"

namespace shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kShellPrefix = "shell:";
constexpr std::string_view kMainWindow = "main";

// Splits "PREFIXservice|op" into service and op; false when there is no "|".
bool split_operation(std::string_view name, std::string_view prefix, std::string_view& service, std::string_view& op) {
  std::string_view rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  service = rest.substr(0, bar);
  op = rest.substr(bar + 1);
  return true;
}
}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Router::Router(const ResolvedGrants& grants, CommandHandler handler) : grants_(grants), handler_(std::move(handler)) {}

void Router::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void Router::add_service(Service& service) { services_[std::string(service.name())] = &service; }

void Router::add_internal(std::string prefix, Service& service) { internal_[std::move(prefix)] = &service; }

void Router::set_channel_fetch(std::string name, std::function<void(CommandCall)> handler) {
  channel_fetch_name_ = std::move(name);
  channel_fetch_ = std::move(handler);
}

Service* Router::find_service(std::string_view name) const {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

std::string call_failure(std::string_view name, std::exception_ptr error) {
  return "command " + std::string(name) + " failed: " + describe_exception(error);
}

void Router::route(CommandCall call) const {
  const Responder responder = call.responder;
  const std::string name = call.name;
  try {
    dispatch(std::move(call));
  } catch (...) {
    responder.send(Reply::error(call_failure(name, std::current_exception())));
  }
}

void Router::dispatch(CommandCall call) const {
  const std::string_view name = call.name;

  if (channel_fetch_ && !channel_fetch_name_.empty() && name == channel_fetch_name_) {
    channel_fetch_(std::move(call));
    return;
  }

  if (name.starts_with(kShellPrefix)) {
    if (call.window != kMainWindow || !call.local) {
      call.reject(acl_refusal(name));
      return;
    }
    std::string_view facility, op;
    Service* target = nullptr;
    if (split_operation(name, kShellPrefix, facility, op)) {
      auto it = internal_.find(facility);
      if (it != internal_.end()) target = it->second;
    }
    if (!target) {
      call.reject(command_not_found(name));
      return;
    }
    std::string operation(op);
    target->call(operation, std::move(call));
    return;
  }

  if (name.starts_with(kPluginPrefix)) {
    if (!acl_allows(grants_, call)) {
      call.reject(acl_refusal(name));
      return;
    }
    std::string_view service, op;
    if (!split_operation(name, kPluginPrefix, service, op)) {
      call.reject(command_not_found(name));
      return;
    }
    Service* target = find_service(service);
    if (!target) {
      call.reject(command_not_found(name) + ": no service named " + std::string(service) + " is registered");
      return;
    }
    std::string operation(op);
    target->call(operation, std::move(call));
    return;
  }

  if (!handler_) {
    call.reject(command_not_found(name));
    return;
  }
  // The handler drops a call it does not take; keep the reply channel and the name to refuse it.
  Responder responder = call.responder;
  std::string own_name = call.name;
  if (!handler_(std::move(call))) responder.send(Reply::error(command_not_found(own_name)));
}

}  // namespace shell

