/*
 * Turns what the agent programs say about their sign-in into auth objects. `login_state` is the
 * way in: it looks the engine up, then either takes the file and environment test or runs the
 * status command and passes its output to that engine's parser. The parsers keep no state and
 * report an unrecognised answer as an empty optional, which travels to the caller unchanged. Only
 * opencode's output is cleared of escape sequences before it is read.
 */
#include "server/agents/auth.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "server/agents/descriptor.hpp"
#include "server/agents/members.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/text.hpp"

namespace server::agents {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

Json signed_in(bool logged_in) { return Json{{"loggedIn", logged_in}}; }

// The length in bytes of the character at byte `i`; a byte that starts no valid sequence counts
// as a character of its own.
std::size_t char_at(std::string_view s, std::size_t i) {
  // `decode_at` gives 0 for an invalid sequence; turning that into 1 keeps the loops of
  // `strip_escapes` moving forward, where a step of 0 would never end.
  char32_t cp;
  std::size_t n = text::decode_at(s, i, cp);
  return n == 0 ? 1 : n;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// True when `words` hold a count above 0 directly followed by a word beginning with "credential".
bool counts_credentials(const std::vector<std::string_view>& words) {
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty list. "3
  // credentials" passes; "0 credentials" and "credentials 3" do not.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    auto count = text::parse_unsigned(words[i]);
    if (count && *count > 0 && words[i + 1].starts_with("credential")) return true;
  }
  return false;
}

bool proves_sign_in(std::string_view line) {
  if (counts_credentials(text::words(line))) return true;
  bool bullet = contains(line, "\u25CF") || contains(line, "\u2022");
  return bullet && (contains(line, "oauth") || contains(line, "api"));
}

}  // namespace

std::optional<Json> codex_auth(bool success, std::string_view text) {
  std::string lower = platform::lowercase(text);
  // The denial is tested first because "not logged in" itself contains "logged in"; the other
  // order would report a successful run with that text as signed in.
  if (contains(lower, "not logged in") || contains(lower, "not logged-in")) return signed_in(false);
  if (!success || !contains(lower, "logged in")) return std::nullopt;
  Json auth = signed_in(true);
  if (contains(lower, "chatgpt"))
    auth["method"] = "ChatGPT";
  else if (contains(lower, "api key"))
    auth["method"] = "API key";
  return auth;
}

std::optional<Json> claude_auth(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json& logged_in = member(doc, "loggedIn");
  // Only a real boolean counts: a "loggedIn" of "true" in quotes or of 1 leaves the state
  // undetermined.
  if (!logged_in.is_boolean()) return std::nullopt;
  Json auth = signed_in(logged_in.get<bool>());
  if (const Json& method = member(doc, "authMethod"); method.is_string()) auth["method"] = method;
  // The order is the preference: with an empty "email" and "orgName" of "Acme", the account
  // becomes "Acme".
  for (auto key : {"email", "orgName", "org", "organizationName", "organization"}) {
    const Json& account = member(doc, key);
    if (account.is_string() && !account.get_ref<const std::string&>().empty()) {
      auth["account"] = account;
      break;
    }
  }
  return auth;
}

// `i` moves by whole characters, so multi-byte text is copied unbroken. ESC "[1mok" ESC "[0m"
// comes out as "ok".
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEsc) {
      std::size_t n = char_at(text, i);
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    std::size_t next = i + 1;
    if (next == text.size()) break;  // a lone ESC at the end
    char kind = text[next];
    // Steps past the character after ESC before its kind is examined. For "[" this is essential:
    // its own code, 91, lies within 64 to 126 and would end the control sequence at once. For a
    // kind not handled below, this is all that is dropped, so ESC "(B" leaves "B".
    i = next + char_at(text, next);
    if (kind == ']') {
      while (i < text.size()) {
        if (text[i] == kBel) {
          ++i;
          break;
        }
        if (text[i] == kEsc) {
          std::size_t after = i + 1;
          if (after == text.size()) return out;
          bool ends = text[after] == '\\';
          i = after + char_at(text, after);  // the ESC takes its next character along
          if (ends) break;
          continue;
        }
        i += char_at(text, i);
      }
    } else if (kind == '[') {
      while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        i += char_at(text, i);
        if (c >= 64 && c <= 126) break;
      }
    }
  }
  return out;
}

std::optional<Json> opencode_auth(std::string_view text) {
  // Colour codes must go first: in "3 " ESC "[2mcredentials" the second word would otherwise begin
  // with ESC and fail the prefix test.
  std::string clean = strip_escapes(text);
  for (auto line : text::lines(clean))
    if (proves_sign_in(line)) return signed_in(true);
  return std::nullopt;
}

Json gemini_auth() {
  // With the error code, a failing file check does not throw but falls through to the environment
  // variable.
  std::error_code ec;
  if (auto home = platform::home(); home && fs::is_regular_file(*home / ".gemini" / "oauth_creds.json", ec))
    return signed_in(true);
  const char* key = std::getenv("GEMINI_API_KEY");
  return signed_in(key != nullptr && *key != '\0' && text::valid_utf8(key));
}

// The parameters are taken by value because the coroutine may outlive the caller's arguments; `id`
// is still read after the wait.
boost::asio::awaitable<std::optional<Json>> login_state(std::string id, fs::path program, std::string path) {
  const engine_table::Row* row = engine_table::find(id);
  if (!row || row->login_check.empty()) co_return gemini_auth();
  std::vector<std::string> args(row->login_check.begin(), row->login_check.end());
  auto asking = ask(std::move(program), std::move(args), std::move(path));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  if (id == engine_table::kClaude) co_return claude_auth(answer->text);
  if (id == engine_table::kCodex) co_return codex_auth(answer->success, answer->text);
  // Any engine with a login check other than claude and codex ends up here and is read by
  // opencode's rules.
  if (!answer->success) co_return std::nullopt;
  co_return opencode_auth(answer->text);
}

}  // namespace server::agents
