# Two commands do all set-up on a fresh Debian 12 machine:
#   make run    installs what the desk needs, builds it and opens it on a demo database
#   make test   installs what the tests need, builds with ASan/UBSan and runs every test
#   make install  copies Checkin, checkin-admin and their manual pages under PREFIX
#   make windows  cross-builds build/windows/Checkin-windows-x64.zip (the first run builds Qt for Windows)
#   make windows-test  the store and window tests and the desk itself under Wine
#   make model-test    the desk's rules through 2 000 000 random steps from a new seed
.PHONY: run test build install fuzz bench clean jet-windows windows windows-test model-test

RUN_DIR  := build/release
TEST_DIR := build/test
DEMO     := $(RUN_DIR)/bin/demo.mdb
ROWS     ?= 400
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local

build:
	bash scripts/install-deps.sh run
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHECKIN_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS)

install: build
	cmake --install $(RUN_DIR) --prefix $(PREFIX)

run: build
	test -e $(DEMO) || $(RUN_DIR)/bin/checkin-admin create-demo $(DEMO) --rows $(ROWS)
	printf '[db]\nmain=%s\n' "$(abspath $(DEMO))" > $(RUN_DIR)/bin/Checkin.ini
	cd $(RUN_DIR)/bin && ./Checkin

test:
	bash scripts/install-deps.sh test
	@[ -n "$$CHECKIN_PG_URI" ] || echo "Hinweis: ohne CHECKIN_PG_URI wird das PostgreSQL-Backend nicht getestet (.ci/run startet dafür einen Testserver)."
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCHECKIN_SANITIZE=ON -DCHECKIN_FUZZ=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && QT_QPA_PLATFORM=offscreen \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# Longer fuzz runs of the Access file reader and of the writer on files
# that check clean (the suite runs short ones), SECONDS_TO_FUZZ each.
fuzz: test
	$(TEST_DIR)/bin/jet-fuzz -max_total_time=$${SECONDS_TO_FUZZ:-600} -rss_limit_mb=2048 \
	  -timeout=10 $(TEST_DIR)/fuzz-corpus ../shared/fixtures
	$(TEST_DIR)/bin/jet-writer-seeds $(TEST_DIR)/fuzz-corpus-writer
	$(TEST_DIR)/bin/jet-writer-fuzz -max_total_time=$${SECONDS_TO_FUZZ:-600} -rss_limit_mb=2048 \
	  -timeout=10 $(TEST_DIR)/fuzz-corpus-writer ../shared/fixtures

# A longer run of the desk's model-based test from a new seed each time
# (the suite runs 100 000 steps from a fixed one), STEPS steps.
model-test: test
	cd $(TEST_DIR) && QT_QPA_PLATFORM=offscreen QTEST_FUNCTION_TIMEOUT=86400000 CHECKIN_MODEL_STEPS=$${STEPS:-2000000} \
	  CHECKIN_MODEL_SEED=$$(date +%s) ./bin/desk-tests

# The engine's tests cross-built for Windows and run under Wine, all of
# them (the suite runs a bounded set as the test jet-tests-wine).
jet-windows:
	bash scripts/install-deps.sh test
	bash scripts/jet-windows-test.sh

windows:
	bash scripts/build-windows.sh

windows-test:
	bash scripts/test-windows.sh

bench: build
	$(RUN_DIR)/bin/checkin-bench

clean:
	rm -rf build
