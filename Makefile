# Thin wrapper over the set-up script and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run desktop test bench clean

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/corvelane-server

desktop: build
	./$(BUILD)/vantrel

test: build
	@bash scripts/setup-agents.sh $(BUILD)/agents
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Figures beside their anchors (nginx, git, a plain epoll broadcaster, a bare pseudo-terminal,
# tmux, and the page's start against an empty server), never pass/fail. The driver installs wrk
# and nginx from Debian when they are missing.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_sse_fanout bench_terminal_socket bench_git_status
	python3 bench/server.py $(BUILD)
	./$(BUILD)/bench/bench_sse_fanout 100 1000
	taskset -c 0-3 ./$(BUILD)/bench/bench_git_status 80000
	taskset -c 0-3 ./$(BUILD)/bench/bench_terminal_socket
	cd web && flock /tmp/port8787.lock npx vitest run --project bench-web workspaces

clean:
	rm -rf $(BUILD)
