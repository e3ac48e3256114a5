# The README's commands, as thin wrappers around CMake and ctest.
SOCKET ?= unix:///tmp/tidewire.sock
LOG_LEVEL ?= 2
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
# Debian's interpreter, which has the Debian packages (pytest, ansible-core).
PYTHON = /usr/bin/python3
PYTEST = PYTHONDONTWRITEBYTECODE=1 $(PYTHON) -m pytest -q -p no:cacheprovider

.PHONY: deps run test test-portable test-asan test-tsan bench bench-fleet bench-fleet-scale ansible-targets fuzz soak deb deb-check format format-check clean

deps:
	@scripts/install-deps

build/dev/build.ninja: | deps
	cmake -S . -B build/dev $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_BENCH=OFF

build/portable/build.ninja: | deps
	cmake -S . -B build/portable $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_BENCH=OFF -DTIDEWIRE_PORTABLE=ON

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTIDEWIRE_TESTS=OFF

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_BENCH=OFF \
	  -DTIDEWIRE_SANITIZE=address,undefined

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWIRE_BENCH=OFF \
	  -DTIDEWIRE_SANITIZE=thread

build/fuzz/build.ninja: | deps
	CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_BENCH=OFF -DTIDEWIRE_FUZZ=ON

# Builds in release mode and serves on $(SOCKET), logging to the terminal.
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tidewire tidewire-run
	build/release/src/bin/server/tidewire $(SOCKET) -l $(LOG_LEVEL)

# Installs what is missing, builds and runs the whole test suite: ctest, then
# the Python client's and the Ansible collection's tests against the built server.
test: deps build/dev/build.ninja
	cmake --build build/dev -j $(JOBS)
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)
	TIDEWIRE_BUILD=build/dev $(PYTEST) tests/python tests/ansible

# The same suite on the portable POSIX child platform layer (SIGCHLD and waitpid,
# fork and exec, no pidfd or pipe resizing).
test-portable: deps build/portable/build.ninja
	cmake --build build/portable -j $(JOBS)
	ctest --test-dir build/portable --output-on-failure -j $(JOBS)
	TIDEWIRE_BUILD=build/portable $(PYTEST) tests/python tests/ansible

test-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

bench: deps build/release/build.ninja
	cmake -S . -B build/release -DTIDEWIRE_BENCH=ON
	cmake --build build/release -j $(JOBS)
	build/release/bench/protocol_bench
	build/release/bench/tidewire_bench

# The Python client's MB/s through cat, and a 20-task playbook over tidewire
# and over SSH (sshd started on loopback ports with throwaway keys).
bench-fleet: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tidewire
	$(PYTHON) bench/python_client_bench.py build/release/src/bin/server/tidewire
	$(PYTHON) bench/ansible_bench.py build/release/src/bin/server/tidewire

# ansible-core's own integration targets (../shared/ansible-core-targets) over
# local, tidewire (unix:// and tls://, the server started as the packaged unit
# starts it) and ssh (sshd on loopback): a table target x transport, logs kept.
# As root on a disposable machine (the targets create users); slow, and never
# part of `make test`. TARGETS= and TRANSPORTS= narrow it.
TRANSPORTS ?= local,unix,tls,ssh
ansible-targets: deps build/dev/build.ninja
	cmake --build build/dev -j $(JOBS) --target tidewire
	$(PYTHON) tests/ansible/core_targets.py --server build/dev/src/bin/server/tidewire --transports $(TRANSPORTS) $(TARGETS)

# One playbook of typical tasks on FLEET_HOSTS daemons (default 100) on loopback
# addresses with FLEET_FORKS forks (default 50): over tidewire tls, SSH with
# ControlPersist and pipelining, the local connection and Mitogen; then
# `uptime` on every host through pdsh and clush. Takes long at full size.
bench-fleet-scale: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tidewire tidewire-run
	$(PYTHON) bench/fleet_scale_bench.py

# Bounded fuzz smoke runs under ASan (about 30 s each).
# Only the fuzz targets: the rest of the tree is built with GCC elsewhere.
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target decode_fuzz decode_fuzz_replay frame_fuzz frame_fuzz_replay
	ctest --test-dir build/fuzz --output-on-failure

# Long reliability runs: the reliability tests at full size (1,000 concurrent,
# 100,000 sequential and 1,000 cut-off clients, 100 Stdin frames of 8 MiB held
# for 15 s, 1,000 announced bodies), 50 runs of each end rule per transport, a
# flood of 3,000 stalled TLS handshakes and ten million executions of each fuzz target under ASan.
SOAK_FUZZ_RUNS ?= 10000000
soak: deps build/dev/build.ninja build/fuzz/build.ninja
	cmake --build build/dev -j $(JOBS) --target e2e_tests
	@# The figures are printed also when a bound failed, then the status counts.
	TIDEWIRE_SOAK=1 build/dev/tests/e2e/e2e_tests --gtest_filter='Reliability*:*CutPoint*:EndRules*:TlsFlood*' \
	  --gtest_output=xml:build/dev/soak-report.xml; status=$$?; \
	echo "Server resident set (KiB): after_warm_up and at_end of the sequential run; idle, large_frames_held,"; \
	echo "per_8mib_frame and after_large_frames around the held Stdin frames; per_announced_body; around a TLS flood:"; \
	grep -o 'name="rss_kib_[a-z0-9_]*" value="[0-9]*"' build/dev/soak-report.xml; \
	exit $$status
	cmake --build build/fuzz -j $(JOBS) --target decode_fuzz frame_fuzz
	for target in decode frame; do \
	  build/fuzz/fuzz/$${target}_fuzz -runs=$(SOAK_FUZZ_RUNS) -timeout=10 \
	    -artifact_prefix=build/fuzz/fuzz/$${target}_fuzz- \
	    build/fuzz/fuzz/$${target}_fuzz_corpus fuzz/corpus/$$target || exit 1; \
	done

# Debian packages, built offline from a clean copy of the tracked files
# (uncommitted edits included). dpkg-buildpackage writes next to the source
# folder, so the .deb files land in build/deb/. The system's PATH, as a
# Debian build daemon has it, keeps pybuild on Debian's python3 when another
# python3 comes first on the caller's.
deb: deps
	rm -rf build/deb
	mkdir -p build/deb/src
	snapshot=$$(git stash create) && git archive $${snapshot:-HEAD} | tar -x -C build/deb/src
	cd build/deb/src && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -b -us -uc -J$(JOBS)
	rm -rf build/deb/src
	@ls build/deb/*.deb

# The packages' contents, the packaged service's command line, the Python
# client and the Ansible collection installed for real (as root) and purged,
# and lintian.
deb-check: deb
	tests/package/check-debs build/deb

# The C++ sources in the tree's one format (.clang-format).
CLANG_FORMAT = clang-format-14
FORMATTED = $(shell git ls-files '*.cpp' '*.hpp')

format: deps
	$(CLANG_FORMAT) -i $(FORMATTED)

format-check: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMATTED) && echo "format-check: $(words $(FORMATTED)) files in the tree's format"

clean:
	rm -rf build
