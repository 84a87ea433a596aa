"""What the tests expect of the program and of the stand-in applet, each fact
written here once, by hand: the tests take them from here and never from the
program's own sources, so that a change of the program that the tests were
not told of fails them.

CMake reads the NAME = VALUE lines below that hold a plain number or a quoted
text (deskpulse_test_fact in the top CMakeLists.txt) and hands them to the C
and C++ tests as compile definitions: the flow transcripts (tests/flow) and
the stand-in applet (standin.c). Keep those lines in that form.

Python 3 standard library only.
"""

# The program.
HOLD_MS = 1000   # ms the main thread holds between starting the worker and CPL_STOP
START_TEXT = "3"  # the text CPL_STARTWPARMSW carries, a wide string: the Display applet's page
# The applet's calls, in order: these on the worker (only the first when
# CPL_INIT answers 0), then these on the main thread once the hold is over.
WORKER_CALLS = ("CPL_INIT", "CPL_INQUIRE", "CPL_STARTWPARMSW")
MAIN_CALLS = ("CPL_STOP", "CPL_EXIT")

# The stand-in applet's answers and waits when its DESKPULSE_STANDIN_*
# settings leave them unset.
STANDIN_INIT_RESULT = 1      # what CPL_INIT returns
STANDIN_LDATA = 0x5EED       # the lData that CPL_INQUIRE stores
STANDIN_START_MS = 0         # ms CPL_STARTWPARMSW takes
STANDIN_STOP_MS = 0          # ms CPL_STOP takes


def calls(opened=True):
    """The applet's calls in order; opened False: CPL_INIT answered 0, and
    the worker went no further."""
    return list(WORKER_CALLS if opened else WORKER_CALLS[:1]) + list(MAIN_CALLS)


def start_text_units():
    """The start text's UTF-16 code units as the records write them (four
    hex digits each, comma-separated), the terminating zero included."""
    wide = (START_TEXT + "\0").encode("utf-16-le")
    return ",".join("%04x" % int.from_bytes(wide[i:i + 2], "little") for i in range(0, len(wide), 2))
