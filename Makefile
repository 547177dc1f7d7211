# Thin driver over the steps; the real work is in scripts/ and CMake.
BUILD ?= build

.PHONY: setup build run serve test package bench clean

setup:
	scripts/setup

build: setup
	scripts/build $(BUILD)

run: build
	scripts/run desktop

serve: build
	scripts/run browser

test:
	scripts/test

# The Debian packages lunaro and lunaro-service, as $(BUILD)/*.deb.
package: build
	cmake --build $(BUILD) --target package

bench: build
	bench/run

clean:
	rm -rf $(BUILD) build-* dist
