# `make run` and `make test` are the two set-up commands of the README.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: run test build deps bench

deps:
	@tools/install-deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS) --target quorvane

run: build
	tools/run-quorvane.sh build/release/quorvane

test: deps
	tools/run-tests.sh

bench: build
	tools/run-bench.sh
