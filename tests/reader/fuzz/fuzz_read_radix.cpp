// Fuzz target: the radix reader alone. The input is the text after the "&";
// the reader gets "&" and the input with its exact length, no zero behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_checks.h"

// Reads "&" + head + data + tail, every a-z folded to A-Z when asked, handed
// over with its exact length.
static ExtendedReal ReadForm(const std::string &head, const uint8_t *data, size_t size, const char *tail, bool foldCase)
{
    std::string text = std::string("&") + head;
    text.append(reinterpret_cast<const char *>(data), size);
    text += tail;
    if (foldCase) {
        for (char &byte : text) {
            if (byte >= 'a' && byte <= 'z')
                byte = static_cast<char>(byte - 'a' + 'A');
        }
    }
    return ReadRadixNumber(ExactCopy(text).get(), text.size());
}

// The radix forms and the bytes that are digits of each: one per radix letter
// of the reader's model (tests/support/reader_model.py, handed over by CMake
// as DESKPULSE_TEST_*_LETTERS), and octal without a letter.
struct RadixForm {
    std::string letter; // "" for octal without a letter
    std::string zeroHead;
    const char *digits;
};
static std::vector<RadixForm> RadixForms(void)
{
    static const struct {
        const char *letters;
        const char *digits;
    } kRadixes[] = {
        {DESKPULSE_TEST_HEX_LETTERS, "0123456789ABCDEFabcdef"},
        {DESKPULSE_TEST_OCTAL_LETTERS, "01234567"},
        {DESKPULSE_TEST_BINARY_LETTERS, "01"},
    };
    std::vector<RadixForm> forms;
    for (const auto &radix : kRadixes) {
        for (const char *letter = radix.letters; *letter != '\0'; ++letter)
            forms.push_back({std::string(1, *letter), std::string(1, *letter) + "0", radix.digits});
    }
    forms.push_back({"", "0", "01234567"});
    return forms;
}
static const std::vector<RadixForm> kRadixForms = RadixForms();

static const ExtendedReal k2To16 = 65536.0L;
static const ExtendedReal k2To32 = 4294967296.0L;

// v read as a two's-complement number of `range` (2^16 or 2^32).
static ExtendedReal TwosComplement(ExtendedReal v, ExtendedReal range)
{
    return v >= range / 2 ? v - range : v;
}

// How suffixes and a leading zero relate, for the run d of digits at the start
// of the input. With a zero in front, d reads as its 64-bit two's-complement
// value a (0 when it needs more than 64 bits). "&&" gives a as well; "?" gives
// a, or 0 when a is negative; with no suffix a value of 16 or of 32 bits reads
// as two's complement of that width unless d begins with a zero; "&" keeps a
// 16-bit value as it is but not a 32-bit one.
static void CheckSuffixRules(const uint8_t *data, size_t size)
{
    for (const RadixForm &form : kRadixForms) {
        size_t run = 0;
        while (run < size && data[run] != 0 && strchr(form.digits, data[run]) != nullptr)
            ++run;
        ExtendedReal a = ReadForm(form.zeroHead, data, run, "", false);
        bool leadingZero = run > 0 && data[0] == '0';
        bool fits16 = !leadingZero && a >= 0 && a < k2To16;
        bool fits32 = !leadingZero && a >= k2To16 && a < k2To32;

        FUZZ_CHECK(SameBits(ReadForm(form.zeroHead, data, run, "%", false), a),
                   "after a leading zero \"%\" changes nothing");
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "&&", false), a),
                   "\"&&\" reads the digits as their 64-bit value");
        ExtendedReal unsignedWanted = a < 0 ? 0.0L : a;
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "?", false), unsignedWanted),
                   "\"?\" reads unsigned and fails on a negative value");
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "???", false), unsignedWanted),
                   "\"???\" reads as \"?\" does");

        ExtendedReal plain = fits16 ? TwosComplement(a, k2To16) : fits32 ? TwosComplement(a, k2To32) : a;
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "", false), plain),
                   "without a suffix 16- and 32-bit values read as two's complement");
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "%", false), plain), "\"%\" changes nothing");
        ExtendedReal single = fits32 ? TwosComplement(a, k2To32) : a;
        FUZZ_CHECK(SameBits(ReadForm(form.letter, data, run, "&", false), single),
                   "\"&\" keeps a 16-bit value, not a 32-bit one");
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetExtendedArithmetic();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string withAmpersand = "&" + std::string(reinterpret_cast<const char *>(data), size);
    ExactText text = ExactCopy(withAmpersand);
    ExtendedReal value = ReadRadixNumber(text.get(), withAmpersand.size());
    ExtendedReal throughReader = ReadNumber(text.get(), withAmpersand.size());

    FUZZ_CHECK(IsFinite(value), "the value is finite and never NaN");
    FUZZ_CHECK(value >= kSmallestRadixValue && value <= kLargestRadixValue, "the value is a signed 64-bit integer");
    FUZZ_CHECK(static_cast<ExtendedReal>(static_cast<int64_t>(value)) == value, "the value is an integer");
    FUZZ_CHECK(!(IsZero(value) && IsNegative(value)), "the value is never negative zero");
    FUZZ_CHECK(SameBits(value, throughReader), "the number reader gives what the radix reader gives");

    bool anyDigit = false;
    for (size_t i = 0; i < size; ++i)
        anyDigit = anyDigit || IsAnyDigit(data[i]);
    if (!anyDigit)
        FUZZ_CHECK(IsZero(value), "no digit of any radix reads as zero");

    // The end of the text is no different from a byte that cannot continue it.
    FUZZ_CHECK(SameBits(ReadForm("", data, size, "\x01", false), value),
               "a byte of no meaning at the end changes nothing");
    // Lower case reads as upper case, radix letters and digits alike.
    FUZZ_CHECK(SameBits(ReadForm("", data, size, "", true), value), "case does not matter");
    // Once the first digit is a zero, more zeros in front change nothing.
    for (const RadixForm &form : kRadixForms) {
        FUZZ_CHECK(SameBits(ReadForm(form.zeroHead, data, size, "", false),
                            ReadForm(form.zeroHead + "00", data, size, "", false)),
                   "leading zeros after the first change nothing");
    }

    CheckSuffixRules(data, size);
    return 0;
}
