.PHONY: deps web build test test-tsan ci release run bench soak clean

JOBS ?= $(shell nproc)
# WERROR=ON turns warnings into errors (CI sets it).
WERROR ?= OFF

deps:
	@bash scripts/install-deps.sh

# The front end's build in web/out, which CMake embeds in the daemon.
web: deps
	@bash scripts/build-web.sh

build: web
	@cmake --preset debug -DQUORLANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset debug -j $(JOBS)

test: build
	@ctest --preset debug -j $(JOBS)

# The same suite under ThreadSanitizer.
test-tsan: web
	@cmake --preset tsan -DQUORLANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

release: web
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target quorlane quorlane-desktop

run: release
	@./build/release/cmd/quorlane/quorlane serve

bench: web
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target quorlane_bench
	@./build/release/bench/quorlane_bench

# A seeded soak against the daemon: SOAK_MINUTES (default 30), SOAK_SEED,
# SOAK_BUILD=debug|release (default release); see scripts/soak.sh.
SOAK_BUILD ?= release
soak: web
	@cmake --preset $(SOAK_BUILD) >/dev/null
	@cmake --build --preset $(SOAK_BUILD) -j $(JOBS) --target quorlane
	@SOAK_BUILD=$(SOAK_BUILD) bash scripts/soak.sh

clean:
	@rm -rf build
