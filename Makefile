# make demo: install what is missing, build, fit the bundled CSV and show its summary table.
# make test: install what is missing, build, run every test.
# make python: build the Python package into $(BUILD)/python/torva.
# make r: build the R package: its source and tarball in $(BUILD)/R-src,
#   installed into the library $(BUILD)/R.
# make test-sanitize: the whole suite built with AddressSanitizer and
#   UndefinedBehaviorSanitizer (build-sanitize/).
# make fuzz: fuzz the free-form and data readers for FUZZ_SECONDS (libFuzzer
#   with clang when it is there, else the bounded random-input driver); inputs
#   that make them fail are saved in fuzz/regressions/.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SEED ?= $(shell date +%s)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Storage failures must come back as failures (the program reports them), and
# a sanitizer report must fail the test that caused it.
SANITIZER_ENV := ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps build test demo bench clean python r build-sanitize test-sanitize fuzz fuzz-bounded fuzz-libfuzzer

deps:
	@sh scripts/deps.sh

build: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

python: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi
	cmake --build $(BUILD) -j $(JOBS) --target torva_python

r: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi
	cmake --build $(BUILD) -j $(JOBS) --target torva_r

build-sanitize: deps
	@if [ ! -f $(SANITIZE_BUILD)/CMakeCache.txt ]; then cmake -S . -B $(SANITIZE_BUILD) $(GENERATOR) \
		-DCMAKE_BUILD_TYPE=Release -DTORVA_SANITIZE=ON -DTORVA_BENCH=OFF; fi
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# A bounded random-input run of the reader fuzz target in the sanitizer build.
fuzz-bounded: build-sanitize
	$(SANITIZER_ENV) $(SANITIZE_BUILD)/fuzz/torva_fuzz_random --seconds $(FUZZ_SECONDS) \
		--seed $(FUZZ_SEED) fuzz/corpus fuzz/regressions

fuzz:
	@if sh scripts/deps.sh fuzz && printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
		| clang++ -x c++ -fsanitize=fuzzer - -o /tmp/torva_libfuzzer_probe 2>/dev/null; then \
		$(MAKE) --no-print-directory fuzz-libfuzzer; \
	else \
		echo "libFuzzer (clang++ -fsanitize=fuzzer) is not available: using the random-input driver"; \
		$(MAKE) --no-print-directory fuzz-bounded; \
	fi

fuzz-libfuzzer:
	@if [ ! -f $(FUZZ_BUILD)/CMakeCache.txt ]; then CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) \
		-DCMAKE_BUILD_TYPE=Release -DTORVA_SANITIZE=ON -DTORVA_LIBFUZZER=ON -DTORVA_BENCH=OFF \
		-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link; fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target torva_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus
	$(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/torva_fuzz -max_total_time=$(FUZZ_SECONDS) \
		-artifact_prefix=fuzz/regressions/ $(FUZZ_BUILD)/corpus fuzz/corpus fuzz/regressions

demo: build
	$(BUILD)/torva fit examples/three_groups.csv --groups 1:4 --factors 1:2 --seed 1,2,3 --out $(BUILD)/demo

bench: build
	$(BUILD)/bench/torva_bench

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
