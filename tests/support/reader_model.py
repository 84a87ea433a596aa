"""A reference model of the delay argument, in exact arithmetic.

It reads the argument text the way the program must: the command tail behind
the program name, the decimal reader with its 18 kept digits and its scale
limits, the radix reader with its sign rules, and the delay as the number plus
one rounded to whole milliseconds. Every floating-point operation of the
reader is done on exact rationals and then rounded to the x87 extended real
as the hardware rounds: 64-bit significand, nearest with ties to even, gradual
underflow down to 2^-16445, infinity beyond the largest value.

Values are plain tuples (negative, significand, exponent): the number is
(-1)^negative x significand x 2^exponent, significand 0 is a (signed) zero
and significand None is infinity.
"""

# The extended real: 64 significand bits with an explicit integer bit, a
# 15-bit exponent biased by 16383.
SIGNIFICAND_BITS = 64
EXPONENT_BIAS = 16383
# Smallest normal 2^-16382; below it the quantum stays that of the smallest
# normal's last bit, 2^-16445 (denormals).
MIN_NORMAL_EXPONENT = -16382
DENORMAL_QUANTUM_EXPONENT = MIN_NORMAL_EXPONENT - (SIGNIFICAND_BITS - 1)
# Values of 2^16384 or more after rounding overflow to infinity.
OVERFLOW_EXPONENT = 16384

# The decimal reader's limits.
KEPT_DIGITS = 18            # digits past these are dropped, not rounded
EXPONENT_CAP = 9999         # an exponent's magnitude never exceeds this
UPPER_SCALE_LIMIT = 4933    # t at or above: the overflow value
LOWER_SCALE_LIMIT = -4933   # t at or below: zero
OVERFLOW_VALUE = (False, 1, 127)
LARGEST_TABLE_POWER = 4096

# The delay's range: 0xFFFFFFFF would mean "no time-out" to the platform.
LONGEST_DELAY = 4294967294

ZERO = (False, 0, 0)
NEGATIVE_ZERO = (True, 0, 0)


def round_to_extended(negative, numerator, denominator, shift):
    """The extended real nearest to (-1)^negative x numerator/denominator x 2^shift,
    ties to even, with gradual underflow and overflow to infinity."""
    if numerator == 0:
        return (negative, 0, 0)
    # e = floor(log2(numerator / denominator))
    e = numerator.bit_length() - denominator.bit_length()
    if e >= 0:
        if numerator < (denominator << e):
            e -= 1
    elif (numerator << -e) < denominator:
        e -= 1
    quantum = max(e + shift - (SIGNIFICAND_BITS - 1), DENORMAL_QUANTUM_EXPONENT)
    scale = shift - quantum
    if scale >= 0:
        top, bottom = numerator << scale, denominator
    else:
        top, bottom = numerator, denominator << -scale
    whole, rest = divmod(top, bottom)
    twice = 2 * rest
    if twice > bottom or (twice == bottom and whole & 1):
        whole += 1
    if whole == 0:
        return (negative, 0, 0)
    if whole.bit_length() + quantum > OVERFLOW_EXPONENT:
        return (negative, None, 0)
    return (negative, whole, quantum)


def exact_integer(value):
    """An integer of at most 64 significant bits as an extended real (exact)."""
    return (value < 0, abs(value), 0)


def negate(value):
    return (not value[0], value[1], value[2])


def multiply(a, b):
    negative = a[0] != b[0]
    if a[1] is None or b[1] is None:
        return (negative, None, 0)  # the reader never multiplies 0 by infinity
    return round_to_extended(negative, a[1] * b[1], 1, a[2] + b[2])


def divide(a, b):
    negative = a[0] != b[0]
    if b[1] is None:
        return (negative, 0, 0)  # finite / infinity
    return round_to_extended(negative, a[1], b[1], a[2] - b[2])


def add(a, b):
    """a + b for finite values, rounded; an exact zero sum is +0 (nearest)."""
    low = min(a[2], b[2])
    total = (-1 if a[0] else 1) * (a[1] << (a[2] - low)) + (-1 if b[0] else 1) * (b[1] << (b[2] - low))
    if total == 0:
        both_negative = a[0] and b[0]
        return (both_negative, 0, 0)
    return round_to_extended(total < 0, abs(total), 1, low)


def exact_fraction(value):
    """The value as (numerator, denominator), or None for infinity."""
    negative, significand, exponent = value
    if significand is None:
        return None
    sign = -1 if negative else 1
    if exponent >= 0:
        return (sign * (significand << exponent), 1)
    return (sign * significand, 1 << -exponent)


def encode(value):
    """(sign, biased exponent, 64-bit significand) as the x87 stores it."""
    negative, significand, exponent = value
    sign = 1 if negative else 0
    if significand is None:
        return (sign, 0x7FFF, 1 << 63)
    if significand == 0:
        return (sign, 0, 0)
    top = significand.bit_length() - 1 + exponent  # floor(log2 |value|)
    if top < MIN_NORMAL_EXPONENT:
        return (sign, 0, significand << (exponent - DENORMAL_QUANTUM_EXPONENT))
    shift = (SIGNIFICAND_BITS - 1) - (significand.bit_length() - 1)
    bits = significand << shift if shift >= 0 else significand >> -shift
    return (sign, top + EXPONENT_BIAS, bits)


def raw_text(value):
    """Sign and exponent word, colon, significand: 'SSSS:MMMMMMMMMMMMMMMM'."""
    sign, biased, bits = encode(value)
    return "%04x:%016x" % ((sign << 15) | biased, bits)


def hex_float(value):
    """The same text the unit tests print for an extended real."""
    sign, biased, bits = encode(value)
    prefix = "-" if sign else ""
    if biased == 0x7FFF:
        return prefix + ("nan" if (bits << 1) & ((1 << 64) - 1) else "inf")
    if biased == 0 and bits == 0:
        return prefix + "0x0p+0"
    if biased == 0:
        return "%s0x%xp-16445" % (prefix, bits)
    return "%s0x1.%016xp%+d" % (prefix, (bits << 1) & ((1 << 64) - 1), biased - EXPONENT_BIAS)


# The powers-of-ten table: 10^0 .. 10^7 exact, then 10^(8 x 2^i) for i = 0..9,
# each the extended real nearest to the exact power.
SMALL_POWERS = [exact_integer(10 ** i) for i in range(8)]
LARGE_POWERS = [round_to_extended(False, 10 ** (8 << i), 1, 0) for i in range(10)]

_power_cache = {}


def power_of_ten(j):
    """10^j for j >= 1, built from the table in the reader's fixed order."""
    cached = _power_cache.get(j)
    if cached is not None:
        return cached
    if j > LARGEST_TABLE_POWER:
        start, rest = LARGE_POWERS[9], j - LARGEST_TABLE_POWER
    else:
        start, rest = exact_integer(1), j
    partial = SMALL_POWERS[rest % 8]
    bits, i = rest // 8, 0
    while bits:
        if bits & 1:
            partial = multiply(partial, LARGE_POWERS[i])
        bits >>= 1
        i += 1
    result = multiply(start, partial)
    _power_cache[j] = result
    return result


DIGITS = b"0123456789"
BLANKS = b" \t\n"
EXPONENT_LETTERS = b"EeDd"


def read_number(text):
    """The number at the start of the argument text (bytes) as an extended real."""
    length = len(text)
    at = 0
    while at < length and text[at] in BLANKS:
        at += 1
    if at < length and text[at] == 0x26:  # "&"
        return exact_integer(read_radix(text[at:]))

    negative = False
    if at < length and text[at] in b"+-":
        negative = text[at] == 0x2D
        at += 1

    significand = 0
    count = 0          # n
    point = None       # p once the point is read
    any_digit = False
    while at < length:
        byte = text[at]
        if byte == 0x2E and point is None:
            point = count
        elif 0x30 <= byte <= 0x39:
            any_digit = True
            if byte == 0x30 and count == 0:
                if point is not None:
                    point -= 1
            else:
                count += 1
                if count <= KEPT_DIGITS:
                    significand = significand * 10 + (byte - 0x30)
        else:
            break
        at += 1
    if point is None:
        point = count

    if not any_digit:
        return (negative, 0, 0)

    exponent = 0
    if at < length and text[at] in EXPONENT_LETTERS:
        at += 1
        exponent_negative = False
        if at < length and text[at] in b"+-":
            exponent_negative = text[at] == 0x2D
            at += 1
        while at < length and 0x30 <= text[at] <= 0x39:
            exponent = min(exponent * 10 + (text[at] - 0x30), EXPONENT_CAP)
            at += 1
        if exponent_negative:
            exponent = -exponent

    if count == 0:
        return (negative, 0, 0)

    scale = point + exponent
    if scale >= UPPER_SCALE_LIMIT:
        magnitude = OVERFLOW_VALUE
    elif scale <= LOWER_SCALE_LIMIT:
        magnitude = ZERO
    else:
        k = scale - min(count, KEPT_DIGITS)
        m = exact_integer(significand)
        if k > 0:
            magnitude = multiply(m, power_of_ten(k))
        elif k < 0:
            magnitude = divide(m, power_of_ten(-k))
        else:
            magnitude = m
    return negate(magnitude) if negative else magnitude


# The radix letters, upper case (lower case reads the same), of each radix:
# the one list of them on the test side. CMake reads these three lines for
# the radix fuzz target's forms (tests/reader/fuzz); keep each a text in
# double quotes.
HEX_LETTERS = "H"
OCTAL_LETTERS = "OQ"
BINARY_LETTERS = "B"
# Each radix with its letters and its bits per digit. A byte that is no
# radix letter means octal and stays as the first digit candidate.
RADIXES = ((16, HEX_LETTERS, 4), (8, OCTAL_LETTERS, 3), (2, BINARY_LETTERS, 1))
# Byte -> (radix, bits per digit), either case.
RADIX_LETTERS = {ord(letter): (radix, width) for radix, letters, width in RADIXES
                 for letter in letters + letters.lower()}
ACCUMULATOR_LIMIT = 1 << 64


def digit_value(byte):
    if 0x61 <= byte <= 0x7A:
        byte -= 0x20
    if 0x30 <= byte <= 0x39:
        return byte - 0x30
    if 0x41 <= byte <= 0x5A:
        return byte - 0x41 + 10
    return None


def read_radix(text):
    """The signed integer of a radix form; text begins at the "&". 0 on failure."""
    length = len(text)
    at = 1
    if at >= length:
        return 0
    radix, width = RADIX_LETTERS.get(text[at], (8, 3))
    if text[at] in RADIX_LETTERS:
        at += 1
    if at >= length:
        return 0
    value = digit_value(text[at])
    if value is None or value >= radix:
        return 0
    accumulator = value
    leading_zero = value == 0
    at += 1
    while at < length:
        value = digit_value(text[at])
        if value is None or value >= radix:
            break
        accumulator = (accumulator << width) + value
        if accumulator >= ACCUMULATOR_LIMIT:
            return 0
        at += 1

    suffix = None
    if at < length:
        if text[at] == 0x25:
            suffix = "%"
        elif text[at] == 0x3F:
            suffix = "?"
        elif text[at] == 0x26:
            suffix = "&&" if at + 1 < length and text[at + 1] == 0x26 else "&"

    v = accumulator
    if suffix == "?":
        return v if v < (1 << 63) else 0
    if leading_zero or v >= (1 << 32):
        return v - (1 << 64) if v >= (1 << 63) else v
    if suffix == "&&":
        return v
    if v >= (1 << 16):
        return v - (1 << 32) if v >= (1 << 31) else v
    if suffix == "&":
        return v
    return v - (1 << 16) if v >= (1 << 15) else v


def find_command_tail(command_line):
    """Offset of the argument text in the command line (bytes, up to a zero byte)."""
    end = command_line.find(b"\0")
    line = command_line if end < 0 else command_line[:end]
    length = len(line)
    if length == 0:
        return 0
    if line[0] == 0x22:
        close = line.find(b'"', 1)
        if close < 0:
            return length
        at = close + 1
        while at < length and line[at] == 0x20:
            at += 1
        return at
    at = 1
    if line[0] != 0x20:
        while at < length and line[at] > 0x20:
            at += 1
        if at >= length or line[at] != 0x20:
            return at
    while at < length and line[at] == 0x20:
        at += 1
    return at


def command_tail(command_line):
    end = command_line.find(b"\0")
    line = command_line if end < 0 else command_line[:end]
    return line[find_command_tail(line):]


def round_half_even(numerator, denominator):
    whole, rest = divmod(numerator, denominator)
    twice = 2 * rest
    if twice > denominator or (twice == denominator and whole & 1):
        whole += 1
    return whole


def delay(number):
    """The number plus one, rounded in the extended format, then to an integer
    with ties to even, clamped into 0 .. LONGEST_DELAY."""
    total = add(number, exact_integer(1))
    fraction = exact_fraction(total)
    if fraction is None:
        return 0 if total[0] else LONGEST_DELAY
    whole = round_half_even(fraction[0], fraction[1])
    return min(max(whole, 0), LONGEST_DELAY)
