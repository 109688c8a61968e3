.PHONY: deps build test test-tsan ci release run bench clean

JOBS ?= $(shell nproc)
# WERROR=ON turns warnings into errors (CI sets it).
WERROR ?= OFF

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset debug -DQUORLANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset debug -j $(JOBS)

test: build
	@ctest --preset debug -j $(JOBS)

# The same suite under ThreadSanitizer.
test-tsan: deps
	@cmake --preset tsan -DQUORLANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target quorlane

run: release
	@./build/release/cmd/quorlane/quorlane serve

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target quorlane_bench
	@./build/release/bench/quorlane_bench

clean:
	@rm -rf build
