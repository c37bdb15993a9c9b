# Front door of the build: every target installs what it needs first.
# Builds live in build/<flavour>; CMake and Ninja do the work.

JOBS      ?= $(shell nproc)
REL       := build/release
ASAN      := build/asan
FUZZ      := build/fuzz
FUZZ_SECS ?= 10

.PHONY: all deps release asan run test bench fuzz clean

all: release

deps:
	@scripts/install-deps.sh

release: deps
	@cmake -S . -B $(REL) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(REL) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMANET_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

run: release
	@scripts/run-main.sh $(REL)

test: asan
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

bench: release
	@scripts/install-deps.sh bench
	@scripts/run-bench.sh $(REL)

fuzz: deps
	@cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMANET_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@scripts/run-fuzz.sh $(FUZZ) $(FUZZ_SECS)

clean:
	rm -rf build

# The whole system as a scripted walk-through: every step checked, one
# verdict line, exit 0 or 1 (make run is the same story, left running).
.PHONY: demo
demo: release
	@scripts/run-main.sh $(REL) --demo
