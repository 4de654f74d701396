#include "server/terminals/input.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

namespace server::terminals {

namespace {
std::atomic<std::int64_t> stall_override_ms{0};

std::chrono::steady_clock::duration paste_stall() {
  auto ms = stall_override_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kPasteStall);
}
}  // namespace

namespace detail {

struct Writer {
  std::mutex mutex;  // taken after a channel's `mutex` and an `Answers`' mutex, never before
  bool ended = false;
  std::weak_ptr<Channel> input;  // the input it last gave a text
  std::weak_ptr<Answers> answers;  // the viewers it joined, which it leaves as it ends
  std::atomic<std::size_t> waiting{0};
  std::function<void()> progress;
};

using Clock = std::chrono::steady_clock;
using Progress = std::vector<std::function<void()>>;

// The keys a terminal may take as signals: interrupt, quit and suspend.
constexpr std::string_view kSignalKeys = "\x03\x1c\x1a";

struct Channel : std::enable_shared_from_this<Channel> {
  // A text waiting its turn. `last` ends the text of a writer that ended; `orphan` marks the
  // texts of such a writer.
  struct Entry {
    std::shared_ptr<Writer> by;
    std::string text;
    bool more = false;
    bool last = false;
    bool orphan = false;
  };

  std::mutex mutex;
  InputPort port;
  std::deque<std::string> chunks;  // being written; the first one up to `offset`
  std::size_t offset = 0;
  std::size_t capacity = kInputChunks;
  bool closed = false;
  bool failed = false;
  bool writable_due = false;  // a call of `when_writable` is due
  std::deque<Entry> entries;  // waiting their turn, in the order given
  std::size_t ended_bytes = 0;  // of `entries` whose writer ended
  std::shared_ptr<Writer> own = std::make_shared<Writer>();  // the server's own text
  // The writer whose text holds the input, whether the last paste marker in that text's chunks so
  // far is `kPasteStart`, and when a chunk of it last came or was taken.
  std::shared_ptr<Writer> holder;
  bool bracketed = false;
  Clock::time_point progressed;
  bool stall_due = false;  // a call of `after` is due
  Clock::duration stall = paste_stall();
  // Writers whose bracketed paste was cut: the rest of it opens with `kPasteStart`.
  std::vector<std::shared_ptr<Writer>> reopen;
  // An end marker written for a cut paste, or a signal key: nothing more is taken until the
  // program printed after it was written, or `kPasteSettle` passed (`settle`, counted by
  // `settles`).
  bool settling = false;
  bool settle_due = false;
  std::uint64_t settles = 0;

  // Notes the paste markers of a chunk of the held text. The caller holds `mutex`.
  void note(std::string_view chunk) {
    auto start = chunk.rfind(kPasteStart), end = chunk.rfind(kPasteEnd);
    if (start != std::string_view::npos || end != std::string_view::npos)
      bracketed = start != std::string_view::npos && (end == std::string_view::npos || start > end);
  }

  // Ends the held text; one cut short is closed with `kPasteEnd` when it left a paste open. The
  // caller holds `mutex`.
  void release(bool cut) {
    if (cut && bracketed && !failed) {
      chunks.emplace_back(kPasteEnd);
      settling = true;
    }
    holder.reset();
    bracketed = false;
  }

  bool reopens(const std::shared_ptr<Writer>& w) const { return std::find(reopen.begin(), reopen.end(), w) != reopen.end(); }
  void reopened(const std::shared_ptr<Writer>& w) { std::erase(reopen, w); }

  // Counts a text that left the entries. The caller holds `mutex`.
  void left(const Entry& e, Progress& progress) {
    e.by->waiting -= e.text.size();
    if (e.orphan) ended_bytes -= e.text.size();
    std::lock_guard lock(e.by->mutex);
    if (e.by->progress) progress.push_back(e.by->progress);
  }

  // Moves the text of `e`, whose turn it is, to the chunks. The caller holds `mutex`.
  void take(Entry e, Progress& progress) {
    left(e, progress);
    if (e.last) {
      if (holder == e.by) release(true);
      reopened(e.by);
      return;
    }
    std::string text = std::move(e.text);
    if (reopens(e.by)) {
      reopened(e.by);
      text.insert(0, kPasteStart);
    }
    if (e.more && holder != e.by) {
      holder = e.by;
      bracketed = false;
    }
    if (holder == e.by) {
      note(text);
      progressed = Clock::now();
    }
    // A signal key outside a paste settles the input too: a program that takes it as a signal
    // reads the text after it as its next line only once it handled the signal.
    if (holder != e.by && text.find_first_of(kSignalKeys) != std::string::npos) settling = true;
    if (!failed && !text.empty()) chunks.push_back(std::move(text));
    if (!e.more && holder == e.by) release(false);
  }

  // Whether a text of a writer other than the holder waits. The caller holds `mutex`.
  bool others_wait() const {
    return holder && std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.by != holder; });
  }

  // Takes the texts whose turn it is while there is room, writes what it can and watches the
  // held text for a stall. The caller holds `mutex`.
  void pump(Progress& progress) {
    for (bool took = true; took && !writable_due;) {
      took = false;
      while (!entries.empty() && (failed || (!settling && chunks.size() < capacity))) {
        auto next = entries.begin();
        if (holder) next = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.by == holder; });
        if (next == entries.end()) break;
        Entry e = std::move(*next);
        entries.erase(next);
        take(std::move(e), progress);
        took = true;
      }
      if (!writable_due && flush()) arm();
    }
    settle();
    if (!stall_due && others_wait()) watch(progressed + stall);
  }

  // Once an end marker written for a cut paste, or a signal key, is written out, waits for the
  // program to print, at most `kPasteSettle`, then takes the texts whose turn it is. The caller
  // holds `mutex`.
  void settle() {
    if (!settling || settle_due || !chunks.empty() || failed) {
      if (failed) settling = false;
      return;
    }
    if (!port.when_output && !port.after) {
      settling = false;
      return;
    }
    settle_due = true;
    auto settled = [self = shared_from_this(), turn = ++settles] {
      Progress progress;
      {
        std::lock_guard lock(self->mutex);
        if (!self->settle_due || self->settles != turn) return;
        self->settle_due = false;
        self->settling = false;
        if (!self->closed) self->pump(progress);
      }
      for (auto& call : progress) call();
    };
    if (port.when_output) port.when_output(settled);
    if (port.after) port.after(kPasteSettle, settled);
  }

  // Cuts the held text when it stalled while another waits, else looks again when it may have. It
  // stalled when its writer gave no chunk for `stall` and every chunk it gave was taken: a writer
  // whose chunks wait for a program that reads slowly holds on. The caller holds `mutex`.
  void check_stall(Progress& progress) {
    if (!others_wait()) return;
    auto now = Clock::now();
    bool given = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.by == holder; });
    if (given || now - progressed < stall) {
      watch(given ? now + stall : progressed + stall);
      return;
    }
    std::shared_ptr<Writer> cut = holder;
    if (bracketed) reopen.push_back(cut);
    release(true);
    // What the cut writer gave meanwhile goes after what the others gave.
    std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) { return e.by != cut; });
    pump(progress);
  }

  // Asks to look at the held text at `when`. The caller holds `mutex`.
  void watch(Clock::time_point when) {
    if (!port.after) return;
    stall_due = true;
    auto delay = std::max(Clock::duration::zero(), when - Clock::now());
    port.after(delay, [self = shared_from_this()] {
      Progress progress;
      {
        std::lock_guard lock(self->mutex);
        self->stall_due = false;
        if (!self->closed) self->check_stall(progress);
      }
      for (auto& call : progress) call();
    });
  }

  // Writes the chunks as far as the terminal takes them. True when some still wait. The caller
  // holds `mutex`.
  bool flush() {
    while (!chunks.empty()) {
      const std::string& front = chunks.front();
      ssize_t n = ::write(port.fd, front.data() + offset, front.size() - offset);
      if (n >= 0) {
        offset += static_cast<std::size_t>(n);
        if (offset == front.size()) {
          chunks.pop_front();
          offset = 0;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      failed = true;
      chunks.clear();
      offset = 0;
      return false;
    }
    return false;
  }

  // Asks to be called once the terminal takes more. The caller holds `mutex`.
  void arm() {
    writable_due = true;
    port.when_writable([self = shared_from_this()] {
      Progress progress;
      {
        std::lock_guard lock(self->mutex);
        self->writable_due = false;
        if (self->flush()) self->arm();
        self->pump(progress);
      }
      for (auto& call : progress) call();
    });
  }

  // The writer `w` ended. The caller holds `mutex`.
  void end(const std::shared_ptr<Writer>& w, Progress& progress) {
    std::size_t bytes = 0;
    bool waits = false;
    for (const auto& e : entries) {
      if (e.by != w) continue;
      waits = true;
      bytes += e.text.size();
    }
    if (waits && ended_bytes + bytes <= kEndedLimit) {
      ended_bytes += bytes;
      for (auto& e : entries)
        if (e.by == w) e.orphan = true;
      entries.push_back(Entry{w, {}, false, true, true});
    } else {
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->by != w) {
          ++it;
          continue;
        }
        left(*it, progress);
        it = entries.erase(it);
      }
      if (holder == w) release(true);
      reopened(w);
    }
    pump(progress);
  }
};

}  // namespace detail

InputWriter::InputWriter() : state_(std::make_shared<detail::Writer>()) {}

InputWriter::~InputWriter() {
  if (state_) end();
}

void InputWriter::end() const {
  std::shared_ptr<detail::Channel> input;
  std::shared_ptr<Answers> answers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->ended = true;
    input = state_->input.lock();
    answers = state_->answers.lock();
  }
  if (answers) answers->leave(state_.get());
  if (!input) return;
  detail::Progress progress;
  {
    std::lock_guard lock(input->mutex);
    if (!input->closed) input->end(state_, progress);
  }
  for (auto& call : progress) call();
}

Typed InputWriter::typed(std::string text, bool more) const { return Typed{std::move(text), more, state_}; }

std::size_t InputWriter::waiting() const { return state_->waiting.load(); }

void InputWriter::on_progress(std::function<void()> progress) const {
  std::lock_guard lock(state_->mutex);
  state_->progress = std::move(progress);
}

struct InputSender::Closer {
  std::shared_ptr<detail::Channel> channel;
  ~Closer() {
    if (!channel) return;
    detail::Progress progress;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      channel->release(false);
      channel->reopen.clear();
      for (const auto& e : channel->entries) channel->left(e, progress);
      channel->entries.clear();
    }
    for (auto& call : progress) call();
  }
};

Offer InputQueue::offer(Typed typed) const {
  if (!channel_) return Offer::closed;
  auto& c = *channel_;
  detail::Progress progress;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) return Offer::closed;
    std::shared_ptr<detail::Writer> by = typed.by ? std::move(typed.by) : c.own;
    {
      std::lock_guard writer(by->mutex);
      if (by->ended) return Offer::taken;
      by->input = channel_;
    }
    by->waiting += typed.text.size();
    if (by == c.holder) c.progressed = detail::Clock::now();
    c.entries.push_back(detail::Channel::Entry{std::move(by), std::move(typed.text), typed.more});
    c.pump(progress);
  }
  for (auto& call : progress) call();
  return Offer::taken;
}

bool InputSender::try_send(std::string chunk) const {
  return queue().offer(Typed{std::move(chunk)}) == Offer::taken;
}

InputQueue InputSender::queue() const {
  InputQueue queue;
  if (closer_) queue.channel_ = closer_->channel;
  return queue;
}

InputSender input_sender(InputPort port, std::size_t capacity) {
  auto channel = std::make_shared<detail::Channel>();
  channel->port = std::move(port);
  channel->capacity = capacity;
  InputSender sender;
  // Made in place: a copied temporary would close the input as it goes.
  sender.closer_.reset(new InputSender::Closer{std::move(channel)});
  return sender;
}

// ---- Answers ----

void Answers::join(const InputWriter& viewer) {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard writer(viewer.state_->mutex);
    if (viewer.state_->ended) return;
    viewer.state_->answers = weak_from_this();
  }
  members_.try_emplace(viewer.state_.get(), Member{++joins_, 0, answered_, 0});
}

void Answers::leave(const detail::Writer* viewer) {
  std::lock_guard lock(mutex_);
  members_.erase(viewer);
}

void Answers::active(const InputWriter& viewer) {
  std::lock_guard lock(mutex_);
  if (auto it = members_.find(viewer.state_.get()); it != members_.end()) it->second.active = ++activities_;
}

const detail::Writer* Answers::answerer() const {
  const detail::Writer* best = nullptr;
  const Member* chosen = nullptr;
  for (const auto& [writer, m] : members_) {
    bool better = !chosen || m.active > chosen->active || (m.active == chosen->active && m.joined < chosen->joined);
    if (better) {
      best = writer;
      chosen = &m;
    }
  }
  return best;
}

bool Answers::passes(const InputWriter& viewer) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(viewer.state_.get());
  if (it == members_.end()) return false;
  Member& m = it->second;
  std::uint64_t number = m.offset + ++m.given;
  if (it->first != answerer() || number <= answered_) return false;
  answered_ = number;
  return true;
}

namespace testing {
void set_paste_stall(std::chrono::milliseconds stall) { stall_override_ms.store(stall.count(), std::memory_order_relaxed); }
}  // namespace testing

}  // namespace server::terminals
