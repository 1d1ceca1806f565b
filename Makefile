# Thin wrapper over CMake. `make run ARGS='...'` and `make test` install what is
# missing first. SANITIZE=address,undefined (or thread) builds into its own dir;
# TARGETS limits the build to some targets.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(subst $(comma),-,$(SANITIZE)))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
TARGETS ?=
CMAKE ?= cmake
comma := ,

.PHONY: all build deps run test clean format format-check bench deb

all: build

deps:
	@scripts/install-deps

# The generated Makefile, not the cache, marks a finished configure: one
# that failed (a library missing, say) leaves the cache behind, and the next
# build must configure again instead of finding no Makefile to build with.
$(BUILD)/Makefile:
	$(CMAKE) -S . -B $(BUILD) -DTOLVASP_SANITIZE=$(SANITIZE) >/dev/null

build: $(BUILD)/Makefile
	$(CMAKE) --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

run: deps build
	@$(BUILD)/tolvasp $(ARGS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# One table of ratios against C floors and find(1); BENCH_SIZES="10000 100000"
# picks the sizes, BENCH_LARGE=1 adds the 1,000,000 case.
bench: $(BUILD)/Makefile
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target tolvasp
	bench/run.sh $(BUILD)/tolvasp

# clang-format 14 is Debian's clang-format-14; `make format-check` fails on
# any file it would change.
CLANG_FORMAT ?= clang-format-14

format: deps
	git ls-files '*.h' '*.cc' | xargs $(CLANG_FORMAT) -i

format-check: deps
	git ls-files '*.h' '*.cc' | xargs $(CLANG_FORMAT) --dry-run -Werror

clean:
	rm -rf build build-*

# libFuzzer targets (fuzz/): built with clang++ 14 in build-fuzz, then each one
# runs for FUZZ_SECONDS on a scratch copy of its seed corpus; fails on a crash.
FUZZ_SECONDS ?= 60

# The mutex annotations checked by clang++ 14's thread-safety analysis, in
# build-tsa; fails on any field used without the mutex that guards it.
.PHONY: thread-safety
thread-safety: deps
	cmake -S . -B build-tsa -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTOLVASP_THREAD_SAFETY=ON >/dev/null
	cmake --build build-tsa -j $(JOBS)

.PHONY: fuzz
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DTOLVASP_FUZZ=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# The Debian package: a stripped build of its own in DEB_BUILD (prefix /usr,
# no tests), packed by CPack into build/tolvasp_<version>_<arch>.deb.
DEB_BUILD ?= build-pkg

deb: deps
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF -DTOLVASP_SANITIZE= -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/tolvasp_*.deb build/tolvasp_*.deb
	cd $(DEB_BUILD) && cpack -G DEB >/dev/null
	@mkdir -p build && set -- $(DEB_BUILD)/tolvasp_*.deb && mv -f "$$1" build/ && \
	  echo "deb: build/$${1##*/}"

# `make install` builds, then installs the `build` tree below PREFIX, staged
# below DESTDIR when that is set (make install PREFIX=/usr DESTDIR=/tmp/stage).
# `make uninstall` removes the files listed in build/install_manifest.txt by
# the last install, below the same DESTDIR.
PREFIX ?= /usr/local

.PHONY: install uninstall
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@test -f $(BUILD)/install_manifest.txt || \
	  { echo "uninstall: no $(BUILD)/install_manifest.txt (run make install first)" >&2; \
	    exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  [ -n "$$f" ] || continue; \
	  f="$(DESTDIR)$$f"; \
	  if [ -e "$$f" ] || [ -L "$$f" ]; then \
	    echo "-- Removing: $$f"; rm -f -- "$$f" || exit 1; \
	  fi; \
	  case "$${f%/*}" in */share/doc/tolvasp) rmdir -- "$${f%/*}" 2>/dev/null || :;; esac; \
	done < $(BUILD)/install_manifest.txt
