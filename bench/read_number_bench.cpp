// Times ReadNumber and strtold on the same texts in one run, and a loop that
// does nothing but step over the digits of the long text, the least any
// reader must spend on it. tools/bench.sh turns the results into
// ratio lines.
#include "../src/args/args.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

// The long text: as many digits as the longest command line could carry, with
// an exponent that brings the value back into range, so that neither reader
// can give up early on an overflow.
static const size_t kLongDigitCount = 25000;
static const char kLongExponent[] = "e-24990";

struct BenchText {
    const char *name;
    std::string text;
};

static std::string LongText(void)
{
    std::string text;
    text.reserve(kLongDigitCount + sizeof kLongExponent);
    for (size_t i = 0; i < kLongDigitCount; ++i)
        text.push_back(static_cast<char>('1' + i % 9));
    text += kLongExponent;
    return text;
}

// The text's length goes with every result, so that costs per byte can be
// worked out from the results alone.
static void MarkLength(benchmark::State &state, const std::string &text)
{
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

static void TimeReadNumber(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        const char *bytes = text.data();
        benchmark::DoNotOptimize(bytes);
        ExtendedReal value = ReadNumber(bytes, text.size());
        benchmark::DoNotOptimize(value);
    }
    MarkLength(state, text);
}

static void TimeStrtold(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        const char *bytes = text.c_str();
        benchmark::DoNotOptimize(bytes);
        long double value = strtold(bytes, nullptr);
        benchmark::DoNotOptimize(value);
    }
    MarkLength(state, text);
}

// The floor: count the leading digits, one compare pair per byte.
static void TimeDigitScan(benchmark::State &state, const std::string &text)
{
    const size_t length = text.size();
    for (auto _ : state) {
        const char *bytes = text.data();
        benchmark::DoNotOptimize(bytes);
        size_t count = 0;
        while (count < length && bytes[count] >= '0' && bytes[count] <= '9')
            ++count;
        benchmark::DoNotOptimize(count);
    }
    MarkLength(state, text);
}

int main(int argc, char **argv)
{
    // The reader's results are defined for the extended format, round to
    // nearest; the program sets this before its first reading too.
    SetExtendedArithmetic();

    static const BenchText texts[] = {
        {"short", "500"},
        {"exponent", "12345678901234567890123e-5"},
        {"long", LongText()},
    };
    for (const BenchText &entry : texts) {
        const std::string &text = entry.text;
        benchmark::RegisterBenchmark((std::string("ReadNumber/") + entry.name).c_str(),
                                     [&text](benchmark::State &state) { TimeReadNumber(state, text); });
        benchmark::RegisterBenchmark((std::string("strtold/") + entry.name).c_str(),
                                     [&text](benchmark::State &state) { TimeStrtold(state, text); });
    }
    const std::string &longText = texts[2].text;
    benchmark::RegisterBenchmark("DigitScan/long",
                                 [&longText](benchmark::State &state) { TimeDigitScan(state, longText); });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
