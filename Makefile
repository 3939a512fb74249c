# The two commands of the quick start:
#   make run    builds tarvex and runs a real search over examples/
#   make check  builds everything and runs every test through CTest
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run check build tools clean release install uninstall deb

tools:
	@command -v cmake >/dev/null || { echo "cmake is missing: apt-get install cmake"; exit 1; }
	@command -v ninja >/dev/null || { echo "ninja is missing: apt-get install ninja-build"; exit 1; }
	@command -v c++ >/dev/null || { echo "a C++ compiler is missing: apt-get install g++"; exit 1; }
	@test -f /usr/include/gtest/gtest.h || { echo "GoogleTest is missing: apt-get install libgtest-dev"; exit 1; }

$(BUILD)/build.ninja:
	@$(MAKE) --no-print-directory tools
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd examples && ../$(BUILD)/tarvex -f -r wrranty

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# The installed program is a release build: -O2 and no -march, so that it
# runs on any x86-64 (the SIMD paths choose their instruction set at run
# time). It has a build directory of its own, without tests or benchmarks.
#   make install [PREFIX=/usr/local] [DESTDIR=...]
#   make uninstall   removes exactly the files that the last install put
#   make deb         the Debian package, in $(RELEASE)/
PREFIX ?= /usr/local
DESTDIR ?=
RELEASE ?= build-release
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF \
	-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"

$(RELEASE)/build.ninja:
	@command -v cmake >/dev/null || { echo "cmake is missing: apt-get install cmake"; exit 1; }
	@command -v ninja >/dev/null || { echo "ninja is missing: apt-get install ninja-build"; exit 1; }
	cmake -S . -B $(RELEASE) -G Ninja $(RELEASE_FLAGS)

release: $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# CMake's install_manifest.txt leaves DESTDIR out; installed.txt keeps the
# full paths, so that uninstall finds the files wherever they went.
install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)"
	@while IFS= read -r f || [ -n "$$f" ]; do printf '%s%s\n' "$(DESTDIR)" "$$f"; done \
		< $(RELEASE)/install_manifest.txt > $(RELEASE)/installed.txt

uninstall:
	@test -f $(RELEASE)/installed.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	@while IFS= read -r f; do echo "rm -f $$f"; rm -f "$$f"; done < $(RELEASE)/installed.txt
	rm -f $(RELEASE)/installed.txt

deb: release
	cd $(RELEASE) && cpack -G DEB
