"""Cases for the differential test of the argument reader.

Each case is (kind, text): kind "N" reads the text as the argument text, "R"
hands a text that begins with "&" to the radix reader directly, "C" takes the
text as a whole command line. The tables hold cases with the results they
must give, written out by hand; the families walk the reader's limits; the
random texts come from a grammar that mixes well-formed and broken numbers.
"""

from fractions import Fraction

import reader_model

NEGATIVE_ZERO = "negative zero"
POSITIVE_ZERO = "zero"
OVERFLOW = Fraction(2 ** 127)

# Argument text -> what it reads as: an exact rational (the reader's value is
# the extended real nearest to it), a zero with its sign, or a named check.
NUMBER_TABLE = [
    (b"", POSITIVE_ZERO),
    (b"abc", POSITIVE_ZERO),
    (b".", POSITIVE_ZERO),
    (b"\r5", POSITIVE_ZERO),
    (b"-", NEGATIVE_ZERO),
    (b"-0", NEGATIVE_ZERO),
    (b"- 1", NEGATIVE_ZERO),
    (b"+-1", POSITIVE_ZERO),
    (b"--1", NEGATIVE_ZERO),
    (b"-&H10", NEGATIVE_ZERO),
    (b"-&", NEGATIVE_ZERO),
    (b"-&17", NEGATIVE_ZERO),
    (b"+.5", Fraction(1, 2)),
    (b"5.", Fraction(5)),
    (b"5.e1", Fraction(50)),
    (b"1.2.3", Fraction(12, 10)),
    (b"12abc", Fraction(12)),
    (b" 7", Fraction(7)),
    (b"\t \n7", Fraction(7)),
    (b"500 600", Fraction(500)),
    (b"00012", Fraction(12)),
    (b"0.000", POSITIVE_ZERO),
    (b"0e99999", POSITIVE_ZERO),
    (b"00.05", Fraction(5, 100)),
    (b"1e", Fraction(1)),
    (b"1e+", Fraction(1)),
    (b"1e-", Fraction(1)),
    (b"1ex", Fraction(1)),
    (b"1ee3", Fraction(1)),
    (b"1e+-3", Fraction(1)),
    (b"1e3.5", Fraction(1000)),
    (b"1e-3", Fraction(1, 1000)),
    (b"1d2", Fraction(100)),
    (b"1D-2", Fraction(1, 100)),
    (b"1234567890123456789012", Fraction(1234567890123456780032)),
    (b"12345678901234567890.5", Fraction(12345678901234567800)),
    (b"3.000000000000000000000000001", Fraction(3)),
    (b"9.9e4931", "close to 9.9e4931"),
    (b"1e4932", OVERFLOW),
    (b"-1e5000", -OVERFLOW),
    (b"1e10000", OVERFLOW),
    (b"1e99999", OVERFLOW),
    (b"1e65536", OVERFLOW),
    (b"1e-65536", POSITIVE_ZERO),
    (b"7" * 25000 + b"e9999", OVERFLOW),
    (b"." + b"0" * 25000 + b"1e-9999", POSITIVE_ZERO),
    (b"1e-4932", "a denormal"),
    (b"1e-4933", POSITIVE_ZERO),
    (b"123456789012345678e-4940", POSITIVE_ZERO),
]

# Argument text -> the delay in milliseconds.
DELAY_TABLE = [
    (b"", 1),
    (b"500", 501),
    (b"0.5", 2),
    (b"1.5", 2),
    (b"2.5", 4),
    (b"-0.5", 0),
    (b"-1", 0),
    (b"-1.5", 0),
    (b"4294967293", 4294967294),
    # Sums outside 0 .. 4294967294 are held at the ends of the range: -1 must
    # not become "no time-out", and large sums must not wrap to short waits.
    (b"-2", 0),
    (b"-1e300", 0),
    (b"4294967293.5", 4294967294),
    (b"4294967294", 4294967294),
    (b"4294967295", 4294967294),
    (b"1e20", 4294967294),
    (b"&H7FFFFFFFFFFFFFFF?", 4294967294),
    (b"&H8000000000000000", 0),
]

# Command line -> (argument text, number read).
COMMAND_TABLE = [
    (b"prog.exe 500", b"500", 500),
    (b"prog.exe  500  ", b"500  ", 500),
    (b'"a b.exe" 500', b"500", 500),
    (b'"a b.exe"500', b"500", 500),
    (b'"a.exe"\t500', b"\t500", 500),
    (b"prog.exe\t500", b"\t500", 500),
    (b"prog.exe\x01 9", b"\x01 9", 0),
    (b"  500", b"500", 500),
    (b" prog.exe 500", b"prog.exe 500", 0),
    (b"pr\xe9g\xff.exe 7", b"7", 7),
    (b"prog.exe", b"", 0),
    (b"prog.exe  ", b"", 0),
    (b'"a.exe"', b"", 0),
    (b'"a.exe 500', b"", 0),
    (b"", b"", 0),
    (b'"a\\"b.exe" 5', b'b.exe" 5', 0),
    (b"\tprog.exe 7", b"7", 7),
]

# Radix text -> the integer it reads as (0 when the reading fails).
RADIX_TABLE = [
    (b"&H10", 16),
    (b"&h1f", 31),
    (b"&H1G", 1),
    (b"&H10 20", 16),
    (b"&HFFFF", -1),
    (b"&H8000", -32768),
    (b"&H0FFFF", 65535),
    (b"&HFFFF&", 65535),
    (b"&HFFFF%", -1),
    (b"&H10000", 65536),
    (b"&HFFFFFFFF", -1),
    (b"&HFFFFFFFF&", -1),
    (b"&HFFFFFFFF&&", 4294967295),
    (b"&H0FFFFFFFF", 4294967295),
    (b"&H80000000&", -2147483648),
    (b"&HFFFFFFFFFFFFFFFF", -1),
    (b"&H0FFFFFFFFFFFFFFFF", -1),
    (b"&H1FFFFFFFFFFFFFFFF", 0),
    (b"&H" + b"0" * 20 + b"1", 1),
    (b"&HFF?", 255),
    (b"&HFFFF??", 65535),
    (b"&H7FFFFFFFFFFFFFFF?", 2 ** 63 - 1),
    (b"&HFFFFFFFFFFFFFFFF?", 0),
    (b"&H10%", 16),
    (b"&O17", 15),
    (b"&O2" + b"0" * 21, 0),
    (b"&17", 15),
    (b"&Q7", 7),
    (b"&08", 0),
    (b"&B101", 5),
    (b"&B2", 0),
    (b"&BF", 0),
    (b"&B" + b"1" * 64, -1),
    (b"&B" + b"1" * 65, 0),
    (b"&H", 0),
    (b"&", 0),
    (b"&Z1", 0),
    (b"& H10", 0),
    (b"&H-1", 0),
]


def table_cases():
    for text, _ in NUMBER_TABLE:
        yield ("N", text)
    for text, _ in DELAY_TABLE:
        yield ("N", text)
    for line, _, _ in COMMAND_TABLE:
        yield ("C", line)
    for text, _ in RADIX_TABLE:
        yield ("N", text)
        yield ("N", b" \t" + text)
        yield ("R", text)


# Scales around the reader's limits and exponents where the table's powers
# change how they are combined.
EDGE_EXPONENTS = [-9999, -4951, -4950, -4940, -4934, -4933, -4932, -4931, -4930, -4920, -4915,
                  -4097, -4096, -4095, -2048, -1000, -300, -64, -20, -19, -18, -17, -9, -8, -7,
                  -1, 0, 1, 7, 8, 9, 16, 17, 18, 19, 20, 64, 300, 1000, 2048, 4095, 4096, 4097,
                  4913, 4914, 4915, 4920, 4930, 4931, 4932, 4933, 9999]


def random_digits(rng, count, first_nonzero=True):
    digits = [rng.choice("0123456789") for _ in range(count)]
    if first_nonzero and count:
        digits[0] = rng.choice("123456789")
    return "".join(digits)


def significant_digit_family(rng):
    """17, 18, 19 and more significant digits, the point anywhere, every edge scale."""
    for n in (1, 2, 17, 18, 19, 20, 21, 30):
        mantissas = [random_digits(rng, n), random_digits(rng, n), "9" * n, "1" + "0" * (n - 1)]
        if n > 18:
            # The digits past the 18th are dropped: these all read the same.
            kept = random_digits(rng, 18)
            mantissas += [kept + "5" * (n - 18), kept + "9" * (n - 18), kept + "0" * (n - 18)]
        for digits in mantissas:
            for x in EDGE_EXPONENTS:
                exponent = x - n  # the scale t is then x
                yield ("N", ("%se%d" % (digits, exponent)).encode())
            for point in (0, 1, n // 2, n):
                text = digits[:point] + "." + digits[point:]
                for x in (-4932, -20, 0, 5, 4931):
                    yield ("N", ("%sE%+d" % (text, x - point)).encode())


def leading_zero_family(rng):
    """Zeros before the first significant digit, before and after the point."""
    for zeros in (0, 1, 2, 17, 18, 19, 20, 100, 4913, 4931, 4932, 4933, 4950, 5000):
        z = "0" * zeros
        for digits in ("1", "5", random_digits(rng, 18), random_digits(rng, 19)):
            yield ("N", (z + digits).encode())
            yield ("N", ("-" + z + digits + ".25").encode())
            # After the point the zeros lower the scale; the exponent lifts it
            # back to around the limits.
            for x in (0, zeros - 4933, zeros - 4932, zeros - 4931, zeros, zeros + 4931, zeros + 4932):
                yield ("N", ("0." + z + digits + "e%d" % x).encode())
                yield ("N", ("." + z + digits + "d%d" % x).encode())
        yield ("N", ("0." + z).encode())
        yield ("N", (z + ".e5").encode())
        yield ("N", ("-" + z + "e-5").encode())


def exponent_cap_family(rng):
    """Exponents at the cap and far beyond, with mantissas that bring the scale
    back to the limits."""
    spellings = ["9998", "9999", "10000", "99999", "0009999", "00000000000000000001",
                 "1" + "0" * 30, "9" * 40, "65536", "4294967296", "18446744073709551617"]
    for spelling in spellings:
        for sign in ("", "+", "-"):
            for letter in ("e", "E", "d", "D"):
                yield ("N", ("1" + letter + sign + spelling).encode())
            yield ("N", ("0.000" + "e" + sign + spelling).encode())
            yield ("N", (random_digits(rng, 25) + "e" + sign + spelling).encode())
    # With the exponent held at 9999 the point position alone decides.
    for t in (-4934, -4933, -4932, -4931, 4931, 4932, 4933, 4934):
        count = t + 9999
        yield ("N", (random_digits(rng, count) + "e-9999").encode())
        yield ("N", (random_digits(rng, count) + "e-99999").encode())
        zeros = 9999 - t
        yield ("N", ("." + "0" * zeros + random_digits(rng, 19) + "e9999").encode())
        yield ("N", ("." + "0" * zeros + "1e10000").encode())


def scale_limit_family(rng):
    """Scales t around both limits for short and long mantissas, and scales in
    range whose power of ten is already infinite."""
    for t in list(range(4926, 4937)) + list(range(-4937, -4912)):
        for n in (1, 2, 9, 17, 18, 19, 25):
            for digits in (random_digits(rng, n), "9" * n, "1" + "0" * (n - 1)):
                yield ("N", ("%se%d" % (digits, t - n)).encode())
                yield ("N", ("-%s.%se%d" % (digits[:1], digits[1:], t - 1)).encode())


def power_family(rng):
    """Every power of ten the reader can form, multiplying and dividing, with a
    one-digit and an 18-digit significand."""
    longest = random_digits(rng, 18)
    for j in range(0, 4932):
        yield ("N", b"1e%d" % j)
        yield ("N", b"1e-%d" % j)
        yield ("N", ("%se-%d" % (longest, j)).encode())
        if j <= 4914:
            yield ("N", ("%se%d" % (longest, j)).encode())
    for j in range(4932, 4951):
        yield ("N", ("%se-%d" % (longest, j)).encode())


def decimal_text(numerator, denominator, digits):
    """The first `digits` significant decimal digits of numerator/denominator
    (truncated), as "d.ddd...e<x>"."""
    # Estimate the decimal exponent from the bit lengths, then correct it.
    exponent = int((numerator.bit_length() - denominator.bit_length()) * 0.30102999566398120) - 2
    while True:
        low = numerator * 10 ** -exponent if exponent < 0 else numerator
        high = denominator if exponent < 0 else denominator * 10 ** exponent
        if low < 10 * high:
            break
        exponent += 1
    scaled = low * 10 ** (digits - 1) // high
    text = str(scaled)
    return "%s.%se%d" % (text[0], text[1:], exponent)


def denormal_boundary_family(rng):
    """Decimal texts around the smallest normal 2^-16382 and inside the denormals:
    each neighbour, each halfway point, written with 17 to 25 digits."""
    unit = 1 << 16445  # the denormal quantum is 1 / unit
    points = []
    for base in (1 << 63, 1 << 62, 1 << 61, 3 << 60, (1 << 59) + 12345, 1 << 58):
        for offset in range(-3, 4):
            points.append((2 * (base + offset), 2 * unit))
            points.append((2 * (base + offset) + 1, 2 * unit))  # halfway
    for numerator, denominator in points:
        for digits in (17, 18, 19, 20, 25):
            text = decimal_text(numerator, denominator, digits)
            yield ("N", text.encode())
            # The same digits rounded up in the last place.
            mantissa, exponent = text.split("e")
            whole = int(mantissa.replace(".", "")) + 1
            yield ("N", ("%d.%se%s" % (whole // 10 ** (digits - 1), str(whole)[1:], exponent)).encode())
    for _ in range(300):
        # Random texts from the smallest readable value up past the boundary.
        yield ("N", ("%s.%se%d" % (rng.choice("123456789"), random_digits(rng, 19, False),
                                   rng.randint(-4933, -4930))).encode())


def long_text_family(rng):
    """Texts of 25,000 and 40,000 digits."""
    for size in (25000, 40000):
        yield ("N", b"7" * size + b"e9999")
        yield ("N", b"7" * size + b"e-9999")
        yield ("N", b"." + b"0" * size + b"1e-9999")
        yield ("N", b"." + b"0" * size + b"1e9999")
        yield ("N", b"0" * size + b"1")
        yield ("N", b"0" * size)
        yield ("N", b"-0." + b"0" * size + b"e99999")
        yield ("N", random_digits(rng, size).encode())
        yield ("N", ("." + random_digits(rng, size)).encode())
        yield ("N", (random_digits(rng, size) + "e-" + str(size - 5)).encode())
        yield ("N", ("0." + "0" * (size - 9995) + random_digits(rng, 30) + "e9999").encode())
        yield ("N", b"&H" + b"0" * size + b"1F4")
        yield ("N", b"&B" + b"0" * size + b"1" * 64)
        yield ("N", b" " * size + b"42")
        yield ("C", b"prog.exe " + b" " * size + b"9" * size)


# Each radix's digit text for a value, in upper or lower case.
SPELL = {
    16: lambda v, upper: (("%X" if upper else "%x") % v).encode(),
    8: lambda v, upper: ("%o" % v).encode(),
    2: lambda v, upper: ("{:b}".format(v)).encode(),
}
# The radix letters of both cases, from the model's one list of them.
LETTERS = {radix: (letters + letters.lower()).encode() for radix, letters, _ in reader_model.RADIXES}
RADIX_FORMS = [(LETTERS[radix], radix, SPELL[radix]) for radix in sorted(LETTERS, reverse=True)] + [
    (b"", 8, SPELL[8])]  # (letters, radix, digit text for a value); no letter: octal
RADIX_BOUNDARIES = [0, 1, 7, 2 ** 15 - 1, 2 ** 15, 2 ** 15 + 1, 2 ** 16 - 1, 2 ** 16, 2 ** 31 - 1, 2 ** 31,
                    2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 63 - 1, 2 ** 63, 2 ** 63 + 1, 2 ** 64 - 1,
                    2 ** 64, 2 ** 64 + 1, 2 ** 65]
SUFFIXES = [b"", b"%", b"&", b"&&", b"?", b"??", b"???", b"????", b"&&&", b"&?", b"?&", b"x", b" 7",
            b"%&", b"\x80"]


def radix_family(rng):
    """Each radix at each width boundary, with and without leading zeros, with
    every suffix."""
    for letters, radix, spell in RADIX_FORMS:
        for letter in (letters or [None]):
            prefix = b"&" if letter is None else b"&" + bytes([letter])
            for value in RADIX_BOUNDARIES:
                for zeros in (0, 1, 3):
                    digits = b"0" * zeros + spell(value, rng.random() < 0.5)
                    for suffix in SUFFIXES:
                        text = prefix + digits + suffix
                        yield ("R", text)
                        yield ("N", text)


def delay_family(rng):
    """Numbers a hair away from the halfway points and the ends of the delay's
    range, where x + 1 formed with fewer bits would round the other way."""
    for base in (-3, -2, -1, 0, 1, 2, 3, 1000, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 5, 2 ** 32 - 4,
                 2 ** 32 - 3, 2 ** 32 - 2, 2 ** 32 - 1):
        whole = "%d" % abs(base) if base >= 0 else "%d" % (abs(base) - 1)
        sign = "" if base >= 0 else "-"
        for places in (1, 2, 10, 15, 16, 17, 18, 19, 20, 25):
            for fraction in ("5", "4" + "9" * (places - 1), "5" + "0" * (places - 2) + "1" if places > 1 else "6",
                             "9" * places, "0" * (places - 1) + "1"):
                yield ("N", ("%s%s.%s" % (sign, whole, fraction)).encode())
                yield ("N", ("%s%s.%s" % ("-" if base >= 0 else "", whole, fraction)).encode())


COMMAND_NAMES = [b"prog.exe", b'"C:\\Program Files\\a b.exe"', b'"a.exe"', b'""', b"", b" ",
                 b"  ", b"\xe9\xff.exe", b"\tprog", b"a", b'"unclosed', b"prog.exe\t", b"p\x01"]


def command_family(rng):
    """Program names of each form before each kind of argument text."""
    tails = [b"", b"500", b" 500", b"\t500", b"\r5", b"-1", b"&HFFFF&", b"  ", b'"7"', b"1e-3 x"]
    for name in COMMAND_NAMES:
        for gap in (b"", b" ", b"   ", b"\t", b"\x01"):
            for tail in tails:
                yield ("C", name + gap + tail)


def structured_cases(rng):
    yield from table_cases()
    yield from significant_digit_family(rng)
    yield from leading_zero_family(rng)
    yield from exponent_cap_family(rng)
    yield from scale_limit_family(rng)
    yield from power_family(rng)
    yield from denormal_boundary_family(rng)
    yield from long_text_family(rng)
    yield from delay_family(rng)
    yield from radix_family(rng)
    yield from command_family(rng)


# The random grammar. Blanks, junk and trailers; the carriage return is no blank.
BLANK_CHOICES = [b""] * 12 + [b" ", b" ", b"\t", b"\n", b"  \t\n", b"\r", b" \r", b"\x0b", b"\x0c"]
SIGN_CHOICES = [b""] * 8 + [b"-"] * 4 + [b"+"] * 2 + [b"--", b"+-", b"-+", b"- ", b"-\t", b"+&"]
LETTER_CHOICES = b"EeDdEeDdxX"
TRAILERS = [b"", b"", b"", b" 600", b"abc", b".5", b".", b"e3", b"\x80", b"\xff", b"&", b"%", b"?",
            b"\r", b"\x00" b"9", b"-", b"+"]
RADIX_LETTER_CHOICES = b"".join(LETTERS.values()) * 2 + b"ZGx&- 8\xb5"
HEX_DIGITS = b"0123456789abcdefABCDEF"


def random_digit_run(rng):
    roll = rng.random()
    if roll < 0.2:
        count = 0
    elif roll < 0.6:
        count = rng.randint(1, 5)
    elif roll < 0.9:
        count = rng.randint(6, 21)
    elif roll < 0.99:
        count = rng.randint(22, 60)
    else:
        count = rng.randint(61, 400)
    if count and rng.random() < 0.25:
        zeros = rng.randint(1, 6)
        return b"0" * zeros + random_digits(rng, count).encode()
    return random_digits(rng, count, rng.random() < 0.8).encode()


def random_exponent(rng):
    roll = rng.random()
    if roll < 0.15:
        return b""
    if roll < 0.5:
        return str(rng.randint(0, 40)).encode()
    if roll < 0.85:
        return str(rng.randint(4890, 4960)).encode()
    if roll < 0.95:
        return str(rng.randint(0, 10050)).encode()
    return random_digits(rng, rng.randint(5, 30), rng.random() < 0.7).encode()


def random_decimal(rng):
    text = rng.choice(SIGN_CHOICES) + random_digit_run(rng)
    if rng.random() < 0.5:
        text += b"." + random_digit_run(rng)
        if rng.random() < 0.05:
            text += b"." + random_digit_run(rng)
    if rng.random() < 0.7:
        text += bytes([rng.choice(LETTER_CHOICES)])
        text += rng.choice([b"", b"", b"+", b"-", b"-", b"+-", b" "])
        text += random_exponent(rng)
    return text


def random_focused(rng):
    """A well-formed decimal aimed at a narrow band: the denormals and the
    smallest normals, the top of the range, or the ends and halfway points of
    the delay's range."""
    band = rng.random()
    count = rng.choice([1, 2, 5, 16, 17, 18, 19, 20, 24])
    digits = random_digits(rng, count)
    if band < 0.4:
        t = rng.randint(-4933, -4930)
    elif band < 0.6:
        t = rng.randint(4929, 4933)
    else:
        whole = rng.choice([0, 1, 2, 3, 4294967292, 4294967293, 4294967294, 4294967295])
        fraction = rng.choice(["5", "4" + "9" * 18, "5" + "0" * 17 + "1", random_digits(rng, 20, False)])
        return (rng.choice(["", "-"]) + "%d.%s" % (whole, fraction)).encode()
    point = rng.randint(0, count)
    return ("%s%s.%se%d" % (rng.choice(["", "-"]), digits[:point], digits[point:], t - point)).encode()


def random_radix(rng):
    text = b"&"
    if rng.random() < 0.85:
        text += bytes([rng.choice(RADIX_LETTER_CHOICES)])
    if rng.random() < 0.3:
        text += b"0" * rng.randint(1, 30)
    width = rng.choice([rng.randint(0, 4), rng.randint(4, 8), rng.randint(8, 12), rng.randint(14, 17),
                        rng.randint(20, 23), rng.randint(60, 66)])
    pool = rng.choice([HEX_DIGITS, b"01234567", b"01", b"0123456789", b"01234567ZG8"])
    text += bytes(rng.choice(pool) for _ in range(width))
    text += rng.choice(SUFFIXES)
    return text


def random_bytes(rng):
    return bytes(rng.randrange(256) for _ in range(rng.randint(0, 12)))


def random_argument(rng):
    roll = rng.random()
    if roll < 0.6:
        body = random_decimal(rng)
    elif roll < 0.7:
        body = random_focused(rng)
    elif roll < 0.95:
        body = random_radix(rng)
    else:
        body = random_bytes(rng)
    text = rng.choice(BLANK_CHOICES) + body + rng.choice(TRAILERS)
    if rng.random() < 0.03:
        # A byte from the upper half, or any byte, somewhere inside.
        at = rng.randint(0, len(text))
        text = text[:at] + bytes([rng.randrange(0x80, 0x100) if rng.random() < 0.7 else rng.randrange(256)]) \
            + text[at:]
    return text


def random_command_line(rng):
    name = rng.choice(COMMAND_NAMES)
    if rng.random() < 0.3:
        name = bytes(rng.choice(b"abc.\"\\ \t\x01\xe9") for _ in range(rng.randint(0, 8)))
    gap = rng.choice([b"", b" ", b"  ", b"\t", b"\x01", b"\r"])
    return (name + gap + random_argument(rng)).replace(b"\x00", b"\x01")


def random_case(rng):
    roll = rng.random()
    if roll < 0.85:
        return ("N", random_argument(rng))
    if roll < 0.95:
        return ("C", random_command_line(rng))
    return ("R", random_radix(rng))
