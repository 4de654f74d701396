// The agent helpers that the terminal module takes in with one include: the agent-session
// variables, the killing of a process tree and the set-up commands. Each lives in its own header.
#pragma once
#include "server/agents/agent_env.hpp"
#include "server/agents/descriptor.hpp"
#include "server/agents/process_tree.hpp"
