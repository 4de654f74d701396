/*
 * Carries each batch of process output into a terminal's scrollback, screen and viewers, and
 * derives the pane's title and status from it. `receive` handles what the output shows at once;
 * `poll_terminals`, repeated by `monitor`, handles what only silence or elapsed time shows, and
 * both change a status through `transition`. A terminal's `out` lock covers its output side and
 * the `Inner` lock the registry and records. The two are taken one after the other, not nested, so
 * a terminal is looked up again whenever `Inner` is retaken. Once a hook was seen, the screen no
 * longer decides the status.
 */
#include "server/terminals/status.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/core/engine_table.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = logging::target::terminal;

// Searched for in text that is already lower-cased, so a phrase with a capital letter here would
// never match.
constexpr std::string_view kPhrases[] = {
    "do you want to",     "allow command", "approve",           "[y/n]",       "trust this folder",
    "trust the files",    "do you trust",  "trust and continue", "yes, i trust", "enter to confirm",
    "press enter to continue", "hooks need review", "trust all and continue", "enter confirm"};

// The space is in the set, so a spinner and the gap after it are stripped in one run.
constexpr char32_t kSpinners[] = {U'|',      U'/',      U'\\',     U'-',      U'\u2013', U'\u2014', U'\u2022',
                                  U'\u00b7', U'\u273b', U'\u2733', U'\u2736', U'\u2722', U'\u273d', U'*',
                                  U'\u2801', U'\u2802', U'\u2804', U'\u2840', U'\u2880', U'\u2820', U'\u2810',
                                  U'\u2808', U'\u280b', U'\u2819', U'\u2839', U'\u2838', U'\u283c', U'\u2834',
                                  U'\u2826', U'\u2827', U'\u2807', U'\u280f', U' '};

// Titles an agent program sets that name the program, besides its engine id and display name.
constexpr std::string_view kAgentTitles[] = {"gemini cli", "openai codex"};

// Separators cut off the end of a title after the folder name.
constexpr std::string_view kTrailing[] = {"-", "|", "\u2014", "\u00b7"};

constexpr std::chrono::milliseconds kStartupQuiet{350};
constexpr std::chrono::milliseconds kShellIdle{200};
// Compared after cutting to whole seconds: 3.9 s counts as 3 and is not yet quiet.
constexpr std::chrono::seconds kAgentQuiet{4};
// A changed scrollback is saved at most once a second, once its output was quiet for a moment,
// and while output goes on at least every few seconds.
constexpr std::chrono::seconds kSaveAfter{1};
constexpr std::chrono::milliseconds kSaveQuiet{500};
constexpr std::chrono::seconds kSaveAtLeast{4};
constexpr std::chrono::seconds kSetupExpiry{600};
constexpr std::chrono::milliseconds kPassInterval{400};

// The elapsed time cut down to whole seconds.
std::chrono::seconds whole(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

// The table's id is compared as it stands, so an engine id is matched only if it is stored in
// lower case.
bool is_agent_name(std::string_view title) {
  std::string lower = text::ascii_lower(text::trim(title));
  for (const auto& row : engine_table::kRows)
    if (lower == row.id || lower == text::ascii_lower(row.name)) return true;
  return std::find(std::begin(kAgentTitles), std::end(kAgentTitles), lower) != std::end(kAgentTitles);
}

// The caller holds the terminal's `out`.
std::string screen_needs(const Terminal& t) { return text::ascii_lower(t.screen.text()); }

// Picks the window title of a chunk: the last one that, cleaned, is neither empty nor an agent
// name, and stores it when it differs from the record's.
void apply_titles(Inner& inner, Json& record, const std::vector<std::string>& titles) {
  std::string cwd;
  if (auto it = record.find("cwd"); it != record.end() && it->is_string()) cwd = it->get<std::string>();
  // "/srv/app" gives "app". A record without a string "cwd" gives an empty folder, and
  // `clean_title` then cuts nothing off the end.
  std::string folder = cwd.substr(cwd.find_last_of('/') == std::string::npos ? 0 : cwd.find_last_of('/') + 1);
  std::vector<std::string> cleaned;
  for (const auto& title : titles)
    if (auto c = clean_title(title, folder); !c.empty()) cleaned.push_back(std::move(c));
  // Walked from the newest back, so an agent name is passed over in favour of an earlier title:
  // "build" followed by "OpenAI Codex" stores "build".
  for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
    if (is_agent_name(*it)) continue;
    auto current = record.find("title");
    // A repeated title ends here, without a new "updatedAt" or a store write.
    if (current != record.end() && current->is_string() && current->get<std::string>() == *it) return;
    record["title"] = *it;
    record["updatedAt"] = now();
    (void)inner.updated_later(Table::panes, record);
    return;
  }
}

}  // namespace

bool needs_user(std::string_view text) {
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// With folder "app", "⠋ fix tests - app" loses the spinner and space, then "app" and the space
// before it, then "-", and a last trim leaves "fix tests". A title that is only the folder name
// comes out empty, which `apply_titles` drops.
std::string clean_title(std::string_view title, std::string_view folder) {
  std::size_t i = 0;
  while (i < title.size()) {
    char32_t cp = 0;
    std::size_t n = text::decode_at(title, i, cp);
    if (n == 0 || std::find(std::begin(kSpinners), std::end(kSpinners), cp) == std::end(kSpinners)) break;
    i += n;
  }
  std::string_view rest = text::trim(title.substr(i));
  if (!folder.empty() && rest.ends_with(folder)) {
    rest = text::trim_end(rest.substr(0, rest.size() - folder.size()));
    for (bool cut = true; cut;) {
      cut = false;
      for (auto sep : kTrailing) {
        if (rest.ends_with(sep)) {
          rest.remove_suffix(sep.size());
          cut = true;
        }
      }
    }
    rest = text::trim_end(rest);
  }
  return std::string(rest);
}

// The early return for an unchanged status lets callers repeat the same transition on every batch
// or pass without writing or notifying again.
Status transition(Inner& inner, Json& record, const std::string& status) {
  if (auto it = record.find("status"); it != record.end() && it->is_string() && it->get<std::string>() == status)
    return {};
  record["status"] = status;
  record["updatedAt"] = now();
  // Queued before the notification; if it is refused, no notification is raised, though `record`
  // already holds the new status.
  if (auto stored = inner.updated_later(Table::panes, record); !stored) return stored;
  if (status == "done" || status == "error" || status == "waiting")
    return inner.notify_later(Table::panes, record, status);
  return {};
}

void receive(const State& state, const std::string& id, Terminal& t, std::string_view text, bool first) {
  if (first) {
    auto inner = state.lock();
    auto found = inner->terminals.find(id);
    // The id may by now belong to a successor. Comparing the object itself keeps a replaced
    // terminal's late output from acting on the new one.
    if (found == inner->terminals.end() || found->second.get() != &t) return;
    if (!t.output_seen) {
      t.output_seen = true;
      if (!t.pending.empty() && t.input) {
        InputQueue queue = t.input->queue();
        bool refused = false;
        // `|=` does not short-circuit, so every held input is offered even after one was refused;
        // the refusals share one warning.
        for (auto& typed : std::exchange(t.pending, {})) refused |= queue.offer(std::move(typed)) != Offer::taken;
        if (refused) logging::warn(kTarget, "Initial PTY input: the input queue is full or closed");
      }
    }
  }
  bool screen_rule = t.agent && !t.hooks_seen;
  bool needs = false;
  std::vector<std::string> titles;
  {
    // Scrollback, screen, title parser and viewers take the batch in one hold of `out`, so they
    // all see the batches in the same order.
    std::lock_guard lock(t.out);
    if (t.stopped) return;
    t.append(text, Clock::now());
    if (screen_rule) t.screen.write(text);
    titles = t.osc.push(text);
    Json frame = Json::object();
    frame["d"] = std::string(text);
    frame["t"] = "o";
    t.output.send(std::make_shared<const Json>(std::move(frame)));
    if (screen_rule) needs = needs_user(screen_needs(t));
  }
  // Batches without a title, from a pane whose screen does not decide its status, end here without
  // touching the `Inner` lock.
  if (titles.empty() && !screen_rule) return;
  auto inner = state.lock();
  auto found = inner->terminals.find(id);
  if (found == inner->terminals.end() || found->second.get() != &t) return;
  auto record = inner->db.get(Table::panes, id);
  if (!record) return;
  if (!titles.empty()) apply_titles(*inner, *record, titles);
  // `hooks_seen` is tested again because a hook may have arrived since `screen_rule` was computed.
  // The same `record` has been through `apply_titles`, so the status write keeps a new title.
  if (screen_rule && !t.hooks_seen) {
    std::string status(string(*record, "status"));
    if (needs && status != "waiting") (void)transition(*inner, *record, "waiting");
    else if (!needs && status == "waiting") (void)transition(*inner, *record, "working");
  }
}

void poll_terminals(const State& state) {
  // Each terminal is looked at under a hold of the `Inner` lock of its own: a pass over many
  // terminals never holds it for long.
  std::vector<std::pair<std::string, std::shared_ptr<Terminal>>> live;
  {
    auto inner = state.lock();
    auto now_at = Clock::now();
    for (auto it = inner->terminals.begin(); it != inner->terminals.end();) {
      const auto& t = it->second;
      // Only a set-up terminal whose process has ended expires, ten minutes after that end.
      if (t && t->setup && t->setup->ended && whole(now_at - *t->setup->ended) >= kSetupExpiry)
        it = inner->terminals.erase(it);
      else
        ++it;
    }
    // The copied pointers keep each terminal alive through the pass, even if it is removed from
    // the registry meanwhile.
    for (const auto& [id, held] : inner->terminals)
      if (held && !held->setup) live.emplace_back(id, held);
  }
  std::vector<std::shared_ptr<Terminal>> due;  // saved once the `Inner` lock is let go
  for (const auto& [id, held] : live) {
    Terminal& t = *held;
    // What the output side holds is read first, under `out` alone: the output path never waits
    // for the `Inner` lock, nor the `Inner` lock for the output path.
    auto now_at = Clock::now();
    Clock::time_point last_output, saved_at;
    bool dirty = false;
    std::optional<bool> needs;  // an agent pane's screen, while it decides the status
    {
      std::lock_guard lock(t.out);
      last_output = t.last_output;
      saved_at = t.saved_at;
      dirty = t.dirty;
      // Left empty unless the agent was quiet long enough and no hook was seen, so the screen text
      // is built and searched only when the answer is used.
      if (t.agent && !t.hooks_seen && whole(now_at - last_output) >= kAgentQuiet) needs = needs_user(screen_needs(t));
    }
    auto quiet = now_at - last_output;
    auto inner = state.lock();
    auto found = inner->terminals.find(id);
    if (found == inner->terminals.end() || found->second != held) continue;
    if (t.resume_guard && whole(now_at - t.resume_guard->second) >= kResumeGuard) t.resume_guard.reset();
    // Output 0.3 s old with a save 2 s ago waits for quiet; once the save is 4 s old it is due
    // regardless. A resume guard holds saving back, but one that expired just above no longer
    // does. This stands before the `master` check, so a terminal without a process can still be
    // saved.
    if (dirty && !t.resume_guard && whole(now_at - saved_at) >= kSaveAfter &&
        (quiet >= kSaveQuiet || now_at - saved_at >= kSaveAtLeast))
      due.push_back(held);
    if (t.output_seen && quiet >= kStartupQuiet) {
      // Taken out before it is sent, so the command is tried once at most: if the queue refuses
      // it, it is only logged.
      if (auto startup = std::exchange(t.startup, std::nullopt); startup && t.input) {
        if (!t.input->try_send(std::move(*startup)))
          logging::warn(kTarget, "Startup command: the input queue is full or closed");
      }
    }
    if (!t.master) continue;
    auto group = t.master->foreground();
    bool both = group.has_value() && t.pid.has_value();
    auto record = inner->db.get(Table::panes, id);
    if (!record) continue;
    auto alive = record->find("alive");
    if (alive == record->end() || !alive->is_boolean() || !alive->get<bool>()) continue;
    if (string(*record, "kind") == "shell") {
      // A foreground group other than the shell's own pid means a command is running in front. If
      // the group cannot be read, the quiet time alone decides; output less than 200 ms old leaves
      // the status as it is.
      if (both && *group != *t.pid) (void)transition(*inner, *record, "working");
      else if (quiet >= kShellIdle) (void)transition(*inner, *record, "idle");
    } else if (needs && !t.hooks_seen && string(*record, "status") == "working") {
      (void)transition(*inner, *record, *needs ? "waiting" : "done");
    }
  }
  // Runs with no lock held by this pass, so saving does not hold up users of `Inner`.
  for (const auto& t : due) t->save();
}

// `state` is taken by value because the coroutine outlives the call that made it.
boost::asio::awaitable<void> monitor(State state) {
  bool running = !state.shutdown.cancelled();
  while (running) {
    auto started = Clock::now();
    auto pass = [state] {
      // Exceptions stop here, so a failed pass is logged and the next one still runs.
      try {
        poll_terminals(state);
      } catch (const std::exception& e) {
        logging::error(kTarget, std::string("Terminal pass failed: ") + e.what());
      } catch (...) {
        logging::error(kTarget, "Terminal pass failed");
      }
    };
    co_await runtime::blocking(std::move(pass));
    auto elapsed = Clock::now() - started;
    // Measured from the start of the pass: one of 150 ms is followed by a wait of 250 ms, one
    // longer than 400 ms by none. Each pass is awaited, so two never overlap.
    Clock::duration wait = elapsed < kPassInterval ? Clock::duration(kPassInterval - elapsed) : Clock::duration::zero();
    running = co_await runtime::sleep_for(wait, state.shutdown);
  }
  co_return;
}

}  // namespace server::terminals
