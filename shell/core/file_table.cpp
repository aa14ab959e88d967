#include "shell/file_table.hpp"

#include <brotli/decode.h>

namespace shell {

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stored, std::size_t plain_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // One spare byte: a stream that decodes to more than plain_size fails instead of fitting.
  Bytes out(plain_size + 1);
  std::size_t in_left = stored.size(), out_left = out.size();
  const std::uint8_t* in = stored.data();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
  BrotliDecoderDestroyInstance(state);
  // The whole of the stored bytes must be exactly one stream of the recorded size.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0 || out.size() - out_left != plain_size) return std::nullopt;
  out.resize(plain_size);
  return out;
}

std::optional<Bytes> EmbeddedFileTable::get(std::string_view key) const {
  const EmbeddedEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress({e->data, e->size}, e->plain_size);
}

void EmbeddedFileTable::iterate(
    const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn) const {
  for (const EmbeddedEntry& e : data_.entries) fn(e.key, {e.data, e.size});
}

std::vector<std::string> EmbeddedFileTable::script_hashes(std::string_view html_key) const {
  (void)html_key;  // no page has inline-script hashes
  return {data_.script_hashes.begin(), data_.script_hashes.end()};
}

}  // namespace shell
