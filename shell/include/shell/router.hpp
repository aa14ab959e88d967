#pragma once
// Routes each command call from a page to where it is handled:
//   - the channel-data fetch (if one is set): handed on unchecked;
//   - "shell:FACILITY|op": the shell's own facilities (protected token storage), only for the
//     window "main" on a page of the local origin, else "Command NAME not allowed by ACL";
//   - "plugin:SERVICE|op": the access check, then the registered service with `op`; refused
//     with "Command NAME not allowed by ACL";
//   - any other name: the one command handler; when it does not take the call, the call is
//     refused with "Command NAME not found".
// Runs on the main thread.
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/service.hpp"

namespace shell {

class Router {
 public:
  // Takes the call; returns false when the name is not one of its commands (the call is then
  // dropped unanswered and the router refuses it).
  using CommandHandler = std::function<bool(CommandCall)>;

  // `grants` must outlive the router.
  explicit Router(const ResolvedGrants& grants, CommandHandler handler = {});

  void set_command_handler(CommandHandler handler);
  // A service reached through "plugin:" + service.name() + "|op". Not owned.
  void add_service(Service& service);
  // A facility reached through "shell:" + prefix + "|op". Not owned.
  void add_internal(std::string prefix, Service& service);
  // The call name through which a page collects channel data; never checked.
  void set_channel_fetch(std::string name, std::function<void(CommandCall)> handler);

  Service* find_service(std::string_view name) const;

  // A call whose handling throws is answered with call_failure(); the router goes on.
  void route(CommandCall call) const;

 private:
  void dispatch(CommandCall call) const;

  const ResolvedGrants& grants_;
  CommandHandler handler_;
  std::map<std::string, Service*, std::less<>> services_;
  std::map<std::string, Service*, std::less<>> internal_;
  std::string channel_fetch_name_;
  std::function<void(CommandCall)> channel_fetch_;
};

// "Command " + name + " not found"; a refusal is acl_refusal(name).
std::string command_not_found(std::string_view name);
// "command " + name + " failed: " + what the exception says.
std::string call_failure(std::string_view name, std::exception_ptr error);

}  // namespace shell
