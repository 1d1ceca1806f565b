# Thin wrapper over CMake. `make run ARGS='...'` and `make test` install what is
# missing first. SANITIZE=address,undefined (or thread) builds into its own dir.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(subst $(comma),-,$(SANITIZE)))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
comma := ,

.PHONY: all build deps run test clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DTOLVASP_SANITIZE=$(SANITIZE) >/dev/null

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	@$(BUILD)/tolvasp $(ARGS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build build-*
