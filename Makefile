# The front door. `make run ARGS="500"` builds and runs the program under Wine
# with the stand-in applet; `make test` builds everything and runs every test;
# `make demo ARGS="500"` shows it with a real applet on a virtual display.
# All three install what is missing first (Debian packages, the Wine prefix);
# run and demo stop the wineserver they started when they end (docs/targets.md).
#
# ARGS is the program's argument text, exactly as given: it reaches the
# scripts through the environment, never through a shell command line, so
# "&", ";", "|", "$" and quotes in it are the program's, not the shell's.

ARGS ?= 500
run demo: export DESKPULSE_ARGS := $(value ARGS)
# make would export ARGS itself to every recipe, expanding it on the way, so
# that a "$(shell ...)" in it ran: the program's text goes as DESKPULSE_ARGS
# alone, taken unexpanded.
unexport ARGS
CMAKE ?= cmake
CTEST ?= ctest
FUZZ_SECONDS ?= 60

.PHONY: all deps platform-applet native mingw sanitize build run demo lint test test-debian13 soak fuzz bench dist verify-release check-release attest clean

all: build

deps:
	@sh build-support/install-deps.sh

# The platform's own Display applet (Wine 10's desk.cpl), kept in a cache
# that every clone on this machine shares; fetched once, on a fresh machine.
platform-applet: deps
	@sh tests/support/fetch-desk-cpl.sh >/dev/null

native: deps
	$(CMAKE) --workflow --preset native

mingw: deps
	$(CMAKE) --workflow --preset mingw

sanitize: deps
	$(CMAKE) --workflow --preset sanitize

build: native mingw

run: mingw
	@sh tools/run.sh "$$DESKPULSE_ARGS"

demo: mingw platform-applet
	@sh tools/demo.sh "$$DESKPULSE_ARGS"

# shellcheck, pyflakes and clang-format over the tracked files (tools/lint.sh).
lint: deps
	@sh tools/lint.sh

# The lint and the three trees' tests run side by side, each tree's tests
# in parallel too, every run to the end even when another fails; each run's
# log is printed whole when all have ended, and the exit code says whether
# all of them passed (tools/test.sh). The Windows tree's tests bring up Wine
# themselves (a CTest fixture), so `ctest --preset mingw` also works alone.
test: native mingw sanitize platform-applet
	@CTEST="$(CTEST)" sh tools/test.sh

# The second platform: `make test` in a Debian 13 root with Wine 10, kept in
# the shared cache (tools/debian13.sh), then the check that its runs
# leave nothing mounted, whichever way they end.
test-debian13: deps
	@status=0; \
	sh tools/debian13.sh make test || status=1; \
	. build-support/python-env.sh && PYTHONPATH=tests/support "$$PYTHON" tests/platform/debian13_test.py || status=1; \
	exit $$status

# Not part of `make test`: the chosen tests, SOAK_RUNS times, beside
# SOAK_LOAD CPU-bound stress-ng workers (default: one per processor),
# SOAK_JOBS at a time (default: the test presets' figure).
# SOAK_TESTS is a ctest -R expression (default: the real-applet runs);
# SOAK_LABEL a ctest -L label in its place, e.g. SOAK_LABEL=slow; SOAK_ALL=1
# the whole Windows tree, as make test runs it.
SOAK_RUNS ?= 10
soak_selection = $(if $(SOAK_ALL),--all,$(if $(SOAK_LABEL),--label "$(SOAK_LABEL)",$(if $(SOAK_TESTS),--tests '$(SOAK_TESTS)')))
soak: mingw platform-applet
	@sh tools/soak.sh --runs "$(SOAK_RUNS)" $(if $(SOAK_LOAD),--load "$(SOAK_LOAD)") \
		$(if $(SOAK_JOBS),--jobs "$(SOAK_JOBS)") $(soak_selection)

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) sh tools/fuzz.sh

bench: deps
	@sh tools/bench.sh

# The release in dist/: the zip, the MSI, the bill of materials, SHA256SUMS
# (and SHA256SUMS.asc given a GnuPG key) and the manifests. These settings,
# given on the command line or in the environment, reach dist.sh through the
# environment (docs/release.md says what each does):
#   the release:  RELEASE_URL RELEASE_HOMEPAGE SOURCE_DATE_EPOCH
#                 DESKPULSE_TREE DESKPULSE_DIST_DIR
#   a key file:   SIGN_PKCS12 SIGN_PASSWORD_FILE
#   a token:      SIGN_PKCS11_MODULE SIGN_PKCS11_KEY SIGN_PKCS11_CERT
#                 SIGN_PIN_FILE, and the module's own (SoftHSM2's SOFTHSM2_CONF)
#   both:         SIGN_CHAIN SIGN_TIMESTAMP_URL SIGN_TIMESTAMP_TIMEOUT
#                 SIGN_EXPIRY_WARN_DAYS
#   GnuPG:        GPG_KEY_ID GPG_HOME GPG_KEY_FILE GPG_PASSPHRASE_FILE
#   the tools:    WIXL OSSLSIGNCODE OSSLSIGNCODE_OF_RECORD PYTHON
dist: mingw
	@sh build-support/dist.sh

# A published release checked against its source and the pinned keys:
# RELEASE=DIR is rebuilt from the commit its build record names and compared
# file by file (build-support/release/verify_release.py, docs/release.md).
# CA=ROOT.pem checks the Authenticode signatures against that root,
# KEYS=DIR takes the pinned keys from DIR (default keys/), ALLOW_UNSIGNED=1
# accepts a release without SHA256SUMS.asc, ATTESTATIONS=N wants N
# rebuilders' attestations, KEEP=DIR keeps the rebuilt release. `make attest`
# checks the same way, then signs the release's SHA256SUMS with the builder's
# GPG_KEY_ID (GPG_HOME or GPG_KEY_FILE, GPG_PASSPHRASE_FILE). The values reach
# the script through the environment, never a shell line; the script's own
# exit status is the number in make's "Error N" and on its last line.
verify-release attest: export VERIFY_RELEASE := $(value RELEASE)
verify-release attest: export VERIFY_CA := $(value CA)
verify-release attest: export VERIFY_KEYS := $(value KEYS)
verify-release attest: export VERIFY_KEEP := $(value KEEP)
verify-release attest: export VERIFY_ATTESTATIONS := $(value ATTESTATIONS)
verify-release attest: export VERIFY_ALLOW_UNSIGNED := $(value ALLOW_UNSIGNED)
verify-release attest: export GPG_KEY_ID := $(value GPG_KEY_ID)
verify-release attest: export GPG_HOME := $(value GPG_HOME)
verify-release attest: export GPG_KEY_FILE := $(value GPG_KEY_FILE)
verify-release attest: export GPG_PASSPHRASE_FILE := $(value GPG_PASSPHRASE_FILE)
verify_release_run = test -n "$$VERIFY_RELEASE" || { \
	echo "usage: make $@ RELEASE=DIR [CA=ROOT.pem] [KEYS=DIR] [ALLOW_UNSIGNED=1] [ATTESTATIONS=N] [KEEP=DIR]" >&2; \
	exit 2; }; \
	. build-support/python-env.sh && exec "$$PYTHON" build-support/release/verify_release.py "$$VERIFY_RELEASE" \
	$${VERIFY_CA:+--ca "$$VERIFY_CA"} $${VERIFY_KEYS:+--keys "$$VERIFY_KEYS"} $${VERIFY_KEEP:+--keep "$$VERIFY_KEEP"} \
	$${VERIFY_ATTESTATIONS:+--attestations "$$VERIFY_ATTESTATIONS"} $$(test "$$VERIFY_ALLOW_UNSIGNED" != 1 || echo --allow-unsigned)
verify-release: deps
	@$(verify_release_run)

attest: deps
	@$(verify_release_run) --attest

# A finished release checked before it is published: every Authenticode
# signature by the pinned certificate (keys/codesign/), CA=ROOT.pem the
# root its chain must reach, TSA_CA=ROOT.pem the root its timestamp must
# verify against (a timestamp is then required), ALLOW_UNSIGNED=1 to pass
# an unsigned release; then the manifests' publishing check
# (build-support/release/check_release.py). The values reach the script
# through the environment, never pasted into a shell line; and make itself
# never expands them, as it would a command-line variable that it exports
# ("$(shell ...)" in a folder's name would run).
unexport RELEASE CA TSA_CA ALLOW_UNSIGNED KEYS KEEP ATTESTATIONS
check-release: export CHECK_RELEASE := $(value RELEASE)
check-release: export CHECK_CA := $(value CA)
check-release: export CHECK_TSA_CA := $(value TSA_CA)
check-release: export CHECK_ALLOW_UNSIGNED := $(value ALLOW_UNSIGNED)
check-release: deps
	@test -n "$$CHECK_RELEASE" || { echo "usage: make check-release RELEASE=DIR [CA=ROOT.pem] [TSA_CA=ROOT.pem] [ALLOW_UNSIGNED=1]" >&2; exit 2; }
	@. build-support/python-env.sh && "$$PYTHON" build-support/release/check_release.py \
		$${CHECK_CA:+--ca="$$CHECK_CA"} $${CHECK_TSA_CA:+--tsa-ca="$$CHECK_TSA_CA"} \
		$$(test "$$CHECK_ALLOW_UNSIGNED" != 1 || echo --allow-unsigned) -- "$$CHECK_RELEASE"

clean:
	sh tests/support/wine.sh down
	rm -rf build dist
