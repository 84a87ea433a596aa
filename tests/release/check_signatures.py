#!/usr/bin/python3
"""The signed release: its signatures checked, tampered with and asked about.

    check_signatures.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR
                        --scratch DIR --trust-check TRUST_CHECK.EXE

Makes the release with build-support/dist.sh three times: signed with the
test's code-signing certificate (twice, into two folders: the bytes must be
the same), signed with a certificate from another CA, and unsigned. KEYS_DIR
is what make_test_keys.sh made. Then:

  osslsigncode verify -CAfile (the test's CA)
      passes    the signed deskpulse.exe (from the zip) and the signed MSI
      fails     each with one byte changed (a code byte of the exe, a byte
                of the MSI's cabinet), the release signed by the other CA,
                and the unsigned exe and MSI
  the header checks of the unsigned executable (check_hardening.py) pass
      for the signed one, and of the footprint check only its size limit
      fails: the signature's bytes
  WinVerifyTrust under Wine (trust_check.exe)
      0 for the signed exe, whose chain status is shown (this machine's
      Wine does not know the test's root, so the chain does not end in a
      trusted root: Wine's 0 is no trust decision); TRUST_E_BAD_DIGEST for
      a changed code byte; TRUST_E_CERT_SIGNATURE for a changed byte of the
      signature itself; TRUST_E_NOSIGNATURE for the unsigned exe. What it
      says of the MSIs is shown, not checked: Wine gives 0 for an altered one.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import pefile

import check_footprint  # beside this script
import checks
import release_maker
from harness import NOT_FOR_WINE, windows_path

# WinVerifyTrust's results, from the platform's documentation (HRESULTs).
TRUST_OK = 0
TRUST_E_NOSIGNATURE = 0x800B0100
TRUST_E_BAD_DIGEST = 0x80096010
TRUST_E_CERT_SIGNATURE = 0x80096004
# The chain's dwErrorStatus bits that say its root is not one the machine trusts.
CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20
CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000
TRUST_NAMES = {TRUST_OK: "0", TRUST_E_NOSIGNATURE: "TRUST_E_NOSIGNATURE", TRUST_E_BAD_DIGEST: "TRUST_E_BAD_DIGEST",
               TRUST_E_CERT_SIGNATURE: "TRUST_E_CERT_SIGNATURE"}
WINE_TIMEOUT = 60  # s



def make_release(source, build, folder, keys, signer):
    settings = {}
    if signer:
        settings = {"SIGN_PKCS12": os.path.join(keys, signer), "SIGN_PASSWORD_FILE": os.path.join(keys, "password.txt")}
    why = release_maker.make(source, build, folder, settings, folder + ".log")
    if why:
        raise SystemExit(checks.cannot_run(why))
    return unpack(folder)


def unpack(folder):
    """The release's deskpulse.exe, taken from its zip and put beside it,
    and its MSI: (exe path, MSI path)."""
    names = sorted(os.listdir(folder))
    zip_path = os.path.join(folder, [name for name in names if name.endswith(".zip")][0])
    msi_path = os.path.join(folder, [name for name in names if name.endswith(".msi")][0])
    exe_path = os.path.join(folder, "deskpulse.exe")
    with zipfile.ZipFile(zip_path) as archive, open(exe_path, "wb") as exe:
        exe.write(archive.read("deskpulse.exe"))
    return exe_path, msi_path


def verify(path, ca, log):
    with open(log, "w") as out:
        return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], stdout=out,
                              stderr=subprocess.STDOUT).returncode


def changed_copy(path, offset, out):
    with open(path, "rb") as source:
        data = bytearray(source.read())
    data[offset] ^= 0x01
    with open(out, "wb") as target:
        target.write(data)
    return out


def code_byte(exe):
    """The file offset of a byte in the middle of the code section."""
    image = pefile.PE(exe, fast_load=True)
    text = [section for section in image.sections if section.Characteristics & 0x20][0]
    return text.PointerToRawData + text.SizeOfRawData // 2


def signature_byte(exe):
    """The file offset of a byte of the RSA signature value, which ends the
    PKCS#7 blob (the release has no countersignature after it)."""
    image = pefile.PE(exe, fast_load=True)
    security = image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    with open(exe, "rb") as source:
        source.seek(security.VirtualAddress)
        (length,) = struct.unpack("<I", source.read(4))
    return security.VirtualAddress + length - 16


def cabinet_byte(msi):
    with open(msi, "rb") as source:
        data = source.read()
    start = data.index(b"MSCF")
    return start + 200


def trust(trust_check, path, scratch, label):
    out = os.path.join(scratch, "trust-%s.txt" % label)
    env = dict(os.environ)
    for name in NOT_FOR_WINE:
        env.pop(name, None)
    with open(out, "w") as log:
        subprocess.run(["wine", trust_check, windows_path(path)], stdin=subprocess.DEVNULL, stdout=log,
                       stderr=subprocess.STDOUT, env=env, timeout=WINE_TIMEOUT)
    values = {}
    with open(out) as log:
        for line in log:
            fields = line.split()
            if len(fields) == 2 and fields[0] in ("result", "chain"):
                values[fields[0]] = int(fields[1], 16)
    return values.get("result"), values.get("chain")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build", "--keys"):
        parser.add_argument(option, required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--trust-check", required=True)
    args = parser.parse_args()
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    ca = os.path.join(args.keys, "ca.pem")
    failures = checks.Tally()

    signed_exe, signed_msi = make_release(args.source, args.build, os.path.join(scratch, "signed"), args.keys,
                                          "signer.p12")
    again_exe, again_msi = make_release(args.source, args.build, os.path.join(scratch, "signed-again"),
                                        args.keys, "signer.p12")
    other_exe, other_msi = make_release(args.source, args.build, os.path.join(scratch, "other-ca"), args.keys,
                                        "other-signer.p12")
    plain_exe, plain_msi = make_release(args.source, args.build, os.path.join(scratch, "unsigned"), None, None)

    for name in sorted(os.listdir(os.path.join(scratch, "signed"))):
        first = os.path.join(scratch, "signed", name)
        if os.path.isfile(first):
            with open(first, "rb") as a, open(os.path.join(scratch, "signed-again", name), "rb") as b:
                same = a.read() == b.read()
            failures.expect(same, "two signed builds: " + name, "the same bytes", "the same" if same else "other bytes")
    print("sizes: unsigned exe %d, signed exe %d, unsigned MSI %d, signed MSI %d bytes" % tuple(
        os.path.getsize(path) for path in (plain_exe, signed_exe, plain_msi, signed_msi)))

    cases = [
        ("signed exe", signed_exe, 0),
        ("signed MSI", signed_msi, 0),
        ("signed exe, a code byte changed",
         changed_copy(signed_exe, code_byte(signed_exe), os.path.join(scratch, "code-byte.exe")), "non-zero"),
        ("signed MSI, a cabinet byte changed",
         changed_copy(signed_msi, cabinet_byte(signed_msi), os.path.join(scratch, "cabinet-byte.msi")), "non-zero"),
        ("exe signed by the other CA", other_exe, "non-zero"),
        ("MSI signed by the other CA", other_msi, "non-zero"),
        ("unsigned exe", plain_exe, "non-zero"),
        ("unsigned MSI", plain_msi, "non-zero"),
    ]
    for label, path, wanted in cases:
        status = verify(path, ca, os.path.join(scratch, "verify-%s.log" % label.replace(" ", "-").replace(",", "")))
        ok = status == 0 if wanted == 0 else status != 0
        failures.expect(ok, "osslsigncode verify -CAfile, " + label, "status " + str(wanted), "status %d" % status)

    hardening = subprocess.run([sys.executable, os.path.join(args.source, "tests", "release", "check_hardening.py"),
                                signed_exe], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT).returncode
    failures.expect(hardening == 0, "check_hardening.py on the signed exe", "status 0", "status %d" % hardening)
    # The footprint check's limit is the unsigned image's: the signature's
    # bytes must be all that it finds.
    with open(signed_exe, "rb") as exe:
        _, problems = check_footprint.footprint_problems(exe.read(), [args.source, args.build])
    found = [kind for kind, _ in problems]
    failures.expect(found == ["size"], "check_footprint.py's problems with the signed exe", "the size alone", found)

    signature_changed = changed_copy(signed_exe, signature_byte(signed_exe), os.path.join(scratch, "signature-byte.exe"))
    code_changed = os.path.join(scratch, "code-byte.exe")
    for label, path, wanted in [("signed exe", signed_exe, TRUST_OK),
                                ("signed exe, a code byte changed", code_changed, TRUST_E_BAD_DIGEST),
                                ("signed exe, a signature byte changed", signature_changed, TRUST_E_CERT_SIGNATURE),
                                ("unsigned exe", plain_exe, TRUST_E_NOSIGNATURE)]:
        result, chain = trust(args.trust_check, path, scratch, label.replace(" ", "-").replace(",", ""))
        failures.expect(result == wanted, "WinVerifyTrust, " + label, TRUST_NAMES[wanted],
                       TRUST_NAMES.get(result, "0x%08x" % result if result is not None else "no result"))
        if label == "signed exe":
            untrusted = chain is not None and chain & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)
            failures.expect(untrusted, "the signed exe's chain status", "an untrusted root or a partial chain "
                           "(the test's root is unknown to Wine)", "0x%08x" % chain if chain is not None else "none")
    for label, path in [("signed MSI", signed_msi), ("signed MSI, a cabinet byte changed",
                                                     os.path.join(scratch, "cabinet-byte.msi"))]:
        result, chain = trust(args.trust_check, path, scratch, label.replace(" ", "-").replace(",", ""))
        print("info WinVerifyTrust, %s: %s, chain %s" % (
            label, TRUST_NAMES.get(result, result), "0x%08x" % chain if chain is not None else "none"))

    return failures.end()


if __name__ == "__main__":
    sys.exit(main())
