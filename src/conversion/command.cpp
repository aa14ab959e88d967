#include "conversion/command.hpp"

#include <chrono>
#include <exception>
#include <memory>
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

namespace {

// The conversions of this program take turns at the work folder in the order of their calls.
// One waiting for its turn holds no thread; one whose limit passes first is answered then.
shell::Admission& turns() {
  static auto* admission = new shell::Admission(1);  // used until the process ends
  return *admission;
}

}  // namespace

void convert_docx_to_pdf(shell::CommandCall call, Converter converter) {
  // A bad argument is refused before anything touches the work folder.
  auto docx = shell::arg_bytes(call, "docxBytes");
  if (!docx) {
    call.reject(docx.error());
    return;
  }
  // The limit counts from the call, the wait for the turn included.
  const auto deadline = std::chrono::steady_clock::now() + converter.limit;
  if (!converter.deadline || deadline < *converter.deadline) converter.deadline = deadline;
  const auto limit = converter.limit;
  auto waiting = std::make_shared<shell::Bytes>(std::move(docx).value());
  const shell::Responder responder = call.responder;
  turns().enter(
      1,
      [waiting, converter, responder](std::shared_ptr<shell::Admission::Ticket> turn) {
        auto job = shell::TaskRuntime::global().spawn_blocking(
            [docx = std::move(*waiting), converter]() mutable { return conversion_job(std::move(docx), converter); });
        // Runs on the thread that ends the job; until then no thread waits for it.
        job.then([responder, turn = std::move(turn)](shell::Result<shell::Result<shell::Bytes>> outcome) mutable {
          turn.reset();  // the next conversion may start
          responder.send(conversion_reply(std::move(outcome)));
        });
      },
      deadline, [responder, limit] { responder.send(shell::Reply::error(work_folder_busy_error(limit))); });
}

void convert_docx_to_pdf(shell::CommandCall call) { convert_docx_to_pdf(std::move(call), platform_converter()); }

}  // namespace pelmora
