#pragma once
#include "conversion/word.hpp"
#include "shell/ipc.hpp"
#include "shell/result.hpp"

namespace pelmora {

// The "convert_docx_to_pdf" command job: reads "docxBytes", runs the conversion on the blocking
// pool without holding a thread while it runs, and replies once.
void convert_docx_to_pdf(shell::CommandCall call);
// The same with another converter.
void convert_docx_to_pdf(shell::CommandCall call, Converter converter);

// The reply for the blocking job's outcome: the PDF as a byte array, the conversion's error text,
// or the runtime's text for a job that failed or was cancelled.
shell::Reply conversion_reply(shell::Result<shell::Result<shell::Bytes>> outcome);

}  // namespace pelmora
