"""Holds the prose of the READMEs, docs/ and the scripts' headers to the
facts it repeats, so that a change of a fact fails here, naming each
sentence that still says the old one:

- the hold, from tests/support/program_facts.py (HOLD_MS), and the run time
  that follows from it;
- the release's files, from build-support/release/files.txt through the
  release's own reader (release_files.py);
- README.md's map, which must name every file in docs/.

Each sentence that repeats a fact is a row of SENTENCES: its file and its
words with the fact left as a field, filled in from the fact's one source.
A row whose filled-in words are not in its file is reported with the file
and the words wanted. Beside the rows, every prose file is searched for the
forms in which the hold is written ("N-second hold", "hold of N ms"), so a
sentence that no row names still fails when its figure is not the hold.

Python 3 standard library only.
"""
import argparse
import os
import re
import sys

import checks
import program_facts

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "build-support", "release"))
import release_files  # noqa: E402  (the release's own reader of files.txt)

# The words for a whole number of seconds up to ten; others are written as
# a decimal figure ("1.5 seconds").
NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
# The argument of the worked example of a run's length in the users' README.
EXAMPLE_ARGUMENT_MS = 500


def seconds_words(ms):
    """ms as a reader writes it: "one second", "1.5 seconds"."""
    if ms % 1000 == 0 and ms // 1000 < len(NUMBER_WORDS):
        count = ms // 1000
        return "%s second%s" % (NUMBER_WORDS[count], "" if count == 1 else "s")
    return "%g seconds" % (ms / 1000.0)


def seconds_adjective(ms):
    """ms before a noun: "one-second", "1.5-second"."""
    return seconds_words(ms).replace(" seconds", "-second").replace(" second", "-second")


def names_words(names):
    """A list of names as a sentence gives it: "A", "A and B", "A, B and C"."""
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def facts():
    hold = program_facts.HOLD_MS
    names = release_files.names()
    # A run of the example takes its delay (the number plus one), the hold,
    # and a little start-up and teardown: "a little over" the sum.
    run = EXAMPLE_ARGUMENT_MS + 1 + hold
    return {
        "hold": seconds_words(hold),
        "Hold": seconds_words(hold).capitalize(),
        "hold_adjective": seconds_adjective(hold),
        "hold_ms": "%d ms" % hold,
        "run_of_example": seconds_words(round(run, -2)),
        "file_count": NUMBER_WORDS[len(names)] if len(names) < len(NUMBER_WORDS) else str(len(names)),
        "files": names_words(names),
        "files_code": names_words(["`%s`" % name for name in names]),
        "files_with_this_readme": names_words([("this " + name) if name == "README.txt" else name for name in names]),
    }


# Each sentence that repeats a fact: (file, words with {fact} fields).
SENTENCES = [
    ("dist-readme/README.txt.in", "{Hold} after step 2 began, it tells the applet to stop and to exit"),
    ("dist-readme/README.txt.in", "A run takes the delay, plus the {hold_adjective} hold"),
    ("dist-readme/README.txt.in", 'With "deskpulse.exe %d" that is a little over {run_of_example}.' % EXAMPLE_ARGUMENT_MS),
    ("dist-readme/README.txt.in", "applet after {hold} and ends."),
    ("dist-readme/README.txt.in", "It puts {files_with_this_readme} into"),
    ("dist-readme/README.txt.in", "The zip holds the same {file_count} files for copying by hand."),
    ("docs/release.md", "the Windows Installer package of the same {file_count} files"),
    ("docs/release.md", "the files listed in `build-support/release/files.txt`, today {files_code}"),
]

# The files searched for the hold's written forms: the prose a reader meets.
PROSE_FILES = ["README.md", "dist-readme/README.txt.in", "tools/demo.sh", "build-support/dist.sh"]
PROSE_FOLDERS = ["docs"]
# The forms: "N-second hold", "hold of N ms"; N as a word or a figure.
HOLD_FORMS = [
    re.compile(r"\b([a-z]+|[0-9.]+)-second hold\b"),
    re.compile(r"\bhold of ([0-9,]+) ms\b"),
]


def flat(text):
    """Blanks and line breaks as one space, markdown's emphasis and quotes kept."""
    return re.sub(r"\s+", " ", text)


def prose_files():
    paths = list(PROSE_FILES)
    for folder in PROSE_FOLDERS:
        paths += sorted(os.path.join(folder, name) for name in os.listdir(os.path.join(ROOT, folder))
                        if name.endswith(".md"))
    return paths


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as text:
        return text.read()


def check_sentences(tally, known):
    for relative, words in SENTENCES:
        wanted = words.format(**known)
        present = flat(wanted) in flat(read(relative))
        tally.expect(present, "%s repeats the fact" % relative, repr(wanted), "present" if present else "absent")


def check_hold_forms(tally, known):
    hold = program_facts.HOLD_MS
    allowed = {seconds_adjective(hold).split("-")[0], "%g" % (hold / 1000.0), "{:,}".format(hold), str(hold)}
    for relative in prose_files():
        stale = []
        for form in HOLD_FORMS:
            for match in form.finditer(flat(read(relative))):
                if match.group(1) not in allowed:
                    stale.append(repr(match.group(0)))
        tally.expect(not stale, "%s: the hold in its written forms" % relative,
                     "%s (HOLD_MS = %d)" % (known["hold_adjective"] + " hold", hold), ", ".join(stale) or "none other")


def check_docs_map(tally):
    readme = read("README.md")
    missing = [name for name in sorted(os.listdir(os.path.join(ROOT, "docs")))
               if name.endswith(".md") and name not in readme]
    tally.expect(not missing, "README.md's map names every file in docs/", "none missing", ", ".join(missing) or "none")
    # A picture in docs/ is named by the page that shows it.
    pages = "".join(read(relative) for relative in prose_files())
    unshown = [name for name in sorted(os.listdir(os.path.join(ROOT, "docs")))
               if not name.endswith(".md") and name not in pages]
    tally.expect(not unshown, "every picture in docs/ is shown by a page", "none unshown", ", ".join(unshown) or "none")


def self_check(tally):
    """The words the facts are written in, against hand-written ones."""
    for ms, words, adjective in [(1000, "one second", "one-second"), (1500, "1.5 seconds", "1.5-second"),
                                 (2000, "two seconds", "two-second"), (250, "0.25 seconds", "0.25-second")]:
        tally.equal("seconds_words(%d)" % ms, words, seconds_words(ms))
        tally.equal("seconds_adjective(%d)" % ms, adjective, seconds_adjective(ms))
    tally.equal("names_words of three", "a, b and c", names_words(["a", "b", "c"]))


def main():
    argparse.ArgumentParser(description=__doc__.split("\n")[0]).parse_args()
    tally = checks.Tally()
    self_check(tally)
    known = facts()
    check_sentences(tally, known)
    check_hold_forms(tally, known)
    check_docs_map(tally)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
