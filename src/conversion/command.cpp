#include "conversion/command.hpp"

#include <exception>
#include <utility>

#include "shell/args.hpp"
#include "shell/bridge_bytes.hpp"
#include "shell/runtime.hpp"

namespace pelmora {

shell::Reply conversion_reply(shell::Result<shell::Result<shell::Bytes>> outcome) {
  if (!outcome) return shell::Reply::error(outcome.error());
  auto& converted = outcome.value();
  if (!converted) return shell::Reply::error(converted.error());
  try {
    return shell::bridge_bytes_reply(converted.value());
  } catch (const std::exception& e) {
    return shell::Reply::error(e.what());
  }
}

void convert_docx_to_pdf(shell::CommandCall call, Converter converter) {
  // A bad argument is refused before anything touches the work folder.
  auto docx = shell::arg_bytes(call, "docxBytes");
  if (!docx) {
    call.reject(docx.error());
    return;
  }
  auto job = shell::TaskRuntime::global().spawn_blocking(
      [docx = std::move(docx).value(), converter = std::move(converter)]() mutable {
        return conversion_job(std::move(docx), converter);
      });
  // Runs on the thread that ends the job; until then no thread waits for it.
  job.then([responder = std::move(call.responder)](shell::Result<shell::Result<shell::Bytes>> outcome) {
    responder.send(conversion_reply(std::move(outcome)));
  });
}

void convert_docx_to_pdf(shell::CommandCall call) { convert_docx_to_pdf(std::move(call), platform_converter()); }

}  // namespace pelmora
