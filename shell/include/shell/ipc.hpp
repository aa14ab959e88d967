#pragma once
// One command call from a page and its one reply.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// JSON text of a value; bytes that are not valid UTF-8 in its strings become U+FFFD, so text
// from outside (file names, paths, header values) can always be written.
inline std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What the page passed: a JSON value (as a rule an object) or one raw byte buffer.
using Payload = std::variant<Json, Bytes>;

// The reply as it travels back to the page. JSON and errors are carried as JSON text, so a
// large value (a byte array) can be written once by a dedicated codec and never re-parsed.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json_text;  // Kind::Json and Kind::Error
  Bytes bytes;            // Kind::Bytes
  // Kept with the reply's content until the transport has handed it to the page (or dropped it),
  // so that what the content holds (a share of a memory budget) lasts as long as the content.
  std::shared_ptr<const void> hold;

  static Reply json(const Json& value) { return {Kind::Json, to_json_text(value), {}, {}}; }
  static Reply json_text_of(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static Reply raw(Bytes b) { return {Kind::Bytes, {}, std::move(b), {}}; }
  static Reply error(const std::string& text) { return {Kind::Error, to_json_text(Json(text)), {}, {}}; }
  static Reply error_json(const Json& value) { return {Kind::Error, to_json_text(value), {}, {}}; }
};

// Settles one pending call exactly once. Copies share the settled flag; send() may be called
// from any thread, the transport delivers the reply on the main thread.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // Returns false when the call was already answered (or has no sink).
  bool send(Reply reply) const {
    if (!state_ || state_->settled.exchange(true)) return false;
    state_->sink(std::move(reply));
    return true;
  }
  bool settled() const { return state_ && state_->settled.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> settled{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;     // exactly as the page wrote it
  Payload args;         // an object, or raw bytes
  std::string window;   // label of the calling window ("main")
  std::string webview;  // label of the calling web view
  std::string origin;   // the calling page's origin as the transport saw it
  bool local = false;   // true when the page was served by the shell's own local origin
  std::map<std::string, std::string> headers;  // request headers, lower-case names
  Responder responder;

  void resolve(const Json& value) const { responder.send(Reply::json(value)); }
  void resolve_json_text(std::string text) const { responder.send(Reply::json_text_of(std::move(text))); }
  void resolve_bytes(Bytes bytes) const { responder.send(Reply::raw(std::move(bytes))); }
  void reject(const std::string& text) const { responder.send(Reply::error(text)); }
};

}  // namespace shell
