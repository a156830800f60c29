# Aliases for the scripts, which need nothing but sh:
# make demo   - scripts/demo: build, then run both programs on local data
# make check  - scripts/check: build with g++, clang and the sanitizers; run every test
# make build  - one g++ build in build/gcc, without the tests

.PHONY: all deps build demo check clean

all: build

deps:
	@scripts/install-deps

build:
	@scripts/install-deps build
	@scripts/build gcc -DBUILD_TESTS=OFF

demo:
	@scripts/demo

check:
	@scripts/check

clean:
	rm -rf build
