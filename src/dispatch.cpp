#include "dispatch.hpp"

#include <string_view>

#include "conversion/command.hpp"
#include "shell/args.hpp"
#include "shell/runtime.hpp"

namespace pelmora {

namespace {
constexpr std::string_view kConvert = "convert_docx_to_pdf";
constexpr std::string_view kHello = "hello";
}  // namespace

bool dispatch_command(shell::CommandCall call) {
  if (call.name == kConvert) {
    // A job that ends abnormally must still answer the page: the reply channel is shared, and a
    // call already answered by the job ignores this second reply.
    shell::Responder responder = call.responder;
    auto handle = shell::TaskRuntime::global().spawn(
        [call = std::move(call)]() mutable { convert_docx_to_pdf(std::move(call)); });
    handle.then([responder](shell::Result<void> outcome) {
      if (!outcome) responder.send(shell::Reply::error(outcome.error()));
    });
    return true;
  }
  if (call.name == kHello) {
    auto name = shell::arg_string(call, "username");
    if (name)
      call.resolve(shell::Json("Hello, " + *name));
    else
      call.reject(name.error());
    return true;
  }
  return false;
}

bool dispatch_command_shim(shell::CommandCall call) { return dispatch_command(std::move(call)); }

}  // namespace pelmora
