# Front door. `make` builds the firmware image, `make run` balances the simulated rig (building only the
# image and the rig tool), `make test` builds everything and runs every test, `make bench` measures the
# emulated board and sweep throughput, `make reliability` runs the reliability campaign, `make fresh-check`
# runs CI's check on a freshly made Debian root, `make docs-pictures` draws the pictures of docs/ again.
.PHONY: all bootstrap bootstrap-test firmware rig host host-asan test run bench bench-fit bench-web reliability fresh-check docs-pictures format format-check clean

JOBS ?= $(shell nproc)
export JOBS
# Tests at a time: most wait on pseudo-terminals paced to the wall clock, on stm32flash or on Chromium
# rather than compute (their CPU time is about a third of their run time), so two per build job.
TEST_JOBS ?= $(shell echo $$(($(JOBS) * 2)))
WERROR := $(if $(CI),-DRIG_WERROR=ON)

all: firmware

bootstrap:
	@scripts/bootstrap run

bootstrap-test:
	@scripts/bootstrap test

# A variant image with other controller gains or limits (firmware/CMakeLists.txt lists them):
#   make firmware PID_OUTER_KP=2.5 PID_INNER_KD=0.2
# builds into build/firmware-pid/<its options>/, once per set of options; build/firmware stays the
# default image. The last line names the variant's ELF.
PID_OPTIONS := $(sort $(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(filter PID_%,$(v)))))
ifneq ($(PID_OPTIONS),)
empty :=
space := $(empty) $(empty)
PID_VARIANT_DIR := build/firmware-pid/$(subst $(space),_,$(foreach v,$(PID_OPTIONS),$(patsubst pid_%,%,$(shell echo $(v) | tr A-Z a-z))$($(v))))
firmware: bootstrap
	@scripts/build -B $(PID_VARIANT_DIR) $(foreach v,$(PID_OPTIONS),-D$(v)=$($(v))) firmware "the firmware variant"
	@echo "firmware variant: $(PID_VARIANT_DIR)/kel.elf"
else
firmware: bootstrap
	@scripts/build firmware "the firmware"
endif

rig: firmware
	@scripts/build $(WERROR) host "the rig tool" rig

host: firmware
	@scripts/build $(WERROR) host "the rig tool and the benchmark"

host-asan: bootstrap-test firmware
	@scripts/build $(WERROR) host-asan "the tests (ASan and UBSan)"

# CI (CI=true) also checks the formatting before it spends time on the build.
# The rig fit recoveries (label fit_recovery, minutes of simulation per rig) run in `make test-fit-recovery`
# only. The tests print one progress line, each failure with its output in full, and ctest's summary
# (scripts/test-progress); `ctest --preset host-asan` shows every test.
test: bootstrap-test $(if $(CI),format-check) host host-asan
	@scripts/test-progress --preset host-asan -j $(TEST_JOBS) -LE fit_recovery

# One folder's tests, labelled by their folder of tests/: `make test-board`, `make test-periph` ...
# Builds only what that folder's tests need. The fit recoveries are left to their own target.
test-fit-recovery: bootstrap-test firmware
	@scripts/build $(WERROR) host-asan "the rig fit recoveries (ASan and UBSan)" tests/fit/all
	@scripts/test-progress --preset host-asan -j $(JOBS) -L fit_recovery

test-%: bootstrap-test firmware
	@[ -f tests/$*/CMakeLists.txt ] || { echo "no tests/$* folder; labels: $$(cd tests && ls */CMakeLists.txt | sed 's:/.*::' | tr '\n' ' ')" >&2; exit 2; }
	@scripts/build $(WERROR) host-asan "the $* tests (ASan and UBSan)" tests/$*/all
	@scripts/test-progress --preset host-asan -j $(TEST_JOBS) -L '^$*$$' -LE fit_recovery

run: rig
	@build/bin/rig sim

bench: firmware
	@scripts/build $(WERROR) host "the benchmarks" rig-bench rig-sweep-bench rig-tune-bench
	@build/bin/rig-sweep-bench
	@build/bin/rig-tune-bench
	@build/bin/rig-bench

# rig fit's wall time on the worked example of docs/own_rig.md, JOBS threads at a time (taskset -c 0,1
# before make for two cores); the last line is the fit's own.
bench-fit: rig
	@build/bin/rig fit docs/examples/own_rig/recording.csv --fix arm_m=0.4 --fix mass_kg=1.8 --fix max_thrust_n=3 \
	    --jobs $(JOBS) --out build/bench-fit 2>/dev/null | tail -1
	@grep -h "simulations in" build/bench-fit/fit.txt | sed 's/^ */bench-fit: /'

# The dashboard: /events' rate, a page's cost to rig monitor, a page over PAGE_MINUTES (default 2).
bench-web: bootstrap-test firmware
	@scripts/build $(WERROR) host "the dashboard benchmark" rig-web-bench
	@build/bin/rig-web-bench --page-minutes $(or $(PAGE_MINUTES),2)

fresh-check:
	@scripts/fresh-check

# The reliability campaign on the real image (minutes; not part of make test). Ends with one line,
# "reliability: ... result=pass|FAIL".
reliability: firmware
	@scripts/build $(WERROR) host "the reliability campaign" rig-reliability
	@build/bin/rig-reliability

# Every picture under docs/ drawn again from the current build (scripts/docs-pictures lists them and says
# how each is made; a couple of minutes). Not part of `make test`, which checks that the list covers every
# picture there.
docs-pictures: rig bootstrap-test
	@scripts/build $(WERROR) host-asan "the dashboard's camera" docs_dashboard_picture
	@scripts/docs-pictures

FORMAT_SOURCES = find common firmware sim host tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \)

format:
	@$(FORMAT_SOURCES) | xargs clang-format -i

format-check: bootstrap-test
	@$(FORMAT_SOURCES) | xargs clang-format --dry-run -Werror || { echo "format-check: run make format" >&2; exit 1; }

clean:
	rm -rf build
