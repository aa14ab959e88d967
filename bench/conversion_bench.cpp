// Time of one real conversion of a one-page DOCX through convert_with_word (LibreOffice here),
// with the converter kept running between conversions and without.
// Run through scripts/bench-conversion.sh, which prints the median.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/fixtures/conversion/minimal_docx.hpp"
#include "conversion/word.hpp"

namespace {

shell::Bytes one_page_docx() {
  std::vector<std::string> paragraphs{"Termo de Responsabilidade", "Recebimento de Ferramentas e Equipamentos"};
  for (int i = 1; i <= 24; ++i) {
    paragraphs.push_back("Item " + std::to_string(i) +
                         ": furadeira de impacto, quantidade 1, entregue em perfeito estado de conservação.");
  }
  return pelmora::testing_docx::minimal_docx(paragraphs);
}

void convert_once(const shell::Bytes& docx, const pelmora::Converter& converter = pelmora::platform_converter()) {
  auto pdf = pelmora::convert_with_word(docx, converter);
  if (!pdf) throw std::runtime_error(pdf.error());
  benchmark::DoNotOptimize(pdf->data());
}

void BM_FirstConversion(benchmark::State& state) {
  // The converter's profile is created on first use of the work folder.
  const auto docx = one_page_docx();
  for (auto _ : state) convert_once(docx);
}

void BM_OnePageConversion(benchmark::State& state) {
  const auto docx = one_page_docx();
  for (auto _ : state) convert_once(docx);
}

// The same without the converter kept running: each conversion starts its own.
void BM_ColdConversion(benchmark::State& state) {
  const auto docx = one_page_docx();
  auto cold = pelmora::platform_converter();
  cold.warm = nullptr;
  for (auto _ : state) convert_once(docx, cold);
}

}  // namespace

BENCHMARK(BM_FirstConversion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnePageConversion)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdConversion)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
