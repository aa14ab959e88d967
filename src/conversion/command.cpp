#include "conversion/command.hpp"

namespace pelmora {

void convert_docx_to_pdf(shell::CommandCall call) { call.reject("A conversão ainda não está disponível."); }

}  // namespace pelmora
