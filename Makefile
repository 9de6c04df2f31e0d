# make demo: install what is missing, build, run the bundled example.
# make test: install what is missing, build, run every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps build test demo bench clean

deps:
	@sh scripts/deps.sh

build: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; fi
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	cd examples && ../$(BUILD)/torva < demo_answers.txt

bench: build
	$(BUILD)/bench/torva_bench

clean:
	rm -rf $(BUILD)
