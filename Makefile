# Thin wrapper over CMake: `make` builds the programs, everything that
# installing puts in place and the tests, `make check` builds and runs
# every test, `make doc` makes the info manual, `make install` and `make
# uninstall` put the built tree in place and take it away again, `make
# package` makes the Debian package and the source tarball.  BUILD_DIR selects another build
# tree; CMAKE_FLAGS configures it with options.  A tree that is configured
# already keeps its build type and options: it is configured again only when
# CMAKE_FLAGS is given (CMake itself re-runs when the build files change).
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The tree `make package` builds in, and how it is configured: for /usr,
# with the program prefix fw- (a Debian system's own essential packages own
# /usr/bin/test and /usr/bin/install), without the tests.
PACKAGE_DIR ?= build-package
PACKAGE_FLAGS ?= -DCMAKE_INSTALL_PREFIX=/usr -DFENWOOD_PROGRAM_PREFIX=fw- -DBUILD_TESTING=OFF

.PHONY: all configure check deps doc pot install uninstall package clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@if [ -n "$(CMAKE_FLAGS)" ] || [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  echo cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); \
	  cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); \
	fi

# A scratch directory that TMPDIR cannot hold stops it before the tests,
# with one message (the suite's first test, scratch_directory, says the same
# to a run of ctest alone).
check: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@if [ -x $(BUILD_DIR)/tests/scratch-check ]; then $(BUILD_DIR)/tests/scratch-check; fi
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

deps:
	bash .ci/install-packages

doc: configure
	cmake --build $(BUILD_DIR) --target doc

pot: configure
	cmake --build $(BUILD_DIR) --target pot

# Installs the built tree under the prefix it was configured for; the
# installation records what it put in place in $(BUILD_DIR)/install-record.txt.
# Builds nothing, so that it may run as root after `make`.
install:
	cmake --install $(BUILD_DIR)

# Removes what the recorded installations put in place, and the directories
# they made that are left empty, saying what it removed.
uninstall:
	cmake -DRECORD=$(BUILD_DIR)/install-record.txt -P cmake/uninstall.cmake

# The Debian package and the source tarball, made in $(PACKAGE_DIR), which
# is configured with PACKAGE_FLAGS and then CMAKE_FLAGS (the later of two
# settings of a name counts: CMAKE_FLAGS=-DFENWOOD_PROGRAM_PREFIX= packages
# the plain names).  $(BUILD_DIR) is neither configured nor built.
package:
	cmake -S . -B $(PACKAGE_DIR) $(PACKAGE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cmake --build $(PACKAGE_DIR) --target package package_source

clean:
	rm -rf $(BUILD_DIR)
