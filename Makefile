# Aliases for the scripts, which need nothing but sh:
# make demo     - scripts/demo: build build/gcc, then run the device flow of README.md
# make check    - scripts/check: build with g++, clang, the sanitizers and for
#                 aarch64 (run under qemu-user); run every test
# make build    - one g++ build in build/gcc, without the tests (none of an
#                 earlier build's are left there for ctest to run)
# make packages - scripts/packages: Debian packages for amd64 and arm64 in build/packages

.PHONY: all deps build demo check packages clean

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

packages:
	@scripts/packages

clean:
	rm -rf build
