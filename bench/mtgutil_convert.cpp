// Wide text to UTF-8: at_str_convert against ICU's converters and iconv.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include <mtgutil/convert.h>

namespace {

// A meeting request body: mostly markup and Latin text, with accented
// letters, CJK and an emoji here and there.
std::wstring sample_text(size_t length) {
    // Built once; repeating it and cutting to the exact length gives inputs of 200 and 1 << 20
    // characters, and the cut may fall inside a piece.
    static const std::wstring piece =
        L"<attendee name=\"Jos\u00e9 M\u00fcller\" role=\"required\">R\u00e9union \u2014 planning "
        L"\u4f1a\u8b70 \U0001F4C5</attendee>\n<subject>Quarterly review of the roadmap</subject>\n";
    std::wstring text;
    while (text.size() < length)
        text += piece;
    text.resize(length);
    return text;
}

void BM_ConvertMtgUtil(benchmark::State& state) {
    std::wstring text = sample_text(static_cast<size_t>(state.range(0)));
    // UTF-8 needs at most four bytes per character, plus one for a terminator: 200 characters give
    // 801 bytes.
    std::vector<char> out(4 * text.size() + 1);
    for (auto _ : state) {
        unsigned n = at_str_convert(65001, out.data(), static_cast<unsigned>(out.size()),
                                    text.data(), static_cast<unsigned>(text.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input bytes, characters times sizeof(wchar_t), so the throughput of the three
    // converters compares alike.
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * text.size() * sizeof(wchar_t)));
}

void BM_ConvertIcu(benchmark::State& state) {
    std::wstring text = sample_text(static_cast<size_t>(state.range(0)));
    std::vector<char> out(4 * text.size() + 1);
    UErrorCode err = U_ZERO_ERROR;
    // Reads the wide buffer as UTF-32LE, which matches wchar_t only where it is 32-bit
    // little-endian.
    UConverter* from = ucnv_open("UTF-32LE", &err);
    UConverter* to = ucnv_open("UTF-8", &err);
    // Both opens share err, and an ICU call does nothing once err holds a failure, so one check
    // covers both.
    if (U_FAILURE(err)) {
        state.SkipWithError("ICU converters unavailable");
        return;
    }
    UChar pivot[1024];
    for (auto _ : state) {
        // Reset on each pass, since a failure left in err would make the next convertEx do
        // nothing.
        err = U_ZERO_ERROR;
        char* target = out.data();
        const char* source = reinterpret_cast<const char*>(text.data());
        UChar* pivotSource = pivot;
        UChar* pivotTarget = pivot;
        // With reset and flush both true, each pass starts from clean converter state and ends the
        // input, going through the 1024-unit pivot buffer.
        ucnv_convertEx(to, from, &target, out.data() + out.size(), &source,
                       source + text.size() * sizeof(wchar_t), pivot, &pivotSource, &pivotTarget,
                       pivot + 1024, true, true, &err);
        benchmark::DoNotOptimize(target);
    }
    ucnv_close(from);
    ucnv_close(to);
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * text.size() * sizeof(wchar_t)));
}

void BM_ConvertIconv(benchmark::State& state) {
    std::wstring text = sample_text(static_cast<size_t>(state.range(0)));
    std::vector<char> out(4 * text.size() + 1);
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv unavailable");
        return;
    }
    for (auto _ : state) {
        // Null arguments reset the converter's shift state, so each pass starts alike.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* source = reinterpret_cast<char*>(text.data());
        size_t sourceLeft = text.size() * sizeof(wchar_t);
        char* target = out.data();
        size_t targetLeft = out.size();
        iconv(cd, &source, &sourceLeft, &target, &targetLeft);
        benchmark::DoNotOptimize(target);
    }
    iconv_close(cd);
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * text.size() * sizeof(wchar_t)));
}

} // namespace

BENCHMARK(BM_ConvertMtgUtil)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_ConvertIcu)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_ConvertIconv)->Arg(200)->Arg(1 << 20);
