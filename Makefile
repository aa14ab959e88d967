# The two commands of the README:
#   make run   - set up, build the front-end and the program, start the sandbox service and the program
#   make test  - set up, build everything, run every test (with the sanitizer build and a few
#                seconds of each fuzz target)
#   make fuzz  - run every fuzz target of fuzz/ for FUZZ_SECONDS each (default 60), e.g.
#                make fuzz FUZZ_SECONDS=600, or only some: make fuzz FUZZ_TARGETS="zip release"
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SANDBOX_PORT ?= 47811
API_ROOT ?= http://127.0.0.1:$(SANDBOX_PORT)/api
export NEXT_TELEMETRY_DISABLED := 1

.PHONY: run test setup frontend build build-automation native-test frontend-test browser-test desktop-test bench \
  build-sanitize sanitize-test fuzz-check fuzz windows windows-test

setup:
	./scripts/setup.sh

frontend: setup
	cd frontend && PELMORA_API_ROOT='$(API_ROOT)' npm run build

build: frontend
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_API_ROOT='$(API_ROOT)'
	cmake --build build -j$(JOBS)

# The test build's updater talks to the desktop test's local feed, trusts its test root and its
# throw-away signing key (tests/fixtures/updater/desktop/); the release build never does.
UPDATER_TEST_DIR := $(CURDIR)/tests/fixtures/updater/desktop
UPDATER_TEST_FLAGS = -DPELMORA_UPDATE_HOST=127.0.0.1:47812 -DPELMORA_TEST_ROOT_CERT='$(UPDATER_TEST_DIR)/test-root.pem' \
  -DPELMORA_UPDATER_PUBKEY=$(shell base64 -w0 '$(UPDATER_TEST_DIR)/update-test.pub')

build-automation: frontend
	cmake -S . -B build-automation -DCMAKE_BUILD_TYPE=Release -DAUTOMATION=ON -DPELMORA_API_ROOT='$(API_ROOT)' $(UPDATER_TEST_FLAGS)
	cmake --build build-automation -j$(JOBS)

native-test: build-automation
	cd build-automation && ctest --output-on-failure -j$(JOBS)

# The sanitizer build: clang with AddressSanitizer and UBSan, the fixture page embedded on
# purpose. It holds the native tests and the libFuzzer targets of fuzz/.
SANITIZE_DIR := build-sanitize
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 4
FUZZ_TARGETS ?=

build-sanitize: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_FUZZ=ON \
	  -DPELMORA_DIST_DIR='$(CURDIR)/tests/fixtures/dist' -DPELMORA_API_ROOT='$(API_ROOT)'
	cmake --build $(SANITIZE_DIR) -j$(JOBS)

sanitize-test: build-sanitize
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j$(JOBS)

# Every regression case, then each target briefly.
fuzz-check: build-sanitize
	./fuzz/run.sh $(SANITIZE_DIR) $(FUZZ_CHECK_SECONDS)

fuzz: build-sanitize
	./fuzz/run.sh $(SANITIZE_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

frontend-test: setup
	cd frontend && npm test

browser-test: frontend
	./tests/browser/run.sh

desktop-test: build-automation
	./tests/desktop/run.sh

# The Windows program, cross-compiled into build-windows/ (see README). The generators under
# tools/ run here, so they are built natively first (build-windows/host/).
WINDOWS_DIR := build-windows
windows: frontend
	cmake -S . -B $(WINDOWS_DIR)/host -DCMAKE_BUILD_TYPE=Release -DPELMORA_HOST_TOOLS_ONLY=ON
	cmake --build $(WINDOWS_DIR)/host --target host_tools -j$(JOBS)
	cmake -S . -B $(WINDOWS_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-w64-x86_64.cmake \
	  -DPELMORA_HOST_TOOLS=$(CURDIR)/$(WINDOWS_DIR)/host/host-tools.cmake -DPELMORA_API_ROOT='$(API_ROOT)'
	cmake --build $(WINDOWS_DIR) -j$(JOBS)

# The portable native tests, cross-built with the program and run under Wine.
windows-test: windows
	cd $(WINDOWS_DIR) && ctest --output-on-failure -j$(JOBS)

test: build build-automation native-test sanitize-test fuzz-check windows-test frontend-test browser-test desktop-test

run: build
	API_ROOT='$(API_ROOT)' ./scripts/run.sh
