/*
 * Builds one assistant message from a running turn's updates, publishes it, and gets it and its
 * side records into a store that may refuse a write. `apply` changes `message`, and `save`
 * publishes it at once but writes the row only when `due_` has passed; `arm` sets a timer for the
 * case that no further update comes. Unstored state sits in the shared `Inner` maps `unsaved`,
 * `aside` and `endings`, which `settle` works off thread by thread and `store_unsaved` hands on at
 * the stop. `apply` and the timer take the `Inner` lock themselves; the other functions need the
 * caller to hold it.
 */
#include "server/agents/output.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>

#include "server/agents/turn.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::agents {


namespace {
constexpr std::string_view kTarget = logging::target::engines;

// Runs one write of a turn's output that nobody waits for: a refusal logs nothing of its own, the
// fault is logged once for all of them (`Inner::refusals`).
template <class Write>
auto background(server::Inner& inner, Write write) {
  QuietFailures quiet;
  auto done = write();
  // The cause caught by `quiet` goes into the shared fault; the error's own message stands in when
  // none was caught.
  if (!done) inner.refusals.refused(quiet.cause().empty() ? done.error().message : quiet.cause());
  return done;
}
}  // namespace

std::shared_ptr<Output> Output::create(const Turn& turn, const asio::any_io_executor& ex,
                                       std::chrono::milliseconds interval) {
  // Shared ownership is required: `arm` calls `weak_from_this`, which gives an empty pointer for
  // an object that no shared_ptr owns, and the timer would then do nothing.
  return std::make_shared<Output>(turn, ex, interval);
}

Output::Output(const Turn& turn, const asio::any_io_executor& ex, std::chrono::milliseconds interval)
    : interval(interval), thread_id_(turn.thread_id), id_(server::uid()), timer_(ex) {
  message = Json{{"id", id_},
                 {"threadId", thread_id_},
                 {"role", "assistant"},
                 {"parts", Json::array()},
                 {"createdAt", server::now()}};
}

void Output::publish(server::Inner& inner) {
  // An immutable snapshot that the bus and `Inner::unsaved` share: later changes to `message`
  // reach neither of them before the next publish.
  auto event = std::make_shared<const Json>(server::event::message(thread_id_, message));
  inner.bus(thread_id_).send(event);
  inner.unsaved[id_] = server::Inner::Unsaved{thread_id_, std::move(event)};
}

void Output::begin(server::Inner& inner) {
  // Publishing comes first because `write` stores the entry that `publish` puts into
  // `Inner::unsaved`, not `message` itself.
  publish(inner);
  write(inner);
}

// A refused write leaves the message unwritten for the next one.
void Output::save(server::Inner& inner) {
  publish(inner);
  auto now = std::chrono::steady_clock::now();
  // Only the first unwritten update sets the deadline, so a steady stream cannot push it back.
  // With 250 ms, updates at 0, 100 and 260 ms set it to 250, only publish, and write. After a
  // refusal the retry's time already stands here and is kept.
  if (!due_) due_ = now + interval;
  if (now >= *due_) write(inner);
}

void Output::write(server::Inner& inner) {
  // Cleared on each path, so only a refusal below leaves a new deadline. A thread lookup that
  // fails with anything but 404 keeps the message pending, and the next update or `close` tries
  // again.
  due_.reset();
  auto pending = inner.unsaved.find(id_);
  if (pending == inner.unsaved.end()) return;
  // A row for a removed thread would outlive it.
  auto thread = inner.db.get(Table::threads, thread_id_);
  if (!thread) {
    if (thread.error().status == 404) inner.unsaved.erase(pending);
    return;
  }
  // Refers into the pending entry's event, so that entry may be erased only after the put.
  const Json& row = pending->second.event->at("message");
  if (auto stored = background(inner, [&] { return inner.db.put(Table::messages, row, thread_id_); }); !stored) {
    // The next try waits longer than the last, however much output comes meanwhile.
    refused_ = next_retry(refused_);
    // Counted from the end of the refused write. Refusals in a row wait 1, 2, 4, 8 and then again
    // 8 seconds.
    due_ = std::chrono::steady_clock::now() + refused_;
    return;
  }
  refused_ = refused_.zero();
  inner.unsaved.erase(pending);
  inner.note_stored();
}

void Output::arm(const server::State& state) {
  // At most one wait is pending; a deadline that changes meanwhile is picked up by the handler,
  // not by a second wait.
  if (!due_ || armed_) return;
  armed_ = true;
  timer_.expires_at(*due_);
  // The handler holds the output weakly, so a pending wait does not keep it alive after its turn
  // has let go of it.
  timer_.async_wait([weak = weak_from_this(), state](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto inner = state.lock();
    // Must be cleared before the `arm` below, which would otherwise return at once and leave no
    // timer waiting.
    self->armed_ = false;
    // An update may have written the message while the timer waited; then nothing is due.
    if (!self->due_) return;
    // The deadline may have moved on since the wait began, through a refusal or through a write
    // followed by a newer update. The timer then waits for the new one.
    if (std::chrono::steady_clock::now() < *self->due_) {
      self->arm(state);
      return;
    }
    self->write(*inner);
  });
}

void Output::close(server::Inner& inner) {
  timer_.cancel();
  armed_ = false;
  write(inner);
  // The entry is still there only when the write above did not go through. Without the mark
  // `settle` would pass it over as the message of a running turn.
  if (auto pending = inner.unsaved.find(id_); pending != inner.unsaved.end()) pending->second.ended = true;
}

Status Output::apply(const server::State& state, const Turn& turn, const std::vector<Update>& updates) {
  auto inner = state.lock();
  // Checked under the same lock hold as the changes below, so the run cannot be replaced between
  // the check and the end of the batch.
  if (!current(*inner, turn)) return {};
  std::string engine(server::string(turn.thread, "engine"));
  Json& parts = message["parts"];
  Status result;
  for (const auto& u : updates) {
    bool changed = true;
    Status step = std::visit(
        [&](const auto& v) -> Status {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SessionUpdate>) {
            if (v.id.empty()) return {};
            // The same id again, while the store has refused it, waits for `settle`.
            auto& kept = inner->aside[turn.thread_id].resume;
            // An empty `kept` differs from any pair, so an id is tried unless this very engine and
            // id were refused before. A newer id replaces a refused one.
            if (kept != std::pair(engine, v.id)) {
              if (background(*inner, [&] { return inner->db.set_resume(turn.thread_id, engine, v.id); })) kept.reset();
              else kept.emplace(engine, v.id);
            }
            if (auto record = inner->db.get(Table::threads, turn.thread_id))
              inner->publish(server::event::updated("thread", std::move(*record)));
          } else if constexpr (std::is_same_v<T, TextUpdate> || std::is_same_v<T, FailedUpdate>) {
            parts.push_back(Json{{"type", "text"}, {"text", v.text}});
          } else if constexpr (std::is_same_v<T, ToolUpdate>) {
            Json part{{"type", "tool"}, {"id", v.id}, {"name", v.name}, {"input", v.summary}, {"state", v.status}};
            if (v.output) part["output"] = std::string(text::first_chars(*v.output, kToolOutputChars));
            // The size before the push is the index the new part will get. A tool first seen with
            // two parts present gets slot 2, and its later updates replace parts[2] whole, in
            // place. The indices hold because parts are only appended or replaced, never removed.
            auto [slot, added] = tools_.try_emplace(v.id, parts.size());
            if (added) parts.push_back(std::move(part));
            else parts[slot->second] = std::move(part);
          } else if constexpr (std::is_same_v<T, FileUpdate>) {
            parts.push_back(Json{{"type", "file_change"}, {"path", v.path}, {"added", v.added}, {"removed", v.removed}});
          } else if constexpr (std::is_same_v<T, DeniedUpdate>) {
            changed = false;
            return fail(ApiError::bad("Thread needs permission. Use an agent pane to grant tool permissions."));
          } else if constexpr (std::is_same_v<T, TokensUpdate>) {
            // Taken before the write and kept with a refused count, so usage that is stored late
            // still carries the time it was reported.
            std::string at = server::now();
            if (!background(*inner, [&] { return inner->db.record_usage(engine, v.count, at); }))
              inner->aside[turn.thread_id].usage.push_back({engine, v.count, std::move(at)});
          } else if constexpr (std::is_same_v<T, LimitsUpdate>) {
            changed = false;
            Json windows(v.windows);
            auto& kept = inner->aside[turn.thread_id].limits;
            // Windows that the store takes also drop older ones kept for the engine, or `settle`
            // would later overwrite the newer windows with them. Refused windows replace the kept
            // ones, whereas refused token counts queue up.
            if (background(*inner, [&] { return inner->db.set_limits(engine, windows); })) kept.erase(engine);
            else kept[engine] = std::move(windows);
          }
          return {};
        },
        u);
    if (!step) {
      result = step;
      break;
    }
    if (changed) save(*inner);
  }
  // The `[]` lookups above create an entry even when the store took the write, and `has_leftovers`
  // would count an empty one as something unstored.
  if (auto it = inner->aside.find(turn.thread_id); it != inner->aside.end() && it->second.empty()) inner->aside.erase(it);
  inner->note_stored();
  arm(state);
  return result;
}

void keep_message(server::Inner& inner, const std::string& thread_id, const Json& message) {
  auto event = std::make_shared<const Json>(server::event::message(thread_id, message));
  inner.bus(thread_id).send(event);
  // Keyed by the message's own id, as in `publish`, so it takes the place of an earlier pending
  // state of the same message.
  inner.unsaved[std::string(server::string(message, "id"))] = server::Inner::Unsaved{thread_id, std::move(event), true};
}

namespace {

// Whether a thread has anything that its turns left unstored: a running turn's side records count.
bool has_leftovers(const server::Inner& inner, const std::string& thread_id) {
  return inner.endings.contains(thread_id) || inner.aside.contains(thread_id) ||
         std::any_of(inner.unsaved.begin(), inner.unsaved.end(), [&](const auto& entry) {
           // A message not marked ended is left out, since its running `Output` still writes it.
           return entry.second.ended && entry.second.thread_id == thread_id;
         });
}

// The threads with anything that their turns left unstored, as `has_leftovers` counts it.
std::set<std::string> leftover_threads(const server::Inner& inner) {
  // Ids are copied out because settling a thread erases from these maps, and a set lists a thread
  // found in several of them once.
  std::set<std::string> threads;
  for (const auto& [id, pending] : inner.unsaved)
    if (pending.ended) threads.insert(pending.thread_id);
  for (const auto& [id, ending] : inner.endings) threads.insert(id);
  for (const auto& [id, kept] : inner.aside) threads.insert(id);
  return threads;
}

// Stores the side records kept for a thread, forgetting each that the store takes. False when it
// refused one; `report` is given its failure.
bool store_aside(server::Inner& inner, const std::string& thread_id, server::Inner::Aside& kept) {
  Db& db = inner.db;
  bool stored = true;
  auto done = [&](auto write) {
    bool written = background(inner, write).has_value();
    // `stored` gathers the outcome of all writes, while the return value tells of this one alone,
    // which decides whether its record is forgotten.
    stored = stored && written;
    return written;
  };
  if (kept.resume && done([&] { return db.set_resume(thread_id, kept.resume->first, kept.resume->second); }))
    kept.resume.reset();
  // Oldest first, stopping at the first refusal. Each count is erased as soon as it is taken, so a
  // later attempt cannot record it twice.
  while (!kept.usage.empty()) {
    const auto& usage = kept.usage.front();
    if (!done([&] { return db.record_usage(usage.engine, usage.tokens, usage.at); })) break;
    kept.usage.erase(kept.usage.begin());
  }
  // The predicate does the writing: each engine's windows are tried once, and a refusal does not
  // keep the others from being tried.
  std::erase_if(kept.limits, [&](const auto& entry) { return done([&] { return db.set_limits(entry.first, entry.second); }); });
  return stored;
}

// The ended messages of one thread, its side records, then its ending. What the store takes is
// forgotten; what it refuses stays for the next attempt (the fault is logged once for all of
// them). The ending is published on the first attempt whatever the store answers: a refused status
// is staged, so reads give it, and the notification is published when built. A thread that is gone
// takes its leftovers with it. True when nothing of the thread is left.
bool settle_thread(server::Inner& inner, const std::string& thread_id) {
  auto thread = inner.db.get(Table::threads, thread_id);
  if (!thread && thread.error().status == 404) {
    std::erase_if(inner.unsaved, [&](const auto& entry) { return entry.second.ended && entry.second.thread_id == thread_id; });
    inner.aside.erase(thread_id);
    inner.forget_ending(thread_id);
    return true;
  }
  // Any other failure does not show that the thread is gone, so its leftovers stay untouched.
  if (!thread) return false;
  bool settled = true;
  for (auto it = inner.unsaved.begin(); it != inner.unsaved.end();) {
    if (!it->second.ended || it->second.thread_id != thread_id) {
      ++it;
      continue;
    }
    const Json& row = it->second.event->at("message");
    if (!background(inner, [&] { return inner.db.put(Table::messages, row, thread_id); })) {
      settled = false;
      ++it;
      continue;
    }
    it = inner.unsaved.erase(it);
  }
  if (auto side = inner.aside.find(thread_id); side != inner.aside.end()) {
    if (!store_aside(inner, thread_id, side->second)) settled = false;
    if (side->second.empty()) inner.aside.erase(side);
  }
  auto ending = inner.endings.find(thread_id);
  if (ending == inner.endings.end()) return settled;
  auto& end = ending->second;
  bool kept = true;  // the status and the notification are stored
  // An ending has three stages: no record means the status was never stored or staged; a record
  // with `write` means it is staged but still refused; a record without `write` means it is stored
  // and only the notification can be missing.
  if (!end.record) {
    auto record = background(inner, [&] { return inner.status(Table::threads, thread_id, end.status); });
    if (record) {
      end.record = std::move(*record);
    } else {
      kept = false;
      auto staged = inner.status_staged(Table::threads, thread_id, end.status);
      // Without a record no notification can be built. The ending stays as it was, and the next
      // attempt begins again at the first stage.
      if (!staged) return false;
      end.record = std::move(staged->first);
      end.write = std::move(staged->second);
    }
  } else if (end.write) {
    auto applied = background(inner, [&] { return inner.db.apply(*end.write); });
    if (applied) {
      inner.db.settle(*end.write, *applied);
      end.write.reset();
    } else {
      kept = false;
    }
  }
  if (!end.noticed) {
    // A notification that already exists was published by an earlier attempt, so a retry only
    // stores that same one and does not show it to the user twice.
    bool published = end.notification.has_value();
    if (!published) end.notification = server::notification_of(Table::threads, *end.record, end.status).first;
    if (background(inner, [&] { return inner.db.put(Table::notifications, *end.notification, thread_id); }))
      end.noticed = true;
    else kept = false;
    if (!published) inner.publish(server::event::notification(*end.notification));
  }
  if (!kept) return false;
  // A stored ending goes even when a message or side record was refused; `settled` still reports
  // those.
  inner.endings.erase(ending);
  return settled;
}

// What of a thread the store still refuses, as writes for the next start, added to `writes`, and
// as words for the log, added to `lost`.
void hand_on(server::Inner& inner, const std::string& thread_id, std::vector<std::string>& writes, std::string& lost) {
  auto add = [&](const std::string& what) { lost += (lost.empty() ? "" : ", ") + what; };
  for (const auto& [id, pending] : inner.unsaved) {
    // `ended` needs no test here, because `store_unsaved` has marked all messages before.
    if (pending.thread_id != thread_id) continue;
    writes.push_back(Db::refused_put(Table::messages, pending.event->at("message"), thread_id));
    add("message " + id);
  }
  if (auto kept = inner.aside.find(thread_id); kept != inner.aside.end()) {
    const auto& side = kept->second;
    if (side.resume) {
      writes.push_back(Db::refused_resume(thread_id, side.resume->first, side.resume->second));
      add("resume id " + side.resume->second);
    }
    for (const auto& usage : side.usage) {
      writes.push_back(Db::refused_usage(usage.engine, usage.tokens, usage.at));
      add(std::to_string(usage.tokens) + " tokens of " + usage.engine);
    }
    for (const auto& [engine, windows] : side.limits) {
      writes.push_back(Db::refused_limits(engine, windows));
      add("rate-limit windows of " + engine);
    }
  }
  if (auto ending = inner.endings.find(thread_id); ending != inner.endings.end()) {
    auto& end = ending->second;
    // Either condition means the status has not reached the store: never staged, or staged and
    // refused.
    if (!end.record || end.write) {
      Json record = end.record ? *end.record : inner.db.get(Table::threads, thread_id).value_or(Json());
      if (record.is_object()) {
        // A record just read from the store lacks the ending's status, so it is put in with a new
        // time; a staged record is handed on as it is.
        if (!end.record) {
          record["status"] = end.status;
          record["updatedAt"] = server::now();
        }
        writes.push_back(Db::refused_put(Table::threads, record, server::string(record, "workspaceId")));
        add("status \"" + end.status + "\"");
      }
    }
    if (!end.noticed && end.record) {
      // Built only when no attempt has done so, which keeps an already published notification
      // unchanged.
      if (!end.notification) end.notification = server::notification_of(Table::threads, *end.record, end.status).first;
      writes.push_back(Db::refused_put(Table::notifications, *end.notification, thread_id));
      add("notification " + std::string(server::string(*end.notification, "id")));
    }
  }
}

}  // namespace

bool settle(server::Inner& inner) {
  bool settled = true;
  // The call stands before `&& settled` so that one thread's refusal does not short-circuit the
  // settling of the rest.
  for (const auto& id : leftover_threads(inner)) settled = settle_thread(inner, id) && settled;
  inner.note_stored();
  return settled;
}

bool settle(server::Inner& inner, const std::string& thread_id) {
  // Here the short circuit is wanted: a thread without leftovers costs no store lookup.
  bool settled = !has_leftovers(inner, thread_id) || settle_thread(inner, thread_id);
  inner.note_stored();
  return settled;
}

bool store_unsaved(server::Inner& inner) {
  // No turn will write its message after the stop, so unfinished ones are marked too and `settle`
  // includes them.
  for (auto& [id, pending] : inner.unsaved) pending.ended = true;
  settle(inner);
  std::vector<std::string> writes;
  std::map<std::string, std::string> lost;  // by thread
  for (const auto& id : leftover_threads(inner)) hand_on(inner, id, writes, lost[id]);
  bool kept = true;
  if (auto handed = inner.db.keep_refused(writes); !handed) {
    kept = false;
    logging::error(kTarget, "The writes that the store refused could not be kept for the next start: " +
                                handed.error().message);
    // Logged only when the handing on failed; otherwise the next start still has these writes.
    for (const auto& [id, what] : lost)
      if (!what.empty()) logging::error(kTarget, "Thread " + id + " lost at the stop what the store refused: " + what);
  }
  inner.unsaved.clear();
  inner.aside.clear();
  while (!inner.endings.empty()) inner.forget_ending(inner.endings.begin()->first);
  return kept;
}

}  // namespace server::agents
