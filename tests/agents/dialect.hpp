// Tables of parser cases: readable updates and one check of a line's updates and flags.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/agents/parsing.hpp"

namespace server::agents {

inline void PrintTo(const SessionUpdate& u, std::ostream* os) { *os << "Session{" << u.id << "}"; }
inline void PrintTo(const TextUpdate& u, std::ostream* os) { *os << "Text{" << u.text << "}"; }
inline void PrintTo(const ToolUpdate& u, std::ostream* os) {
  *os << "Tool{" << u.id << ", " << u.name << ", " << u.summary << ", " << u.status << ", "
      << (u.output ? *u.output : "<none>") << "}";
}
inline void PrintTo(const FileUpdate& u, std::ostream* os) {
  *os << "File{" << u.path << ", +" << u.added << ", -" << u.removed << "}";
}
inline void PrintTo(const DeniedUpdate& u, std::ostream* os) { *os << "Denied{" << u.tool << ", " << u.target << "}"; }
inline void PrintTo(const TokensUpdate& u, std::ostream* os) { *os << "Tokens{" << u.count << "}"; }
inline void PrintTo(const LimitsUpdate& u, std::ostream* os) {
  *os << "Limits{";
  for (const auto& w : u.windows) *os << w.dump();
  *os << "}";
}
inline void PrintTo(const NoteUpdate& u, std::ostream* os) { *os << "Note{" << u.text << "}"; }
inline void PrintTo(const FailedUpdate& u, std::ostream* os) { *os << "Failed{" << u.text << "}"; }

}  // namespace server::agents

namespace test {

struct DialectCase {
  const char* name;
  std::vector<std::string> before;  // fed first to the same fresh parser
  std::string line;
  std::vector<server::agents::Update> out;
  bool completed = false;
  bool failed = false;
};

// Feeds each case's lines to a fresh parser and checks the last line's updates and the flags.
inline void check_cases(std::string_view engine, const std::vector<DialectCase>& cases) {
  for (const DialectCase& c : cases) {
    server::agents::Parser parser;
    for (const auto& earlier : c.before) ASSERT_TRUE(parser.line(engine, earlier)) << c.name;
    auto got = parser.line(engine, c.line);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.name;
    EXPECT_EQ(parser.completed, c.completed) << c.name;
    EXPECT_EQ(parser.failed, c.failed) << c.name;
  }
}

}  // namespace test
