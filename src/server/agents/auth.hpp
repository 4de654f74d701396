// Login states of the agent programs: the "auth" member of an engine descriptor. An auth object
// holds "loggedIn" (boolean, always), "method" (text, how the program is signed in) and
// "account" (text, the account or organization), each only as the program's own answer gives it.
// No auth object means "not determined", never "signed out".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace server::agents {

// The answer of "codex login status", from whether it exited with 0 and its output text. The
// text lower-cased (full Unicode) saying "not logged in" or "not logged-in" is "loggedIn" false
// whatever the exit; else a success saying "logged in" is "loggedIn" true with "method"
// "ChatGPT" when it says "chatgpt", else "API key" when it says "api key", else no "method".
// Anything else: nothing.
std::optional<nlohmann::json> codex_auth(bool success, std::string_view text);

// The answer of "claude auth status": the whole text must be one JSON document whose top-level
// "loggedIn" is a boolean, else nothing. "method" is its "authMethod" when that is a string
// (also an empty one); "account" the first non-empty string among "email", "orgName", "org",
// "organizationName" and "organization".
std::optional<nlohmann::json> claude_auth(std::string_view text);

// The answer of "opencode auth list" that exited with 0: "loggedIn" true when a line of the text,
// cleared of terminal escape sequences, holds a count above 0 (digits with at most one leading
// "+", within 64 bits) directly followed by a word beginning with "credential", or holds "●" or
// "•" together with "oauth" or "api" (all case-sensitive). Nothing otherwise.
std::optional<nlohmann::json> opencode_auth(std::string_view text);

// `text` without terminal escape sequences: an operating-system command (ESC "]" up to and with
// the next BEL or ESC "\"; inside it an ESC always takes the next character with it), a control
// sequence (ESC "[" up to and with the first character from 64 to 126), and ESC with any other
// next character; an ESC at the very end goes too. Every other character stays. An unended
// sequence runs to the end of the text.
std::string strip_escapes(std::string_view text);

// Gemini's login state, read without starting a process: "loggedIn" true when
// ".gemini/oauth_creds.json" under the home folder (`platform::home`; none without one) is a
// regular file, links followed, or when GEMINI_API_KEY is set, non-empty and valid UTF-8. The key
// is only tested, never kept.
nlohmann::json gemini_auth();

// The login state of engine `id` whose program is `program`, asked with PATH set to `path` and the
// arguments of the id's login check in the engine table: claude's answer read whatever the exit
// status, opencode's only when it is 0; an id without a login check takes the gemini test. Nothing when the status command gives
// no answer (cannot start, runs past the probe limit) or its answer is not recognised. Never
// fails and logs nothing.
boost::asio::awaitable<std::optional<nlohmann::json>> login_state(std::string id, std::filesystem::path program,
                                                                  std::string path);

}  // namespace server::agents
