# make demo   - build, then run both programs on local data
# make check  - build with g++, clang, the sanitizers and for aarch64 (run under
#               qemu-user); run every test
# make build  - one g++ build in build/gcc
# make packages - Debian packages for amd64 and arm64 in build/packages

.PHONY: all deps build demo check packages clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/gcc

demo: build
	@scripts/demo build/gcc

check: deps
	@scripts/check

packages: deps
	@scripts/packages

clean:
	rm -rf build
