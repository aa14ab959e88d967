#pragma once
#include "shell/ipc.hpp"

namespace pelmora {

// The "convert_docx_to_pdf" command job: runs on the task runtime, replies once.
void convert_docx_to_pdf(shell::CommandCall call);

}  // namespace pelmora
