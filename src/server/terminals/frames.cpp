#include "server/terminals/frames.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace {

// A frame that needs the process while the terminal has none: a conflict with the pane's state.
ApiError not_running() { return ApiError{"Pane is not running", 409}; }

// The refusal of typed text that a closed input queue did not take.
ApiError input_closed() { return ApiError::bad("Terminal input queue is full or closed"); }

// The member as a cell count: a JSON integer without sign or fraction, 1 to 1000.
std::optional<unsigned short> cells(const Json& frame, const char* name) {
  auto it = frame.find(name);
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  auto n = it->get<std::uint64_t>();
  if (n < 1 || n > kSizeLimit) return std::nullopt;
  return static_cast<unsigned short>(n);
}

Status resize(Terminal& t, const Json& frame) {
  auto cols = cells(frame, "cols");
  if (!cols) return fail(ApiError::bad("Invalid cols"));
  auto rows = cells(frame, "rows");
  if (!rows) return fail(ApiError::bad("Invalid rows"));
  if (!t.master) return fail(not_running());
  if (auto ec = t.master->resize(platform::pty::Size{*rows, *cols}))
    return fail(ApiError::failure("PTY resize failed: " + ec.message()));
  std::lock_guard lock(t.out);
  t.screen.resize(*rows, *cols);
  return {};
}

// Whether the frame's member `name` is true.
bool flag(const Json& frame, const char* name) {
  auto it = frame.find(name);
  return it != frame.end() && *it == true;
}

// The bytes of text in `pending`.
std::size_t pending_bytes(const Terminal& t) {
  std::size_t bytes = 0;
  for (const auto& typed : t.pending) bytes += typed.text.size();
  return bytes;
}

// A typed line end counts as activity and moves the pane to "working"; `id`'s pane record is read
// only then. The caller holds the `Inner` lock.
Status line_end(Inner& inner, const std::string& id, Terminal& t) {
  t.last_output = Clock::now();
  if (t.setup) return {};
  auto record = inner.db.get(Table::panes, id);
  if (!record) return fail(record.error());
  if (record->value("status", Json()) != "working") return transition(inner, *record, "working");
  return {};
}

}  // namespace

Status input(const State& state, const std::string& id, const Json& frame, const InputWriter* writer) {
  auto inner = state.lock();
  auto found = inner->terminals.find(id);
  Terminal* t = found != inner->terminals.end() ? found->second.get() : nullptr;
  // A registered pane terminal has its pane record: the pane's removal takes both under one
  // hold of the lock. So the record is read here only when no terminal is registered.
  if (!t) {
    auto stored = inner->db.get(Table::panes, id);
    if (!stored) return fail(stored.error());
    return fail(ApiError::not_found());
  }
  auto kind = frame.is_object() ? frame.find("t") : frame.end();
  if (!frame.is_object() || kind == frame.end() || !kind->is_string() ||
      (*kind != "r" && *kind != "i"))
    return fail(ApiError::bad("Unknown terminal frame"));
  if (*kind == "r") {
    Status resized = resize(*t, frame);
    if (resized && writer) t->answers->active(*writer);
    return resized;
  }
  auto d = frame.find("d");
  if (d == frame.end() || !d->is_string() || d->get_ref<const std::string&>().size() > kInputLimit)
    return fail(ApiError::bad("Invalid input"));
  const auto& text = d->get_ref<const std::string&>();
  if (!t->input) return fail(not_running());
  if (!t->output_seen && pending_bytes(*t) + text.size() > kInputLimit)
    return fail(ApiError::bad("Terminal input queue is full"));
  // An answer of a viewer that does not answer for the terminal is dropped, and no answer is
  // activity: neither of the viewer nor of the pane.
  bool answer = flag(frame, "answer");
  bool more = !answer && flag(frame, "more");
  if (answer && (!writer || !t->answers->passes(*writer))) return {};
  if (!answer && writer) t->answers->active(*writer);
  if (!t->output_seen) {
    t->pending.push_back(writer ? writer->typed(text, more) : Typed{text, more});
    return !answer && text.find_first_of("\r\n") != std::string::npos ? line_end(*inner, id, *t) : Status{};
  }
  // The line end counts in the same hold, before the text reaches the process: the command it
  // starts does not compete for a core with a holder of the lock.
  Status moved = !answer && text.find_first_of("\r\n") != std::string::npos ? line_end(*inner, id, *t) : Status{};
  // Held until the offer: a stop meanwhile still lets the queue take the text. The text is copied
  // once the lock is let go.
  InputSender sender = *t->input;
  {
    State::Guard released = std::move(inner);
  }
  Typed typed = writer ? writer->typed(text, more) : Typed{text, more};
  if (sender.queue().offer(std::move(typed)) == Offer::taken) return moved;
  return fail(input_closed());
}

}  // namespace server::terminals
