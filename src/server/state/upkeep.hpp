// The upkeep of the store while a server runs: a change of the database's names is acted on as
// soon as the folder's watch reports it (and again every `kKeepRetry` while the files are not
// kept), and the write-ahead log is checkpointed into the database file once writes have paused
// for `kCheckpointPause`, and at the latest once its oldest unsaved write is `kLogBound` old, writes
// or not: at rest the file alone holds every acknowledged record (see `store/files.hpp`).
#pragma once
#include <chrono>

#include "server/state/state.hpp"

namespace server {

inline constexpr std::chrono::milliseconds kCheckpointPause{1000};
inline constexpr std::chrono::milliseconds kLogBound{5000};
inline constexpr std::chrono::milliseconds kKeepRetry{1000};

// Starts the upkeep's tasks on the state's executor; they end with its shutdown token.
void keep_store(const State& state);

}  // namespace server
