# The commands of the quick start (make help lists every target):
#   make        builds the program alone, in $(RUN_BUILD)/
#   make run    builds it and runs a real search over examples/
#               (both need a C++ compiler, CMake and Ninja)
#   make check  builds everything, tests and benchmarks, and runs every test
#               through CTest (needs GoogleTest as well)
BUILD ?= build
RUN_BUILD ?= $(BUILD)-run
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all help run check build tools test-tools clean release install uninstall deb

all: program

help:
	@echo "make            the program alone, in $(RUN_BUILD)/ (C++ compiler, CMake, Ninja)"
	@echo "make run        the same, then a search over examples/"
	@echo "make check      everything, tests and benchmarks, in $(BUILD)/, and every test (GoogleTest too)"
	@echo "make build      what make check builds, without running the tests"
	@echo "make install    a release build into PREFIX (/usr/local; DESTDIR for a staged one), stripped"
	@echo "make uninstall  the files of the last install, and the folders it made"
	@echo "make deb        the Debian package, in $(RELEASE)/ (dpkg-dev and file too)"
	@echo "make release    the release build alone, in $(RELEASE)/"
	@echo "make clean      removes $(BUILD)/ and $(RUN_BUILD)/"
	@echo "make help       this list"
	@echo "Settings: BUILD=dir (and dir-run), JOBS=n, CMAKE_FLAGS=..., PREFIX=..., DESTDIR=..."

tools:
	@command -v cmake >/dev/null || { echo "cmake is missing: apt-get install cmake"; exit 1; }
	@command -v ninja >/dev/null || { echo "ninja is missing: apt-get install ninja-build"; exit 1; }
	@command -v c++ >/dev/null || { echo "a C++ compiler is missing: apt-get install g++"; exit 1; }

test-tools: tools
	@test -f /usr/include/gtest/gtest.h || { echo "GoogleTest is missing: apt-get install libgtest-dev"; exit 1; }

# The program alone: a build directory of its own without tests or benchmarks,
# so that neither GoogleTest nor the long test build stands in the way.
$(RUN_BUILD)/build.ninja:
	@$(MAKE) --no-print-directory tools
	cmake -S . -B $(RUN_BUILD) -G Ninja $(CMAKE_FLAGS) -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF

.PHONY: program
program: $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target tarvex

run: program
	cd examples && "$(abspath $(RUN_BUILD))/tarvex" -f -r wrranty

$(BUILD)/build.ninja:
	@$(MAKE) --no-print-directory test-tools
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# CTest names the tests it skipped; why each was skipped follows, from the
# run's JUnit file.
check: build
	@rm -f $(BUILD)/ctest-junit.xml
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit ctest-junit.xml; \
		status=$$?; sh "$(CURDIR)/tests/skip-reasons" ctest-junit.xml; exit $$status

clean:
	rm -rf $(BUILD) $(RUN_BUILD)

# The installed program is a release build (the preset "release" of
# CMakePresets.json): -O2 and no -march, so that it runs on any x86-64 (the
# SIMD paths choose their instruction set at run time), with the hardening
# flags of a Debian package. It has a build directory of its own, without
# tests or benchmarks.
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the binary stripped
#   make uninstall   removes exactly the files of the last install, and the
#                    folders that install made, once they are empty
#   make deb         the Debian package, in $(RELEASE)/
PREFIX ?= /usr/local
DESTDIR ?=
RELEASE ?= build-release

$(RELEASE)/build.ninja:
	@$(MAKE) --no-print-directory tools
	cmake --preset release -B $(RELEASE)

release: $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# A staged install first names every file; the folders on their way that do
# not exist yet are the ones this install makes (installed-dirs.txt, deepest
# first; a second install adds its own to them). CMake's install_manifest.txt leaves DESTDIR out; installed.txt keeps
# the full paths, so that uninstall finds the files wherever they went.
install: release
	@rm -rf $(RELEASE)/stage
	@DESTDIR="$(CURDIR)/$(RELEASE)/stage" cmake --install $(RELEASE) --prefix "$(PREFIX)" >/dev/null
	@while IFS= read -r f || [ -n "$$f" ]; do \
		d=$$(dirname "$(DESTDIR)$$f"); \
		while [ ! -e "$$d" ]; do printf '%s\n' "$$d"; d=$$(dirname "$$d"); done; \
	done < $(RELEASE)/install_manifest.txt > $(RELEASE)/new-dirs.txt
	@cat $(RELEASE)/new-dirs.txt $$(ls $(RELEASE)/installed-dirs.txt 2>/dev/null) | sort -ru \
		> $(RELEASE)/dirs.txt && mv $(RELEASE)/dirs.txt $(RELEASE)/installed-dirs.txt
	@rm -f $(RELEASE)/new-dirs.txt
	@rm -rf $(RELEASE)/stage
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)" --strip
	@while IFS= read -r f || [ -n "$$f" ]; do printf '%s%s\n' "$(DESTDIR)" "$$f"; done \
		< $(RELEASE)/install_manifest.txt > $(RELEASE)/installed.txt

uninstall:
	@test -f $(RELEASE)/installed.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	@while IFS= read -r f; do echo "rm -f $$f"; rm -f "$$f"; done < $(RELEASE)/installed.txt
	@if [ -f $(RELEASE)/installed-dirs.txt ]; then \
		while IFS= read -r d; do rmdir "$$d" 2>/dev/null && echo "rmdir $$d" || true; done \
			< $(RELEASE)/installed-dirs.txt; fi
	rm -f $(RELEASE)/installed.txt $(RELEASE)/installed-dirs.txt

# Two builds of one source give the same package, byte for byte: its files
# and its members carry the time of the changelog's last entry
# (SOURCE_DATE_EPOCH, which CPack honours; one already set wins).
# The package's Depends: line comes from dpkg-shlibdeps (package dpkg-dev),
# which CPack's Debian generator runs on the files that file(1) says are
# programs: both are installed here when they are missing and apt-get can be
# used (reinstalled where the package is there but the command is gone; the
# package lists fetched only when the first try fails).
APT_INSTALL = DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall
deb:
	@missing=""; \
	command -v dpkg-shlibdeps >/dev/null || missing="dpkg-dev"; \
	command -v file >/dev/null || missing="$${missing:+$$missing }file"; \
	if [ -n "$$missing" ]; then \
		if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
			echo "installing $$missing for the Debian package"; \
			$(APT_INSTALL) $$missing || { apt-get update -qq && $(APT_INSTALL) $$missing; } || exit 1; \
		else echo "missing for the Debian package: $$missing (apt-get install $$missing)"; exit 1; fi; \
	fi
	@$(MAKE) --no-print-directory release
	cd $(RELEASE) && SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(dpkg-parsechangelog -l "$(CURDIR)/packaging/changelog" -S Timestamp)} \
		cpack -G DEB
