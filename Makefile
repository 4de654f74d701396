# Thin wrapper over the set-up script and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run desktop test clean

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

clean:
	rm -rf $(BUILD)
