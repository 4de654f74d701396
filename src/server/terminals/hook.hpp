// The receiver of agent hook calls: what an agent running in a pane reports about itself.
#pragma once
#include <string>
#include <string_view>

#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"

namespace server::terminals {

// The longest resume id that is stored.
inline constexpr std::size_t kResumeIdLimit = 256;
// The most characters of a title taken from a prompt.
inline constexpr std::size_t kPromptTitleChars = 60;

// Applies hook `event` of pane `id`, whose call carried `token`, with the JSON object `payload`.
// An unknown event is refused before anything is looked up. The pane must exist and be an agent
// pane, and `token` must equal (compared in constant time) the token of the terminal registered
// under the id; otherwise 404 "Not found", as for an unknown pane. A pane that is not alive is
// left as it is. Runs under one hold of the `Inner` lock.
Status hook(const State& state, const std::string& id, std::string_view event, const Json& payload,
            std::string_view token);

}  // namespace server::terminals
