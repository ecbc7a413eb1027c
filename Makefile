# Thin wrapper over CMake: `make` builds the programs and everything that
# installing puts in place, `make check` builds and runs every test, `make
# doc` makes the info manual.  BUILD_DIR selects another build tree;
# CMAKE_FLAGS configures it with options.  A tree that is configured already
# keeps its build type and options: it is configured again only when
# CMAKE_FLAGS is given (CMake itself re-runs when the build files change).
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure check deps doc pot package clean

all: configure
	cmake --build $(BUILD_DIR) --target installable -j $(JOBS)

configure:
	@if [ -n "$(CMAKE_FLAGS)" ] || [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  echo cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); \
	  cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); \
	fi

check: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

deps:
	bash .ci/install-packages

doc: configure
	cmake --build $(BUILD_DIR) --target doc

pot: configure
	cmake --build $(BUILD_DIR) --target pot

# The Debian package and the source tarball, in $(BUILD_DIR).  The Debian
# package needs a tree configured with -DCMAKE_INSTALL_PREFIX=/usr.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(BUILD_DIR) --target package package_source

clean:
	rm -rf $(BUILD_DIR)
