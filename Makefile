# `make run` sets everything up and starts Varnel; `make test` sets everything up and runs every test.
.PHONY: setup configure build run test bench clean

setup:
	scripts/setup.sh

configure: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	ninja -C build

# Builds only the application, not the test programs.
run: configure
	ninja -C build varnel_app
	./build/desktop/varnel_app

test:
	scripts/test.sh

bench:
	scripts/setup.sh --test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	ninja -C build varnel_bench varnel_page_bench varnel_app
	./build/bench/varnel_bench $(BENCH_ARGS)
	./build/bench/varnel_page_bench $(PAGE_BENCH_ARGS)

clean:
	rm -rf build build-test build-asan
