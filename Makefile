# Front door. `make` builds the firmware image, `make test` runs every test,
# `make run` balances the simulated rig, `make bench` measures the emulated board.
.PHONY: all firmware host host-asan test run bench format clean bootstrap

JOBS ?= $(shell nproc)

all: firmware

bootstrap:
	@scripts/bootstrap

firmware: bootstrap
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

host: bootstrap firmware
	@cmake --preset host $(if $(CI),-DRIG_WERROR=ON) >/dev/null
	@cmake --build --preset host -j $(JOBS)

host-asan: bootstrap firmware
	@cmake --preset host-asan $(if $(CI),-DRIG_WERROR=ON) >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)

test: host host-asan
	@ctest --preset host-asan -j $(JOBS)

run: host
	@build/bin/rig sim

bench: host
	@build/bin/rig-bench

format:
	@find firmware sim host tests -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
