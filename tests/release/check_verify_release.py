#!/usr/bin/python3
"""The rebuild check (build-support/release/verify_release.py) on good
releases and on a table of attacks and faults.

    check_verify_release.py --source SOURCE_DIR --keys KEYS_DIR --scratch DIR

Makes a repository of its own from SOURCE_DIR's tracked files as they stand
(a clone, with the working tree's changes committed), with throwaway
OpenPGP keys pinned in its keys/ folder: the publisher's (the test's GnuPG
key from make_test_keys.sh, KEYS_DIR) and two builders'. It builds its
Windows tree and makes three releases: unsigned with no download address,
signed (the test's code-signing certificate and the pinned GnuPG key) with
one, and unsigned with an epoch of its own. Two builders, each in a clone
of its own, attest the signed release with `make attest`. Then:
  - the users' README's lines for checking a download run as written, on
    the release as downloaded, and its fingerprint is the one gpg prints;
  - each case of CASES runs the check on a fresh copy of one release with
    one thing done to it, and wants its exit status and the words its
    output must hold (and never a traceback, never a planted secret).

The cases, by kind: the good releases (the signed one with CA= its root
and with two attestations wanted); the attacks on the OpenPGP signature
(SHA256SUMS.asc removed, a key not pinned, a look-alike key with the
publisher's user id, a revoked and an expired pinned key, a signature of
other checksums); the Authenticode signatures against another root, the
MSI re-signed by another certificate, a published exe signature that does
not attach to the rebuild; unsafe input (SHA256SUMS a symlink to
/proc/self/environ with a planted variable that must not appear, a
symlink to a zip outside the folder, an MSI unreadable even as root, the
capabilities that read past permissions dropped, an empty folder, a zip
entry of 1 GiB under an address-space cap), a gpgv that cannot run, shell
code in RELEASE through make (nothing it would plant appears); a manifest
with another InstallerUrl, a record whose version is not the commit's;
attestations that must not count (forged, by an unpinned builder key, one
key twice, three wanted of two); and changed bytes, records and files
(KEEP= among them, with the MSI's msiinfo diff).

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import argparse
import collections
import io
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import zipfile

import checks
import release_maker

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build-support",
                                "release"))
from digests import sha256, sha256_stream  # noqa: E402

# The check's exit statuses, as docs/release.md gives them.
SAME, DIFFERS, USAGE, BAD_RECORD, FILE_SET, NO_COMMIT, TAMPERED = 0, 1, 2, 3, 4, 5, 6
NO_SIGNATURE, UNTRUSTED_KEY, BAD_SIGNATURE, ATTESTATIONS, CODE_SIGNING, UNSAFE_INPUT, TOOL_FAILED = range(8, 15)
SOURCE = 15
# make's own status when a recipe fails, whatever the recipe's was.
MAKE_FAILED = 2
RUN_WITHIN_S = 900  # for one check, a rebuild of a fresh tree included
COMPILER = "i686-w64-mingw32-g++-posix"
# The Debian package of the import libraries the exe is linked with.
IMPORT_LIBRARIES = "mingw-w64-i686-dev"
FORGED_VERSION = "99.0-forged"
EXE = "deskpulse.exe"
# The signed release is made with a download address, the unsigned one
# without: the rebuild must give each the same (the MSI links to it, when given).
SIGNED_RELEASE_HOST = "https://downloads.example.com/deskpulse/"
# and a homepage of its own, which the rebuild must take from the record.
SIGNED_RELEASE_HOMEPAGE = "https://deskpulse.example.com/"
# An epoch of the release's own, not the commit's time.
OWN_EPOCH = 1700000000
# An entry that inflates to 1 GiB, and the address space the check gets for it.
HUGE_ENTRY_BYTES = 2**30
CHECK_ADDRESS_SPACE_BYTES = 768 * 2**20
PLANTED_SECRET = "planted-secret-4c1d9a7e"
NOT_SIGNED_KEY_TIME = 946684800  # 2000-01-01, when every throwaway key is made
UID = "deskpulse test signer <release-test@example.invalid>"

Case = collections.namedtuple("Case", "name release change status options env",
                              defaults=((), None))


def release_file(folder, suffix):
    return [name for name in os.listdir(folder) if name.endswith(suffix)][0]


def gpg(home, *args, stdin=None, passphrase=""):
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase",
                           passphrase] + list(args), check=True, capture_output=True, input=stdin).stdout


def fingerprint(home, who):
    for line in gpg(home, "--with-colons", "--fingerprint", who).decode().split("\n"):
        if line.startswith("fpr:"):
            return line.split(":")[9]
    raise ValueError("no key " + who)


def make_key(scratch, name, uid, expire="never"):
    """A throwaway Ed25519 signing key in a GnuPG home of its own, made in
    2000; the home."""
    home = os.path.join(scratch, "gpg-" + name)
    os.makedirs(home, mode=0o700)
    gpg(home, "--faked-system-time", "%d!" % NOT_SIGNED_KEY_TIME, "--quick-gen-key", uid, "ed25519", "sign", expire)
    return home


PASSPHRASES = {}  # a GnuPG home to its key's passphrase, where it has one


def sign_with(home, sums, out, when=None):
    """A detached armoured signature of sums by the one key in home."""
    if os.path.exists(out):
        os.remove(out)
    gpg(home, *(["--faked-system-time", "%d!" % when] if when else []), "--armor", "--detach-sign", "--output", out,
        sums, passphrase=PASSPHRASES.get(home, ""))


def rewrite_sums(folder, digests):
    """SHA256SUMS with the lines of the names in digests made to agree with
    them, as a forger would."""
    path = os.path.join(folder, "SHA256SUMS")
    with open(path) as text:
        lines = text.read().splitlines()
    for index, line in enumerate(lines):
        name = line.split("  ", 1)[1]
        if name in digests:
            lines[index] = digests[name] + "  " + name
    with open(path, "w") as text:
        text.write("\n".join(lines) + "\n")


def walk(components):
    """Each component of a list and, after it, the ones it holds."""
    for component in components:
        yield component
        yield from walk(component.get("components", []))


def rewrite_record(folder, edit):
    """The record read, edit(bom) done to it, written back and SHA256SUMS
    made to agree: only the rebuild can tell. The record's name."""
    name = release_file(folder, ".cdx.json")
    path = os.path.join(folder, name)
    with open(path) as text:
        bom = json.load(text, object_pairs_hook=collections.OrderedDict)
    edit(bom)
    with open(path, "w") as text:
        text.write(json.dumps(bom, indent=2) + "\n")
    rewrite_sums(folder, {name: sha256(path)})
    return name


def agree_with(folder, *names):
    """The record's and SHA256SUMS' hashes of the named release files made
    to agree with the files."""
    digests = {name: sha256(os.path.join(folder, name)) for name in names}

    def edit(bom):
        for component in bom["components"]:
            if component.get("bom-ref", "").startswith("file:") and component["name"] in digests:
                component["hashes"] = [{"alg": "SHA-256", "content": digests[component["name"]]}]
    rewrite_sums(folder, digests)
    rewrite_record(folder, edit)


def flip_byte(path, offset):
    with open(path, "r+b") as data:
        data.seek(offset)
        byte = data.read(1)[0]
        data.seek(offset)
        data.write(bytes([byte ^ 0x01]))


def replace_exe_in_zip(folder, change):
    """deskpulse.exe inside the zip replaced by change(bytes), the zip
    written anew with the same entries otherwise."""
    path = os.path.join(folder, release_file(folder, ".zip"))
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info.filename)) for info in archive.infolist()]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for info, data in entries:
            archive.writestr(info, change(data) if info.filename == EXE else data)
    with open(path, "wb") as data:
        data.write(out.getvalue())


def code_byte_changed(data):
    data = bytearray(data)
    data[0x400] ^= 0x01  # a byte of the code, past the headers
    return bytes(data)


def change_exe_in_zip(folder, ctx):
    replace_exe_in_zip(folder, code_byte_changed)
    return [EXE, release_file(folder, ".zip")]


def change_zip(folder, ctx):
    name = release_file(folder, ".zip")
    flip_byte(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def change_msi(folder, ctx):
    name = release_file(folder, ".msi")
    flip_byte(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def forge_package(folder, named, wanted):
    """The record gives another version of the package component that
    named(component) picks; the names the check must print."""
    def edit(bom):
        for component in bom["components"]:
            if named(component):
                component["version"] = FORGED_VERSION
                component["purl"] = component["purl"].split("@")[0] + "@" + FORGED_VERSION + "?" + \
                    component["purl"].split("?", 1)[1]
    return [rewrite_record(folder, edit), wanted, FORGED_VERSION]


def forge_compiler(folder, ctx):
    """The record gives another version of the C++ compiler's package."""
    return forge_package(folder, lambda component: any(
        item["name"] == "deskpulse:tool:command" and os.path.basename(item["value"]) == COMPILER
        for item in component.get("properties", [])), COMPILER)


def forge_import_libraries(folder, ctx):
    """The record gives another version of the import libraries' package."""
    return forge_package(folder, lambda component: component["name"] == IMPORT_LIBRARIES, IMPORT_LIBRARIES)


def forge_exe_only(folder):
    """One byte of the exe changed in the zip, and the record and SHA256SUMS
    made to agree with the new zip and exe."""
    replace_exe_in_zip(folder, code_byte_changed)
    zip_name = release_file(folder, ".zip")
    with zipfile.ZipFile(os.path.join(folder, zip_name)) as archive:
        digests = {EXE: sha256_stream(archive.open(EXE)),
                   zip_name: sha256(os.path.join(folder, zip_name))}
    rewrite_sums(folder, digests)

    def edit(bom):
        for component in walk(bom["components"]):
            if component["name"] in digests:
                component["hashes"] = [{"alg": "SHA-256", "content": digests[component["name"]]}]
    rewrite_record(folder, edit)
    return zip_name


def forge_exe(folder, ctx):
    """forge_exe_only, checked with --keep: both paths of the differing
    zip, the rebuilt one in the kept folder, and what explains it."""
    zip_name = forge_exe_only(folder)
    kept = folder + "-kept"
    return ["differs   %s (in the zip)" % EXE, "differs   " + zip_name,
            "published: " + os.path.join(folder, zip_name), "rebuilt:   " + os.path.join(kept, zip_name),
            "diffoscope"]


def forge_signed_exe(folder, ctx):
    """forge_exe on a signed release, without the SHA256SUMS.asc that would
    give the forgery away: the exe's signature no longer fits its bytes."""
    os.remove(os.path.join(folder, "SHA256SUMS.asc"))
    forge_exe_only(folder)
    return ["%s (in the zip): its digest does not match the file's bytes" % EXE]


def resigned_msi(folder, ctx):
    """The genuine MSI's signature removed and the bytes signed anew by
    another code-signing certificate, the record, SHA256SUMS and its
    signature made to agree by the publisher's own key: only the pinned
    certificate tells the signer apart."""
    name = release_file(folder, ".msi")
    path, unsigned = os.path.join(folder, name), os.path.join(folder + "-unsigned.msi")
    subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", unsigned], check=True,
                   capture_output=True)
    os.remove(path)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(ctx["keys"], "other-signer.p12"), "-readpass",
                    os.path.join(ctx["keys"], "password.txt"), "-h", "sha256", "-time", str(ctx["epoch"]),
                    "-in", unsigned, "-out", path], check=True, capture_output=True)
    agree_with(folder, name)
    sign_with(ctx["publisher-home"], os.path.join(folder, "SHA256SUMS"), os.path.join(folder, "SHA256SUMS.asc"))
    return [name, "not pinned"]


def other_msi(folder, ctx):
    """The MSI of the release made with its own epoch in the place of this
    one's, the record and SHA256SUMS made to agree: the rebuild's MSI is
    another, and msiinfo shows the summary's dates."""
    name = release_file(folder, ".msi")
    shutil.copy(os.path.join(ctx["scratch"], "epoch", name), os.path.join(folder, name))
    agree_with(folder, name)
    return ["differs   " + name, "msiinfo suminfo differs", "diffoscope"]


def remove_msi(folder, ctx):
    name = release_file(folder, ".msi")
    os.remove(os.path.join(folder, name))
    return [name]


def add_file(folder, ctx):
    with open(os.path.join(folder, "notes.txt"), "w") as text:
        text.write("not part of the release\n")
    return ["notes.txt"]


def truncate_record(folder, ctx):
    name = release_file(folder, ".cdx.json")
    with open(os.path.join(folder, name), "r+b") as data:
        data.truncate(os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def record_without_epoch(folder, ctx):
    name = release_file(folder, ".cdx.json")
    path = os.path.join(folder, name)
    with open(path) as text:
        bom = json.load(text)
    bom["metadata"]["properties"] = [p for p in bom["metadata"]["properties"]
                                     if p["name"] != "deskpulse:build:source-date-epoch"]
    with open(path, "w") as text:
        json.dump(bom, text, indent=2)
    return [name, "source-date-epoch"]


def remove_record(folder, ctx):
    os.remove(os.path.join(folder, release_file(folder, ".cdx.json")))
    return ["build record"]


def unchanged(folder, ctx):
    return []


def unsigned_as_made(folder, ctx):
    return ["UNSIGNED", "--allow-unsigned"]


def signed_as_made(folder, ctx):
    return ["a good signature by the pinned publisher key " + ctx["publisher"],
            "v%s is a tag of commit %s" % (ctx["version"], ctx["commit"])]


def verified_against_root(folder, ctx):
    return signed_as_made(folder, ctx) + ["chain verified against " + ctx["ca"]]


def attested(folder, ctx):
    return signed_as_made(folder, ctx) + ["a good attestation by the pinned builder key " + ctx["builder-a"],
                                          "a good attestation by the pinned builder key " + ctx["builder-b"],
                                          "2 good attestations, 2 wanted"]


def no_signature_asked(folder, ctx):
    return ["SHA256SUMS.asc is missing", "--allow-unsigned"]


def remove_asc(folder, ctx):
    os.remove(os.path.join(folder, "SHA256SUMS.asc"))
    return no_signature_asked(folder, ctx)


def resign(key):
    """SHA256SUMS.asc made anew by another key of the test's."""
    def change(folder, ctx):
        sign_with(ctx[key + "-home"], os.path.join(folder, "SHA256SUMS"), os.path.join(folder, "SHA256SUMS.asc"),
                  ctx.get(key + "-time"))
        return [ctx[key][-16:], {"unpinned": "not pinned", "look-alike": "not pinned", "revoked": "revoked",
                                 "expired": "expired"}[key], "SHA256SUMS.asc"]
    change.__name__ = "resign_" + key
    return change


def other_signature(folder, ctx):
    """The signed release's SHA256SUMS.asc beside the unsigned release's
    SHA256SUMS, which it does not sign."""
    shutil.copy(os.path.join(ctx["scratch"], "signed", "SHA256SUMS.asc"), folder)
    return ["SHA256SUMS.asc", "BAD signature", ctx["publisher"][-16:]]


def detached_signature(folder, ctx):
    """The exe in the zip signed anew over one changed code byte, by the
    test's certificate, and the record, SHA256SUMS and SHA256SUMS.asc made
    to agree by the publisher's own key: every signature fits its file, but
    the published exe signature cannot attach to the rebuild."""
    work = folder + "-work"
    os.makedirs(work)
    unsigned, changed, signed = (os.path.join(work, name) for name in ("unsigned.exe", "changed.exe", "signed.exe"))

    def change(data):
        with open(os.path.join(work, "published.exe"), "wb") as out:
            out.write(data)
        subprocess.run(["osslsigncode", "remove-signature", "-in", os.path.join(work, "published.exe"), "-out",
                        unsigned], check=True, capture_output=True)
        with open(unsigned, "rb") as source, open(changed, "wb") as out:
            out.write(code_byte_changed(source.read()))
        subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(ctx["keys"], "signer.p12"), "-readpass",
                        os.path.join(ctx["keys"], "password.txt"), "-h", "sha256", "-time", str(ctx["epoch"]),
                        "-in", changed, "-out", signed], check=True, capture_output=True)
        with open(signed, "rb") as source:
            return source.read()
    replace_exe_in_zip(folder, change)
    zip_name = release_file(folder, ".zip")
    with zipfile.ZipFile(os.path.join(folder, zip_name)) as archive:
        exe_digest = sha256_stream(archive.open(EXE))
    rewrite_sums(folder, {EXE: exe_digest})

    def edit(bom):
        # Every copy of the exe the record names, the zip's and the MSI's.
        for component in walk(bom["components"]):
            if component["name"] == EXE and component.get("bom-ref", "").startswith("payload:"):
                component["hashes"] = [{"alg": "SHA-256", "content": exe_digest}]
    rewrite_record(folder, edit)
    agree_with(folder, zip_name)
    sign_with(ctx["publisher-home"], os.path.join(folder, "SHA256SUMS"), os.path.join(folder, "SHA256SUMS.asc"))
    return ["the published exe signature does not attach to the rebuilt file"]


def symlink_environ(folder, ctx):
    os.remove(os.path.join(folder, "SHA256SUMS"))
    os.symlink("/proc/self/environ", os.path.join(folder, "SHA256SUMS"))
    return ["SHA256SUMS is a symbolic link: refused, not followed"]


def symlink_outside(folder, ctx):
    name = release_file(folder, ".zip")
    outside = folder + "-outside.zip"
    os.rename(os.path.join(folder, name), outside)
    os.symlink(outside, os.path.join(folder, name))
    return [name + " is a symbolic link: refused, not followed"]


def unreadable_file(folder, ctx):
    name = release_file(folder, ".msi")
    os.chmod(os.path.join(folder, name), 0)
    return ["cannot read", name, "Permission denied"]


def empty_folder(folder, ctx):
    shutil.rmtree(folder)
    os.makedirs(folder)
    return ["is empty"]


def huge_entry(folder, ctx):
    """A zip entry of 1 GiB of zeros (about 1 MiB packed) beside the exe,
    the record and SHA256SUMS made to agree with the zip."""
    name = release_file(folder, ".zip")
    block = bytes(2**20)
    with zipfile.ZipFile(os.path.join(folder, name), "a", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("padding.bin", "w", force_zip64=True) as entry:
            for _ in range(HUGE_ENTRY_BYTES // len(block)):
                entry.write(block)
    agree_with(folder, name)
    return ["padding.bin", "ZIP_ENTRY_MAX_BYTES", "cap"]


def gpgv_cannot_run(folder, ctx):
    return ["cannot run gpgv", ctx["not-a-program"]]


def other_installer_url(folder, ctx):
    """The winget installer manifest's InstallerUrl moved to another host."""
    for top, _, names in os.walk(os.path.join(folder, "manifests")):
        for name in names:
            if name.endswith(".installer.yaml"):
                path = os.path.join(top, name)
                with open(path) as text:
                    manifest = text.read()
                with open(path, "w") as text:
                    text.write(manifest.replace(SIGNED_RELEASE_HOST, "https://downloads.example.net/"))
                return [name, "SHA256SUMS gives"]
    raise ValueError("no installer manifest")


def other_version(folder, ctx):
    def edit(bom):
        bom["metadata"]["component"]["version"] = FORGED_VERSION
    rewrite_record(folder, edit)
    return ["the build record gives the version " + FORGED_VERSION, "project() version is " + ctx["version"]]


def lacking(folder, ctx):
    return [ctx["commit"]]


def forged_attestation(folder, ctx):
    """Builder B's attestation replaced by B's signature of other checksums."""
    other = folder + "-other-sums"
    with open(other, "w") as text:
        text.write("0" * 64 + "  deskpulse.exe\n")
    sign_with(ctx["builder-b-home"], other, os.path.join(folder, "SHA256SUMS.%s.asc" % ctx["builder-b"]))
    return [ctx["builder-b"][-16:], "BAD signature", "1 good attestation"]


def unpinned_builder(folder, ctx):
    return [ctx["builder-b"][-16:], "not pinned", "1 good attestation"]


def one_key_twice(folder, ctx):
    os.remove(os.path.join(folder, "SHA256SUMS.%s.asc" % ctx["builder-b"]))
    shutil.copy(os.path.join(folder, "SHA256SUMS.%s.asc" % ctx["builder-a"]),
                os.path.join(folder, "SHA256SUMS.%s.again.asc" % ctx["builder-a"]))
    return [ctx["builder-a"], "counted once", "1 good attestation"]


def three_wanted(folder, ctx):
    return [ctx["builder-a"], ctx["builder-b"], "2 good attestations", "3 wanted"]


def shell_in_release(folder, ctx):
    """The release in a folder whose name is shell code, through make."""
    named = os.path.join(os.path.dirname(folder), ctx["shell-name"])
    os.rename(folder, named)
    return ["Error %d" % NO_SIGNATURE, "exit status %d" % NO_SIGNATURE, ctx["shell-name"]]


ALLOW = ("--allow-unsigned",)
# The release each case starts from, what is done to it (which gives the
# words the output must hold), the exit status wanted, the check's options
# ("{folder}" is the case's copy; "{keys}" the repository's pinned keys,
# "{no-b}" the same without builder B, "{extra}" with the revoked and the
# expired publisher keys too) and its environment. "lacking" runs the
# unsigned release against a repository without its commit; "make" runs
# the check through `make verify-release` in the repository.
CASES = [
    Case("unsigned, as made, checked as unsigned", "unsigned", unsigned_as_made, SAME, ALLOW),
    Case("signed, as made", "signed", signed_as_made, SAME),
    Case("signed, its signatures against its root (CA=), the caller's GnuPG home unusable", "signed",
         verified_against_root, SAME, ("--ca", "{ca}"), {"GNUPGHOME": "{folder}-no-such-home"}),
    Case("signed, with two builders' attestations, two wanted", "attested", attested, SAME,
         ("--attestations", "2")),
    Case("made with an epoch of its own", "epoch", unsigned_as_made, SAME, ALLOW),

    Case("unsigned, not asked to allow it", "unsigned", no_signature_asked, NO_SIGNATURE),
    Case("SHA256SUMS.asc removed", "signed", remove_asc, NO_SIGNATURE),
    Case("a signature by an unpinned key", "signed", resign("unpinned"), UNTRUSTED_KEY),
    Case("a look-alike key with the publisher's user id", "signed", resign("look-alike"), UNTRUSTED_KEY),
    Case("a revoked publisher key", "signed", resign("revoked"), UNTRUSTED_KEY, ("--keys", "{extra}")),
    Case("an expired publisher key", "signed", resign("expired"), UNTRUSTED_KEY, ("--keys", "{extra}")),
    Case("a SHA256SUMS.asc that signs other checksums", "unsigned", other_signature, BAD_SIGNATURE),
    Case("the genuine bytes, their Authenticode signatures against another root (CA=)", "signed",
         lambda folder, ctx: ["its chain does not lead to " + ctx["other-ca"]], CODE_SIGNING,
         ("--ca", "{other-ca}")),
    Case("the genuine MSI re-signed by another code-signing certificate", "signed", resigned_msi, CODE_SIGNING),
    Case("the same, checked against its root (CA=)", "signed", resigned_msi, CODE_SIGNING, ("--ca", "{ca}")),
    Case("a published exe signature that does not attach to the rebuild", "signed", detached_signature, DIFFERS),

    Case("SHA256SUMS a symbolic link to /proc/self/environ", "unsigned", symlink_environ, UNSAFE_INPUT, ALLOW,
         {"DESKPULSE_PLANTED": PLANTED_SECRET}),
    Case("the zip a symbolic link to a good zip outside the folder", "unsigned", symlink_outside, UNSAFE_INPUT,
         ALLOW),
    Case("an unreadable MSI", "unsigned", unreadable_file, UNSAFE_INPUT, ALLOW),
    Case("an empty folder", "unsigned", empty_folder, UNSAFE_INPUT, ALLOW),
    Case("a zip entry of 1 GiB, under a memory cap", "unsigned", huge_entry, UNSAFE_INPUT, ALLOW),
    Case("a gpgv that cannot run", "signed", gpgv_cannot_run, TOOL_FAILED, (), {"GPGV": "{not-a-program}"}),
    Case("shell code in RELEASE, through make", "make", shell_in_release, MAKE_FAILED),
    Case("a manifest with another InstallerUrl", "signed", other_installer_url, TAMPERED),
    Case("a record whose version is not the commit's", "unsigned", other_version, SOURCE, ALLOW),

    Case("a forged attestation", "attested", forged_attestation, ATTESTATIONS, ("--attestations", "2")),
    Case("an attestation by an unpinned builder key", "attested", unpinned_builder, ATTESTATIONS,
         ("--attestations", "2", "--keys", "{no-b}")),
    Case("one builder key's attestation twice", "attested", one_key_twice, ATTESTATIONS, ("--attestations", "2")),
    Case("three attestations wanted, two given", "attested", three_wanted, ATTESTATIONS, ("--attestations", "3")),

    Case("one byte of the exe changed", "unsigned", change_exe_in_zip, TAMPERED),
    Case("one byte of the zip changed", "unsigned", change_zip, TAMPERED),
    Case("one byte of the MSI changed", "unsigned", change_msi, TAMPERED),
    Case("one byte of the signed MSI changed", "signed", change_msi, TAMPERED),
    Case("the record gives another compiler version", "unsigned", forge_compiler, DIFFERS, ALLOW),
    Case("the record gives another version of the import libraries", "unsigned", forge_import_libraries,
         DIFFERS, ALLOW),
    Case("the exe changed, the record and SHA256SUMS made to agree, the rebuild kept", "unsigned", forge_exe,
         DIFFERS, ALLOW + ("--keep", "{folder}-kept")),
    Case("another build's MSI, the record and SHA256SUMS made to agree", "unsigned", other_msi, DIFFERS, ALLOW),
    Case("the signed exe changed, the record and SHA256SUMS made to agree", "signed", forge_signed_exe,
         CODE_SIGNING, ALLOW),
    Case("the MSI missing", "unsigned", remove_msi, FILE_SET),
    Case("a file added", "signed", add_file, FILE_SET),
    Case("the record cut short", "unsigned", truncate_record, BAD_RECORD),
    Case("the record without its time", "unsigned", record_without_epoch, BAD_RECORD),
    Case("no record", "unsigned", remove_record, BAD_RECORD),
    Case("a repository that lacks the commit", "lacking", lacking, NO_COMMIT, ALLOW),
]


def git(*args, cwd):
    return subprocess.run(["git"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True).stdout.strip()


def make_origin(source, origin, pinned):
    """A repository whose last commit holds SOURCE's tracked files as they
    stand, with the keys in pinned (folder name to files) in keys/; its
    commit."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", source, origin], check=True, stdin=subprocess.DEVNULL)
    for name in git("ls-files", "-z", cwd=source).split("\0"):
        path = os.path.join(source, name)
        if name and os.path.isfile(path) and not os.path.islink(path):
            os.makedirs(os.path.dirname(os.path.join(origin, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(origin, name))
    for folder, keys in pinned.items():
        for name, armoured in keys.items():
            with open(os.path.join(origin, "keys", folder, name), "wb") as out:
                out.write(armoured)
    git("add", "-A", cwd=origin)
    git("-c", "user.name=release check", "-c", "user.email=check@example.invalid", "commit", "-q", "-m",
        "The tree under test, with throwaway keys pinned", cwd=origin)
    return git("rev-parse", "HEAD", cwd=origin)


def clean_environment():
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("SIGN_", "GPG_", "DESKPULSE_TREE", "DESKPULSE_DIST", "VERIFY_"))
            and name not in ("SOURCE_DATE_EPOCH", "RELEASE_URL", "REPOSITORY_URL", "WIXL", "OSSLSIGNCODE",
                             "GNUPGHOME", "MAKEFLAGS", "MAKELEVEL", "MFLAGS", "GPGV", "GPG")}


def make_releases(origin, keys, scratch, version):
    log = os.path.join(scratch, "origin-build.log")
    env = clean_environment()
    with open(log, "wb") as out:
        for step in (["cmake", "--preset", "mingw"], ["cmake", "--build", "build/mingw", "--target", "deskpulse"]):
            if subprocess.run(step, cwd=origin, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT).returncode != 0:
                return "`%s` failed; see %s" % (" ".join(step), log)
        with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
            key = text.read().strip()
        signing = dict(SIGN_PKCS12=os.path.join(keys, "signer.p12"),
                       SIGN_PASSWORD_FILE=os.path.join(keys, "password.txt"), GPG_KEY_ID=key,
                       GPG_KEY_FILE=os.path.join(keys, "gnupg-key.asc"),
                       GPG_PASSPHRASE_FILE=os.path.join(keys, "password.txt"),
                       RELEASE_URL=SIGNED_RELEASE_HOST + version, RELEASE_HOMEPAGE=SIGNED_RELEASE_HOMEPAGE)
    for kind, settings in (("unsigned", {}), ("signed", signing), ("epoch", {"SOURCE_DATE_EPOCH": str(OWN_EPOCH)})):
        folder = os.path.join(scratch, kind)
        why = release_maker.make(origin, os.path.join(origin, "build", "mingw"), folder, settings, folder + ".log",
                                 cwd=origin)
        if why:
            return why
    return None


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (CHECK_ADDRESS_SPACE_BYTES, CHECK_ADDRESS_SPACE_BYTES))


def run_logged(command, log, env, cwd=None, preexec=None):
    with open(log, "wb") as out:
        try:
            code = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=RUN_WITHIN_S, preexec_fn=preexec).returncode
        except subprocess.TimeoutExpired:
            code = "killed after %d s" % RUN_WITHIN_S
    with open(log, encoding="utf-8", errors="replace") as text:
        return code, text.read()


def without_file_permission_bypass(command):
    """command, run so that file permissions hold for it even as root: the
    capabilities that read past them are dropped."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search", "--"] + command


def attest(origin, scratch, release, builder, env):
    """`make attest` by one builder in a clone of its own of the origin."""
    clone = os.path.join(scratch, "clone-" + builder["name"])
    subprocess.run(["git", "clone", "-q", origin, clone], check=True, stdin=subprocess.DEVNULL)
    command = ["make", "-s", "attest", "RELEASE=" + release] + builder["make"]
    return run_logged(command, os.path.join(scratch, "attest-%s.log" % builder["name"]), env, cwd=clone)


def check_downloaded(report, origin, ctx, scratch):
    """The users' README's lines for checking a download, as written, on the
    signed release laid out as published and as a user downloads it (the
    zip, the MSI, SHA256SUMS and its signature)."""
    with open(os.path.join(origin, "build", "mingw", "dist-readme", "README.txt")) as text:
        readme = text.read()

    def section(title):
        start = readme.index(title + "\n" + "-" * len(title))
        end = readme.find("\n\n\n", start)
        return readme[start:end if end > 0 else len(readme)]

    lines = [line.strip() for line in section("Checking the download").split("\n")
             if line.startswith("    ") and line.split()[0] in ("unzip", "sha256sum")]
    report.expect(len(lines) == 2, "the README's Linux lines for checking a download", "an unzip and a sha256sum line",
                  repr(lines))
    signed = os.path.join(scratch, "signed")
    zip_name, msi_name = release_file(signed, ".zip"), release_file(signed, ".msi")
    with open(os.path.join(signed, "SHA256SUMS")) as text:
        every = [line.split("  ", 1)[1] for line in text.read().splitlines()]
    for layout, names, checked in (("as published", os.listdir(signed), every),
                                   ("as downloaded", [zip_name, msi_name, "SHA256SUMS", "SHA256SUMS.asc"],
                                    [zip_name, msi_name, EXE])):
        folder = os.path.join(scratch, "readme-" + layout.replace(" ", "-"))
        os.makedirs(folder)
        for name in names:
            (shutil.copytree if os.path.isdir(os.path.join(signed, name)) else shutil.copy)(
                os.path.join(signed, name), os.path.join(folder, name))
        said, code = "", 0
        for line in lines:
            done = subprocess.run(line, shell=True, cwd=folder, capture_output=True, text=True)
            said += done.stdout + done.stderr
            code = code or done.returncode
        oks = sorted(line[:-len(": OK")] for line in said.split("\n") if line.endswith(": OK"))
        report.expect(code == 0 and oks == sorted(checked), "the README's check of a download, %s" % layout,
                      "status 0 and OK for %s" % sorted(checked), "status %s, it said:\n%s" % (code, said))
    # gpg --verify as written, with the pinned key imported as the README says.
    home = os.path.join(scratch, "readme-gpg")
    os.makedirs(home, mode=0o700)
    key_file = os.path.join(origin, "keys", "publisher", ctx["publisher"] + ".asc")
    subprocess.run(["gpg", "--homedir", home, "--batch", "--import", key_file], check=True, capture_output=True)
    gpg_line = [line.strip() for line in section("Checking where it came from").split("\n")
                if line.strip().startswith("gpg --verify")]
    done = subprocess.run(gpg_line[0], shell=True, cwd=os.path.join(scratch, "readme-as-downloaded"),
                          capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=home, LC_ALL="C"))
    printed = [line.strip() for line in done.stderr.split("\n") if line.strip().startswith("Primary key fingerprint:")]
    given = [line.strip() for line in readme.split("\n") if line.strip().startswith("Primary key fingerprint:")]
    report.expect(done.returncode == 0 and "Good signature" in done.stderr and printed and printed == given,
                  "the README's gpg --verify on the download, and its fingerprint", "a good signature and the "
                  "fingerprint line %s" % given, "status %d, it said:\n%s" % (done.returncode, done.stderr))
    warning = "This key is not certified with a trusted signature!"
    report.expect(warning in done.stderr and warning in " ".join(readme.split()),
                  "gpg's warning, as the README quotes it", "in gpg's output and the README", done.stderr)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("--source", "--keys", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv[1:])
    source, keys, scratch = (os.path.abspath(path) for path in (args.source, args.keys, args.scratch))
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    report = checks.Tally()
    with open(os.path.join(source, "CMakeLists.txt")) as text:
        version = re.search(r"project\(deskpulse VERSION ([0-9.]+)", text.read()).group(1)

    # The keys: the publisher's (the test's), two builders', and others
    # that must not count.
    ctx = {"scratch": scratch, "keys": keys, "version": version, "ca": os.path.join(keys, "ca.pem"),
           "other-ca": os.path.join(keys, "other-ca.pem")}
    publisher_home = os.path.join(scratch, "gpg-publisher")
    os.makedirs(publisher_home, mode=0o700)
    with open(os.path.join(keys, "password.txt")) as text:
        PASSPHRASES[publisher_home] = text.readline().rstrip("\n")
    gpg(publisher_home, "--import", os.path.join(keys, "gnupg-key.asc"), passphrase=PASSPHRASES[publisher_home])
    with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
        ctx["publisher"] = text.read().strip()
    ctx["publisher-home"] = publisher_home
    for name, uid, expire in (("builder-a", "deskpulse builder A <a@example.invalid>", "never"),
                              ("builder-b", "deskpulse builder B <b@example.invalid>", "never"),
                              ("unpinned", "someone else <else@example.invalid>", "never"),
                              ("look-alike", UID, "never"), ("revoked", "deskpulse revoked <r@example.invalid>",
                                                             "never"),
                              ("expired", "deskpulse expired <x@example.invalid>", "1y")):
        home = make_key(scratch, name, uid, expire)
        ctx[name + "-home"], ctx[name] = home, fingerprint(home, uid)
    # A signature by the expired key while it was valid.
    ctx["expired-time"] = NOT_SIGNED_KEY_TIME + 3600

    def public(home, who):
        return gpg(home, "--armor", "--export", who)
    publisher_key = gpg(publisher_home, "--armor", "--export", ctx["publisher"])
    with open(os.path.join(keys, "signer.pem"), "rb") as pem:
        signer_certificate = pem.read()
    # The publisher's code-signing certificate, pinned beside its OpenPGP key.
    pinned = {"codesign": {"publisher.pem": signer_certificate},
              "publisher": {ctx["publisher"] + ".asc": publisher_key},
              "builders": {ctx[b] + ".asc": public(ctx[b + "-home"], ctx[b]) for b in ("builder-a", "builder-b")}}
    origin = os.path.join(scratch, "origin")
    ctx["commit"] = make_origin(source, origin, pinned)
    # The same keys without builder B; and with a revoked and an expired
    # publisher key (the revocation made with the key, and pinned with it).
    for name, drop in (("no-b", ctx["builder-b"] + ".asc"), ("extra", None)):
        shutil.copytree(os.path.join(origin, "keys"), os.path.join(scratch, "keys-" + name))
        if drop:
            os.remove(os.path.join(scratch, "keys-" + name, "builders", drop))
    ctx["no-b"], ctx["extra"] = os.path.join(scratch, "keys-no-b"), os.path.join(scratch, "keys-extra")
    revocation = os.path.join(ctx["revoked-home"], "openpgp-revocs.d", ctx["revoked"] + ".rev")
    with open(revocation) as text:
        certificate = text.read().replace(":-----BEGIN", "-----BEGIN")
    for name in ("revoked", "expired"):
        with open(os.path.join(ctx["extra"], "publisher", ctx[name] + ".asc"), "wb") as out:
            out.write(public(ctx[name + "-home"], ctx[name]))
    revoked_pinned = os.path.join(scratch, "gpg-revoked-pinned")
    os.makedirs(revoked_pinned, mode=0o700)
    gpg(revoked_pinned, "--import", os.path.join(ctx["extra"], "publisher", ctx["revoked"] + ".asc"))
    gpg(revoked_pinned, "--import", stdin=certificate.encode())
    with open(os.path.join(ctx["extra"], "publisher", ctx["revoked"] + ".asc"), "wb") as out:
        out.write(public(revoked_pinned, ctx["revoked"]))
    ctx["not-a-program"] = os.path.join(scratch, "not-a-program")
    with open(ctx["not-a-program"], "w") as text:
        text.write("not a program\n")
    ctx["shell-name"] = "release `touch planted-a`;$(touch planted-b)|x"

    failed = make_releases(origin, keys, scratch, version)
    if failed:
        report.fail("the releases to check", "made", failed)
        return report.end()
    with open(os.path.join(scratch, "signed", release_file(os.path.join(scratch, "signed"), ".cdx.json"))) as text:
        ctx["epoch"] = int([p["value"] for p in json.load(text)["metadata"]["properties"]
                            if p["name"] == "deskpulse:build:source-date-epoch"][0])
    check_downloaded(report, origin, ctx, scratch)

    # Two builders attest the signed release, each from a clone of its own:
    # A with a key in a GnuPG home and a passphrase file, B with a key file.
    attested = os.path.join(scratch, "attested")
    shutil.copytree(os.path.join(scratch, "signed"), attested)
    passphrase = os.path.join(scratch, "builder-a.pass")
    with open(passphrase, "w") as text:
        text.write("\n")
    key_file = os.path.join(scratch, "builder-b.key")
    with open(key_file, "wb") as out:
        out.write(gpg(ctx["builder-b-home"], "--armor", "--export-secret-keys", ctx["builder-b"]))
    for builder in ({"name": "a", "make": ["GPG_KEY_ID=" + ctx["builder-a"], "GPG_HOME=" + ctx["builder-a-home"],
                                           "GPG_PASSPHRASE_FILE=" + passphrase]},
                    {"name": "b", "make": ["GPG_KEY_ID=" + ctx["builder-b"], "GPG_KEY_FILE=" + key_file]}):
        code, said = attest(origin, scratch, attested, builder, clean_environment())
        fpr = ctx["builder-" + builder["name"]]
        written = os.path.exists(os.path.join(attested, "SHA256SUMS.%s.asc" % fpr))
        report.expect(code == 0 and written, "make attest by builder %s" % builder["name"].upper(),
                      "status 0 and SHA256SUMS.%s.asc" % fpr, "status %s, it said:\n%s" % (code, said.rstrip()))

    # The release's tag, which the check looks for and names.
    git("tag", "v" + version, cwd=origin)
    lacking_repo = os.path.join(scratch, "lacking")
    os.makedirs(lacking_repo)
    git("init", "-q", cwd=lacking_repo)
    git("-c", "user.name=release check", "-c", "user.email=check@example.invalid", "commit", "-q",
        "--allow-empty", "-m", "Another history", cwd=lacking_repo)

    for number, case in enumerate(CASES, 1):
        folder = os.path.join(scratch, "case-%02d" % number)
        start = {"lacking": "unsigned", "make": "unsigned"}.get(case.release, case.release)
        shutil.copytree(os.path.join(scratch, start), folder)
        try:
            names = case.change(folder, ctx)
        except (OSError, subprocess.CalledProcessError, ValueError) as error:
            report.fail(case.name, "the case's release made", repr(error))
            continue
        places = dict(ctx, folder=folder, keys=os.path.join(origin, "keys"))
        options = [option.format(**places) for option in case.options]
        if "--keys" not in options:
            options += ["--keys", places["keys"]]
        env = dict(clean_environment(), **{name: value.format(**places) for name, value in (case.env or {}).items()})
        log = folder + ".log"
        if case.release == "make":
            released = os.path.join(scratch, ctx["shell-name"])
            code, output = run_logged(["make", "-s", "verify-release", "RELEASE=" + released], log, env, cwd=origin)
            planted = [name for name in ("planted-a", "planted-b") if os.path.exists(os.path.join(origin, name))]
        else:
            command = [sys.executable, os.path.join(source, "build-support", "release", "verify_release.py"), folder,
                       "--repository", lacking_repo if case.release == "lacking" else origin,
                       "--scratch", folder + "-scratch"] + options
            if case.change is unreadable_file:
                command = without_file_permission_bypass(command)
            code, output = run_logged(command, log, env,
                                      preexec=limit_address_space if case.change is huge_entry else None)
            planted = []
        unnamed = [name for name in names if name not in output]
        problems = (["a traceback"] if "Traceback" in output else []) + (
            ["the planted secret"] if PLANTED_SECRET in output else []) + (
            ["the files its shell code plants (%s)" % ", ".join(planted)] if planted else [])
        # A release the check cannot read, or a tool it cannot run: one line
        # that says so, before the line with the status.
        said = [line for line in output.rstrip().split("\n") if line.startswith("verify-release: ")]
        if case.status in (UNSAFE_INPUT, TOOL_FAILED) and not (
                len(said) == 2 and said[1].startswith("verify-release: exit status")):
            problems.append("a message of %d lines, not one" % (len(said) - 1))
        ok = code == case.status and not unnamed and not problems
        if case.status == SAME:
            listed = sorted(os.path.relpath(os.path.join(top, name), folder) for top, _, files in os.walk(folder)
                            for name in files if not (name.startswith("SHA256SUMS.") and name.endswith(".asc")))
            unnamed += [name for name in listed if "same      " + name not in output]
            ok = ok and not unnamed and "differs" not in output
        report.expect(ok, case.name, "exit status %s%s" % (case.status, ", naming " + ", ".join(unnamed)
                                                           if unnamed else "")
                      + (", without " + ", ".join(problems) if problems else ""),
                      "exit status %s; it said:\n%s" % (code, output.rstrip()) if not ok else
                      "exit status %s, %s named" % (code, ", ".join(names) or "every file the same"))
        if case.change is forge_exe:
            kept = os.path.join(folder + "-kept", release_file(folder, ".zip"))
            report.expect(os.path.isfile(kept), "the rebuilt release kept (--keep)", kept, "absent")
    for home in [ctx[key] for key in ctx if key.endswith("-home")] + [revoked_pinned]:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    return report.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
