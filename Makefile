BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
, := ,

.PHONY: deps configure build run test bench clean sanitize tsan commands-doc

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quorvel

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# docs/commands.md, written from the IPC command table; a test fails when the
# checked-in file is not what the table gives.
commands-doc: configure
	cmake --build $(BUILD) -j $(JOBS) --target commands_doc

# Every benchmark runs, whatever another one did; a summary of every verdict
# ends the output (bench/run-all).
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bench/run-all $(BUILD)/bench

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer, each in a build folder of its own. Reports from
# code that is not ours are listed, with the reason, in tests/sanitizers/.
# The product is compiled there as in the default folder (-O2 -g); the tests
# in the default folder's batches, at -O1 with line tables (-g1), which is
# what a report's stack needs: each test file on its own at -O2 -g made the
# build the longest part of the run.
# -Wno-maybe-uninitialized: with the sanitizers' instrumentation GCC 12 sees
# "may be used uninitialized" in moves of a std::variant it cannot follow
# (a json::Value returned by value); the plain build keeps the warning.
SAN_FLAGS := -fno-omit-frame-pointer -Wno-maybe-uninitialized
# The debug information stays inside the programs here (not split off as in
# the default folder) so that the sanitizers' own symbolizer finds the lines
# of a report, and uncompressed: the symbolizer reads it at the first report,
# a suppressed one too (its stack is what the suppressions match), and
# inflating the program's compressed sections held the thread that met it for
# 3 s, long enough for the sound server's connect bound to run out.
SAN_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF -DQUORVEL_SPLIT_DWARF=OFF \
	"-DQUORVEL_TEST_OPTIMIZE=-O1;-g1" \
	"-DCMAKE_C_FLAGS=$(SAN_FLAGS) $(1)" "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS) $(1)" \
	"-DCMAKE_EXE_LINKER_FLAGS=$(1)" "-DCMAKE_SHARED_LINKER_FLAGS=$(1)"
SUPP := $(CURDIR)/tests/sanitizers

# The leak check sees what the libraries make only with these: G_SLICE makes
# GLib 2.74 allocate each GObject and GVariant on its own instead of in slabs
# it keeps, in which no leak shows; fast_unwind_on_malloc=0 records an
# allocation's whole stack through libraries without frame pointers (GLib,
# ONNX Runtime), which the suppressions name functions of, and 64 frames
# reach past ONNX Runtime's own. Allocation-heavy library code runs some 30
# times slower for it (an ONNX Runtime session takes 6 s instead of 0.2 s);
# the suite took 400 s instead of 250 s at JOBS=4.
sanitize: deps
	cmake -S . -B build-asan -G Ninja $(call SAN_CMAKE,-fsanitize=address$(,)undefined -fno-sanitize-recover=undefined)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && \
	G_SLICE=always-malloc \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0:malloc_context_size=64 \
	LSAN_OPTIONS=suppressions=$(SUPP)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=suppressions=$(SUPP)/ubsan.supp:print_stacktrace=1:halt_on_error=1 \
	ctest --output-on-failure -j $(JOBS) --timeout 900

# -Wno-tsan: GCC warns that std::atomic_thread_fence, which Boost.Asio's
# headers use, is not modelled by the sanitizer; that is not our code.
# die_after_fork=0: the tests that fork a child (the death-test style) start
# threads in it, which is safe there but refused by default.
tsan: deps
	cmake -S . -B build-tsan -G Ninja $(call SAN_CMAKE,-fsanitize=thread -Wno-tsan)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && \
	TSAN_OPTIONS=suppressions=$(SUPP)/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 \
	ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf $(BUILD) build-asan build-tsan
