# Thin wrapper over CMake. `make run ARGS='...'` and `make test` install what is
# missing first. SANITIZE=address,undefined (or thread) builds into its own dir;
# TARGETS limits the build to some targets.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(subst $(comma),-,$(SANITIZE)))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
TARGETS ?=
comma := ,

.PHONY: all build deps run test clean format bench

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DTOLVASP_SANITIZE=$(SANITIZE) >/dev/null

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

run: deps build
	@$(BUILD)/tolvasp $(ARGS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# One table of ratios against C floors and find(1); BENCH_SIZES="10000 100000"
# picks the sizes, BENCH_LARGE=1 adds the 1,000,000 case.
bench: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tolvasp
	bench/run.sh $(BUILD)/tolvasp

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-*

# libFuzzer targets (fuzz/): built with clang++ 14 in build-fuzz, then each one
# runs for FUZZ_SECONDS on a scratch copy of its seed corpus; fails on a crash.
FUZZ_SECONDS ?= 60

.PHONY: fuzz
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DTOLVASP_FUZZ=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run-fuzzers build-fuzz $(FUZZ_SECONDS)
