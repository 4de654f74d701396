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

// Checks a typed text and either holds it in `pending` (before the first output) or hands back
// the terminal's input to write it to once the `Inner` lock is let go: a write to a busy
// pseudo-terminal may take long. The caller holds the `Inner` lock.
Result<std::optional<InputSender>> accept(Terminal& t, const Json& frame) {
  auto d = frame.find("d");
  if (d == frame.end() || !d->is_string() || d->get_ref<const std::string&>().size() > kInputLimit)
    return fail(ApiError::bad("Invalid input"));
  const auto& text = d->get_ref<const std::string&>();
  if (!t.input) return fail(not_running());
  if (t.output_seen) return std::optional<InputSender>(*t.input);
  if (t.pending.size() + text.size() > kInputLimit) return fail(ApiError::bad("Terminal input queue is full"));
  t.pending += text;
  return std::optional<InputSender>();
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

Applied input(const State& state, const std::string& id, const Json& frame, const InputWriter* writer) {
  auto inner = state.lock();
  auto found = inner->terminals.find(id);
  Terminal* t = found != inner->terminals.end() ? found->second.get() : nullptr;
  // A registered pane terminal has its pane record: the pane's removal takes both under one
  // hold of the lock. So the record is read here only when no terminal is registered.
  if (!t) {
    auto stored = inner->db.get(Table::panes, id);
    if (!stored) return {fail(stored.error())};
    return {fail(ApiError::not_found())};
  }
  auto kind = frame.is_object() ? frame.find("t") : frame.end();
  if (!frame.is_object() || kind == frame.end() || !kind->is_string() ||
      (*kind != "r" && *kind != "i"))
    return {fail(ApiError::bad("Unknown terminal frame"))};
  if (*kind == "r") return {resize(*t, frame)};
  auto accepted = accept(*t, frame);
  if (!accepted) return {fail(accepted.error())};
  const auto& text = frame["d"].get_ref<const std::string&>();
  // The line end counts in the same hold, before the text reaches the process: the command it
  // starts does not compete for a core with a holder of the lock.
  Status moved = text.find_first_of("\r\n") != std::string::npos ? line_end(*inner, id, *t) : Status{};
  if (!*accepted) return {moved};
  // Held until the offer: a stop meanwhile still lets the queue take the text.
  InputSender sender = std::move(**accepted);
  {
    State::Guard released = std::move(inner);
  }
  InputQueue queue = sender.queue();
  std::string chunk = text;
  auto more_member = frame.find("more");
  bool more = more_member != frame.end() && *more_member == true;
  switch (queue.offer(chunk, writer, more)) {
    case Offer::taken:
      return {moved};
    case Offer::full:
      return {moved, Held{std::move(queue), std::move(chunk), more}};
    case Offer::closed:
      break;
  }
  return {fail(input_closed())};
}

ApiError input_closed() { return ApiError::bad("Terminal input queue is full or closed"); }

}  // namespace server::terminals
