"""The one reader of the users' README (dist-readme/README.txt.in, as the build
configures it): its sections, their indented blocks of command lines, and
the rows of its delay table and of its table of characters outside the
code page; and what it says of the release: the title's version, the
version record's wording, the zip's name, the removal line and the upgrade
code. The check of the table against the program's own reader and of its
typed forms (readme_examples.py), the runs through cmd.exe
(readme_cmd_test.py) and of the characters' table (best_fit_test.py), and
the release checks (check_resources.py, check_msi.py) all take the README
from here; every test has this folder on PYTHONPATH.

Python 3 standard library only.
"""
import re

# The delay table follows its heading line, which begins with this.
TABLE_HEADING = "The program gets"
# Its rows are indented by this much; the first line after the heading that
# is not ends the table. Blank lines part its groups.
ROW_INDENT = "  "
# Its columns are parted by at least two spaces (an argument may hold one).
COLUMN_GAP = re.compile(r" {2,}")
# What the argument and number columns say when the command line has none.
NO_ARGUMENT = "(none)"
# Command lines are indented by this many spaces or more.
COMMAND_INDENT = 4


class Section:
    def __init__(self, title):
        self.title, self.lines = title, []   # lines: (line number, text)


def read_sections(text):
    """The README's sections: each heading is a line underlined by one of
    dashes or equals signs; a section's lines run to the next heading. The
    lines before the first heading are a section titled ""."""
    lines = text.split("\n")
    sections = [Section("")]
    number = 0
    while number < len(lines):
        line = lines[number]
        under = lines[number + 1] if number + 1 < len(lines) else ""
        if line.strip() and re.fullmatch(r"-{3,}|={3,}", under.strip()):
            sections.append(Section(line.strip()))
            number += 2
            continue
        sections[-1].lines.append((number + 1, line))
        number += 1
    return sections


def indented_blocks(section, indent=COMMAND_INDENT):
    """The runs of lines indented by indent spaces or more: each a list of
    (line number, text without the block's first indent)."""
    blocks, block = [], None
    for number, line in section.lines:
        if line.startswith(" " * indent) and line.strip():
            if block is None:
                block, base = [], len(line) - len(line.lstrip(" "))
                blocks.append(block)
            block.append((number, line[base:] if line[:base].strip() == "" else line.lstrip(" ")))
        else:
            block = None
    return blocks


class Row:
    """A row of "Delay examples": what the program gets, the number read,
    the wait in ms, and what to type in cmd.exe where that differs."""

    def __init__(self, number, argument, read, wait, typed):
        self.number, self.argument, self.read, self.wait, self.typed = number, argument, read, wait, typed

    @property
    def typed_form(self):
        """What to type after "deskpulse.exe " at a prompt."""
        return self.typed or self.argument


def read_delay_table(section):
    """The rows after the heading line: columns argument, number, "N ms" and
    the typed form when there is one. Gives (rows, errors)."""
    rows, errors, inside = [], [], False
    for number, line in section.lines:
        text = line.strip()
        if not inside:
            inside = line.startswith(ROW_INDENT) and text.startswith(TABLE_HEADING)
            continue
        if not text:
            continue
        if not line.startswith(ROW_INDENT):
            break
        columns = COLUMN_GAP.split(text)
        wait = re.fullmatch(r"(\d+) ms", columns[2]) if len(columns) in (3, 4) else None
        if wait is None:
            errors.append('line %d: wanted a row "ARGUMENT  NUMBER  WAIT ms  [TYPED]", got %r' % (number, text))
            continue
        argument = "" if columns[0] == NO_ARGUMENT else columns[0]
        rows.append(Row(number, argument, columns[1], int(wait.group(1)), columns[3] if len(columns) == 4 else ""))
    if not inside:
        errors.append('Delay examples: no heading line "%s ..."' % TABLE_HEADING)
    elif not rows:
        errors.append("Delay examples: no rows after the heading line")
    return rows, errors


def delay_table(sections):
    """The rows of the section "Delay examples", and the errors."""
    section = next((s for s in sections if s.title == "Delay examples"), None)
    if section is None:
        return [], ["no section Delay examples"]
    return read_delay_table(section)


def rows_text(rows):
    """The rows as readme_examples.exe reads them: one a line, tab-separated,
    the line number, the argument as hex bytes ("-" for none), the number
    read and the wait in ms as the row gives them."""
    return "".join("%d\t%s\t%s\t%d\n" % (row.number, row.argument.encode("latin-1").hex() or "-", row.read, row.wait)
                   for row in rows)


# The table of characters outside the code page: its section, and its rows,
# indented as the delay table's are, of four columns: how the text is passed,
# its characters (U+XXXX, or an ASCII character as it stands), what the
# program gets and the wait.
BEST_FIT_SECTION = "Characters outside the code page"


class BestFitRow:
    def __init__(self, number, passed_as, text, gets, wait):
        self.number, self.passed_as, self.text, self.gets, self.wait = number, passed_as, text, gets, wait


def characters(column):
    """The text a Characters column spells: U+XXXX, or an ASCII character."""
    text = ""
    for token in column.split():
        if re.fullmatch(r"U\+[0-9A-F]{4,6}", token):
            text += chr(int(token[2:], 16))
        elif len(token) == 1 and token.isascii():
            text += token
        else:
            raise ValueError("%r is neither U+XXXX nor one ASCII character" % token)
    return text


def best_fit_table(sections):
    """The rows of the characters' table (what the program gets as bytes,
    the wait in ms), and the errors."""
    section = next((s for s in sections if s.title == BEST_FIT_SECTION), None)
    if section is None:
        return [], ["no section %s" % BEST_FIT_SECTION]
    rows, errors = [], []
    for number, line in section.lines:
        if not line.startswith(ROW_INDENT) or line.startswith(" " * COMMAND_INDENT) or not line.strip():
            continue
        columns = COLUMN_GAP.split(line.strip())
        wait = re.fullmatch(r"(\d+) ms", columns[3]) if len(columns) == 4 else None
        if wait is None:
            continue  # the heading line
        try:
            rows.append(BestFitRow(number, columns[0], characters(columns[1]), columns[2].encode("ascii"),
                                   int(wait.group(1))))
        except ValueError as error:
            errors.append("line %d: %s" % (number, error))
    if not rows and not errors:
        errors.append("%s: no rows" % BEST_FIT_SECTION)
    return rows, errors


# The radix table: in the section "The command line", the rows indented by
# COMMAND_INDENT right after the line that begins with RADIX_HEADING, each of
# three columns: the letters it names ("&H or &h"; none in "& and a digit"),
# the radix in words and an example ("&H1F4 = 500").
RADIX_SECTION = "The command line"
RADIX_HEADING = "Radix numbers start with"


class RadixRow:
    def __init__(self, number, letters, radix, example, value):
        self.number, self.letters, self.radix, self.example, self.value = number, letters, radix, example, value


def radix_table(sections):
    """The rows of the radix table, and the errors."""
    section = next((s for s in sections if s.title == RADIX_SECTION), None)
    if section is None:
        return [], ["no section %s" % RADIX_SECTION]
    lines = section.lines
    start = next((i for i, (_, line) in enumerate(lines) if line.startswith(RADIX_HEADING)), None)
    if start is None:
        return [], ["%s: no line beginning %r" % (RADIX_SECTION, RADIX_HEADING)]
    rows, errors = [], []
    for number, line in lines[start + 1:]:
        if not line.strip() and not rows:
            continue
        if not line.startswith(" " * COMMAND_INDENT):
            break
        columns = COLUMN_GAP.split(line.strip(), maxsplit=2)
        example = re.fullmatch(r"(&\S+) += (-?\d+)", columns[2]) if len(columns) == 3 else None
        if example is None:
            errors.append("line %d: not letters, radix and \"&TEXT = NUMBER\": %r" % (number, line))
            continue
        rows.append(RadixRow(number, "".join(re.findall(r"&([A-Za-z])", columns[0])), columns[1],
                             example.group(1), int(example.group(2))))
    if not rows and not errors:
        errors.append("%s: no rows after %r" % (RADIX_SECTION, RADIX_HEADING))
    return rows, errors


def flat(text):
    """Text with every run of blanks and line breaks as one space."""
    return " ".join(text.split())


# The title line, "deskpulse VERSION", underlined.
TITLE = re.compile(r"deskpulse (\S+)\n=+\n")
# A version as the README writes it: dotted numbers.
VERSION = r"([0-9][0-9.]*[0-9])"
# How the README names the version record's two versions ("File version N",
# or "the file version stays N"; "Product version N"), by the record's field.
RECORD_VERSIONS = (("FileVersion", re.compile(r"[Ff]ile version (?:stays )?" + VERSION)),
                   ("ProductVersion", re.compile(r"[Pp]roduct version " + VERSION)))
ZIP_NAME = re.compile(r"deskpulse-" + VERSION + r"-win32\.zip")
GUID = r"(\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})"
# The command line that removes the package by its ProductCode, and the
# sentence that names the UpgradeCode.
REMOVAL_LINE = re.compile(r"msiexec /x " + GUID + r" /qn /norestart")
UPGRADE_CODE = re.compile(r"upgrade code " + GUID)
# An entry of the list of msiexec's exit codes: "- 3010: what it means".
EXIT_CODE_ENTRY = re.compile(r"- ([0-9]+): \S")


def title_version(text):
    """The version in the title, "deskpulse X.Y.Z", or None."""
    match = TITLE.match(text)
    return match.group(1) if match else None


def record_versions(text):
    """Every version the README gives for the version record's fields, as
    [(field, pattern, [versions])]: FileVersion, then ProductVersion."""
    text = flat(text)
    return [(field, pattern.pattern, pattern.findall(text)) for field, pattern in RECORD_VERSIONS]


def zip_versions(text):
    """The versions in the zip's names, deskpulse-VERSION-win32.zip."""
    return ZIP_NAME.findall(text)


def removal_codes(text):
    """The ProductCodes of the lines "msiexec /x {CODE} /qn /norestart"."""
    return [match.group(1) for line in text.splitlines() for match in [REMOVAL_LINE.fullmatch(line.strip())]
            if match]


def upgrade_codes(text):
    """The codes of every "upgrade code {CODE}", across line breaks."""
    return UPGRADE_CODE.findall(flat(text))


def exit_codes(text):
    """The msiexec exit codes the README explains, one "- CODE: cause" entry
    each, in the README's order."""
    return [int(match.group(1)) for line in text.splitlines() for match in [EXIT_CODE_ENTRY.match(line)] if match]
