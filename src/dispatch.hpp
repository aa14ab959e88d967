#pragma once
// The program's command handler: "hello" and "convert_docx_to_pdf".
#include "shell/ipc.hpp"

namespace pelmora {

// Takes the call. True when the name is one of the program's commands (the call is then
// answered, now or by its job); false otherwise, with the call dropped unanswered.
bool dispatch_command(shell::CommandCall call);

// The one-shot entry the shell may use instead; forwards the call unchanged.
bool dispatch_command_shim(shell::CommandCall call);

}  // namespace pelmora
