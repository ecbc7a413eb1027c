# Thin wrapper over CMake: `make` builds the programs, `make check` builds and
# runs every test, `make doc` makes the info manual.  BUILD_DIR and
# CMAKE_FLAGS select another configuration.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure check deps doc pot package clean

all: configure
	cmake --build $(BUILD_DIR) --target programs -j $(JOBS)

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

check: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

deps:
	bash .ci/install-packages packages/optional.txt

doc: configure
	cmake --build $(BUILD_DIR) --target doc

pot: configure
	cmake --build $(BUILD_DIR) --target pot

# The Debian package and the source tarball, in $(BUILD_DIR).
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(BUILD_DIR) --target package package_source

clean:
	rm -rf $(BUILD_DIR)
