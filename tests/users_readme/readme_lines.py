"""The users' README command lines that readme_cmd_test.py runs through
cmd.exe, each with what it must give, and the lines it does not run, each
with the reason: data only. The rows of "Delay examples" are not listed
here: each runs at a prompt and in a .cmd file as the table itself says.

Every indented line of the README (four spaces or more) must be a line of an
entry below, in its section, or the driver fails; so must every entry's
lines stand in the README. A new README command line is one more entry.
Figures are by hand, from the README's text and the table's rows.
"""
import collections

# Where cmd.exe reads the lines:
#   PROMPT            typed at a prompt (an interactive cmd.exe); it starts a
#                     program without a console and goes on at once
#   SCRIPT            a .cmd file, written as the README has it
#   PROMPT_IN_SCRIPT  a prompt's line in a .cmd file, each "%" written "%%"
PROMPT, SCRIPT, PROMPT_IN_SCRIPT = "prompt", ".cmd", ".cmd from a prompt line"

# The desk.cpl of the run:
#   STANDIN  the stand-in, through WINEPATH
#   NO_DESK  none at all: the program must not start
#   FAULT    the stand-in, writing through a null pointer in its start call
#   EXIT_7   the stand-in, calling ExitProcess(7) in its start call
STANDIN, NO_DESK, FAULT, EXIT_7 = "stand-in", "no desk.cpl", "the applet faults", "the applet calls ExitProcess(7)"

# Exit codes as %ERRORLEVEL% shows them, by hand from the Windows status codes.
NOT_FOUND = -1073741515         # 0xC0000135, a DLL was not found
ACCESS_VIOLATION = -1073741819  # 0xC0000005
UNKNOWN_COMMAND = 9009          # cmd.exe found no such command

# One row of RUNS, a run: the section, the README's lines that cmd.exe reads (its indent
# taken off), where and with which desk.cpl; what the program must get after
# its name (None: it must not start), the delay it must ask Sleep for (ms),
# whether cmd.exe must wait for its end, and what %ERRORLEVEL% must show.
# program: the index of the line that starts the program; echoes: the line
# after it is the README's own echo %ERRORLEVEL%; beside: the program is
# copied next to the .cmd file (for %~dp0), else the run starts in the
# program's folder; quote: the README text that the run shows, for lines the
# text names rather than indents (then the line must stand in the quote,
# unless own_line: a line of the driver's that acts out the quote).
RunRow = collections.namedtuple("RunRow", "section lines place applet argument wait waited errorlevel "
                                    "program echoes beside quote own_line",
                             defaults=(0, False, False, None, False))

EXIT_PAIR = ['start "" /wait deskpulse.exe 500', "echo %ERRORLEVEL%"]

RUNS = [
    RunRow("Typing the argument", ["deskpulse.exe ^&H1F4"], PROMPT, STANDIN, "&H1F4", 501, False, 0),
    RunRow("Typing the argument", ["deskpulse.exe ^&H1F4"], PROMPT_IN_SCRIPT, STANDIN, "&H1F4", 501, True, 0),
    RunRow("Typing the argument", ["deskpulse.exe ^&HFFFF^&^&"], PROMPT, STANDIN, "&HFFFF&&", 65536, False, 0),
    RunRow("Typing the argument", ["deskpulse.exe ^&HFFFF^&^&"], PROMPT_IN_SCRIPT, STANDIN, "&HFFFF&&", 65536, True, 0),
    RunRow("Typing the argument", ["deskpulse.exe &H1F4"], PROMPT, STANDIN, "", 1, False, UNKNOWN_COMMAND,
        quote='Typed as "deskpulse.exe &H1F4", the line is two commands'),
    RunRow("Typing the argument", ["deskpulse.exe &H1F4"], SCRIPT, STANDIN, "", 1, True, UNKNOWN_COMMAND,
        quote='Typed as "deskpulse.exe &H1F4", the line is two commands'),
    RunRow("Typing the argument", ["deskpulse.exe ^&H10%%"], SCRIPT, STANDIN, "&H10%", 17, True, 0,
        quote='In a .cmd or .bat file write "%" as "%%" (deskpulse.exe ^&H10%%)'),

    RunRow("Exit code", EXIT_PAIR, PROMPT, STANDIN, "500", 501, True, 0, echoes=True),
    RunRow("Exit code", EXIT_PAIR, PROMPT, NO_DESK, None, None, None, NOT_FOUND, echoes=True),
    RunRow("Exit code", EXIT_PAIR[:1], SCRIPT, NO_DESK, None, None, None, NOT_FOUND),
    RunRow("Exit code", ["deskpulse.exe 500"], SCRIPT, NO_DESK, None, None, None, NOT_FOUND,
        quote='a plain "deskpulse.exe 500" returns at once'),
    RunRow("Exit code", ["deskpulse.exe 500"], PROMPT, NO_DESK, None, None, None, 0,
        quote='a plain "deskpulse.exe 500" returns at once'),
    RunRow("Exit code", ["deskpulse.exe 0"], SCRIPT, FAULT, "0", 1, True, ACCESS_VIOLATION,
        quote="for an access violation 0xC0000005, which %ERRORLEVEL% shows as -1073741819", own_line=True),
    RunRow("Exit code", ["deskpulse.exe 0"], SCRIPT, EXIT_7, "0", 1, True, 7,
        quote="If the applet ends the process itself, the exit code is the one the applet gives", own_line=True),

    RunRow("From a login script", ["@echo off", 'start "" /wait "%~dp0deskpulse.exe" 500'], SCRIPT, STANDIN,
        "500", 501, True, 0, program=1, beside=True),
    RunRow("From a login script", ['"%~dp0deskpulse.exe" 500'], SCRIPT, STANDIN, "500", 501, True, 0, beside=True),
]

# The applet's crash through the launcher, which prints the whole exit code:
# (the quote it shows, the desk.cpl, the argument, its delay, the exit code).
LAUNCHER_RUNS = [
    ("for an access violation 0xC0000005, which %ERRORLEVEL% shows as -1073741819", FAULT, "0", 1, 0xC0000005),
    ("If the applet ends the process itself, the exit code is the one the applet gives", EXIT_7, "0", 1, 7),
]

# The schtasks lines, run from one .cmd file with the recorder in the place
# of schtasks.exe: (section, the lines in the README's order, the /tr text
# each /create line must hand schtasks, the task's command line).
SCHTASKS = ("From a scheduled task", [
    'schtasks /create /tn "deskpulse" /sc onlogon /tr "\\"%ProgramFiles(x86)%\\deskpulse\\deskpulse.exe\\" 500"',
    'schtasks /create /tn "deskpulse" /sc onlogon /tr "\\"%ProgramFiles%\\deskpulse\\deskpulse.exe\\" 500"',
    'schtasks /run /tn "deskpulse"',
    'schtasks /create /tn "deskpulse" /sc onlogon /tr "C:\\Tools\\deskpulse.exe &H1F4"',
    'schtasks /delete /tn "deskpulse" /f',
], [
    '"C:\\Program Files (x86)\\deskpulse\\deskpulse.exe" 500',
    '"C:\\Program Files\\deskpulse\\deskpulse.exe" 500',
    "C:\\Tools\\deskpulse.exe &H1F4",
])
# The program folders that the schtasks lines name by variable, as cmd.exe
# expands them on 64-bit Windows (by hand). A 32-bit prefix has no
# ProgramFiles(x86): the schtasks script sets it first, as 64-bit Windows has it.
PROGRAM_FOLDERS = [
    ("%ProgramFiles(x86)%", "C:\\Program Files (x86)"),
    ("%ProgramFiles%", "C:\\Program Files"),
]

# Reasons for what is not run.
POWERSHELL = "Wine's powershell.exe is a stub that prints nothing and exits 0"
CERTUTIL = "Wine's certutil.exe is a stub that prints nothing and exits 0"
SCHEDULER = ("what cmd.exe hands schtasks runs, with the recorder in its place; what the task scheduler "
             "then does does not: Wine's schtasks rejects /sc, and its /run exits 0 running nothing")
SYNOPSIS = 'the form of every command line; its arguments run as the rows of "Delay examples"'
TABLE = "a table of the number's forms, no command line"
INSTALL_FOLDERS = "not a command line: where the MSI puts the files, which check_msi.py checks under Wine"
MSIEXEC = ("needs the release's MSI and a Wine prefix of its own: release_msi_win32 and release_msi_win64 "
           "(tests/release/check_msi.py) run the same msiexec calls")
SIGNTOOL = "signtool comes with the Windows SDK, which Wine does not have"
DESK_CHECK = ("a look at the system folder, whose 32-bit one is Windows' choice (a 32-bit Wine prefix has no "
              "SysWOW64); the runs without desk.cpl under \"Exit code\" show what its absence gives")
PROVENANCE = ("a Linux command, not a Windows one: release_sbom and release_verify run it on the release, "
              "as downloaded")

# The indented lines that are not run: (section, the line, the reason).
NOT_RUN = [
    ("At a glance", "msiexec /i deskpulse-@VERSION@-win32.msi /qn /norestart", MSIEXEC),
    ("At a glance", 'if exist "%SystemRoot%\\SysWOW64\\" (if not exist "%SystemRoot%\\SysWOW64\\desk.cpl" echo '
     'desk.cpl is missing) else if not exist "%SystemRoot%\\System32\\desk.cpl" echo desk.cpl is missing', DESK_CHECK),
    ("The command line", "deskpulse.exe [delay]", SYNOPSIS),
    ("Typing the argument", "Start-Process -FilePath .\\deskpulse.exe -ArgumentList '&H1F4' -Wait", POWERSHELL),
    ("From a scheduled task", "$action = New-ScheduledTaskAction -Execute "
     "\"${env:ProgramFiles(x86)}\\deskpulse\\deskpulse.exe\" -Argument '500'", POWERSHELL),
    ("From a scheduled task", "$trigger = New-ScheduledTaskTrigger -AtLogOn", POWERSHELL),
    ("From a scheduled task", "$principal = New-ScheduledTaskPrincipal -GroupId 'S-1-5-32-545' -RunLevel Limited",
     POWERSHELL),
    ("From a scheduled task", "Register-ScheduledTask -TaskName 'deskpulse' -Action $action -Trigger $trigger"
     " -Principal $principal", POWERSHELL),
    ("From a scheduled task", "Unregister-ScheduledTask -TaskName 'deskpulse' -Confirm:$false", POWERSHELL),
    ("Version numbers", "(Get-Item .\\deskpulse.exe).VersionInfo.ProductVersion", POWERSHELL),
    ("Checking the download", "certutil -hashfile deskpulse-@VERSION@-win32.zip SHA256", CERTUTIL),
    ("Checking the download", "certutil -hashfile deskpulse-@VERSION@-win32.msi SHA256", CERTUTIL),
    ("Checking the download", "certutil -hashfile deskpulse.exe SHA256", CERTUTIL),
    ("Checking the download", "Get-FileHash .\\deskpulse-@VERSION@-win32.zip -Algorithm SHA256", POWERSHELL),
    ("Checking the download", "Get-FileHash .\\deskpulse-@VERSION@-win32.msi -Algorithm SHA256", POWERSHELL),
    ("Checking the download", "Get-FileHash .\\deskpulse.exe -Algorithm SHA256", POWERSHELL),
    ("Checking the download", "unzip -o deskpulse-@VERSION@-win32.zip deskpulse.exe", PROVENANCE),
    ("Checking the download", "sha256sum --ignore-missing -c SHA256SUMS", PROVENANCE),
    ("Deploying to many machines", "32-bit Windows:   C:\\Program Files\\deskpulse        (%ProgramFiles%)",
     INSTALL_FOLDERS),
    ("Deploying to many machines", "64-bit Windows:   C:\\Program Files (x86)\\deskpulse  (%ProgramFiles(x86)%)",
     INSTALL_FOLDERS),
    ("Deploying to many machines",
     'msiexec /i deskpulse-@VERSION@-win32.msi /qn /norestart /l*v "%TEMP%\\deskpulse-install.log"', MSIEXEC),
    ("Deploying to many machines",
     'msiexec /i deskpulse-@VERSION@-win32.msi INSTALLDIR="C:\\Tools\\deskpulse" /qn /norestart', MSIEXEC),
    ("Deploying to many machines", "msiexec /x deskpulse-@VERSION@-win32.msi /qn /norestart", MSIEXEC),
    ("Checking the signature", "Get-AuthenticodeSignature .\\deskpulse.exe", POWERSHELL),
    ("Checking the signature", "Get-AuthenticodeSignature .\\deskpulse-@VERSION@-win32.msi", POWERSHELL),
    ("Checking the signature", "signtool verify /pa /v deskpulse.exe", SIGNTOOL),
    ("Checking where it came from", "gpg --verify SHA256SUMS.asc SHA256SUMS", PROVENANCE),
    ("Checking where it came from", "make verify-release RELEASE=path/to/release", PROVENANCE),
]

# Indented lines that are not run, by a pattern of the whole line, for the
# tables of a section: (section, pattern, the reason). The tables of the
# number's forms: columns two spaces apart, or a column's text carried on
# under it.
NOT_RUN_PATTERNS = [
    ("The command line", r"(?!deskpulse\.exe )\S.*\S {2,}\S.*| {2,}\S.*", TABLE),
    # The removal by the release's product code, a GUID in braces.
    ("At a glance", r"msiexec /x \{[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\} /qn /norestart", MSIEXEC),
    ("Deploying to many machines", r"msiexec /x \{[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\} /qn /norestart",
     MSIEXEC),
]

# The README's claims that no run here shows, each by a quote that must stand
# in its text (blanks and line breaks as one space), with the reason.
UNTESTED_CLAIMS = [
    ("it refuses to start the program and shows its own message",
     "Windows' own message: Wine's loader writes an error line instead (the runs without desk.cpl check it)"),
    ("A desk.cpl that lacks the applet's entry point gives 0xC0000139 (-1073741511)",
     "Wine's loader starts the program all the same, and it crashes at its first call to the applet"),
    ("after its own crash report, where that is turned on",
     "Windows' crash report: Wine starts winedbg in its place, which the crash runs here turn off"),
]
