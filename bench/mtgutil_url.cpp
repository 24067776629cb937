// URL encoding and decoding: ata_urlenc/ata_urldec against libcurl.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include <mtgutil/url.h>

namespace {

// A query value: words, punctuation, a path and some UTF-8.
const std::string kPlain =
    "subject=Quarterly review & planning (Q3) / room 4.12 - J\xc3\xa9r\xc3\xb4me's notes: 50% done?"
    "https://example.invalid/path/to/meeting?id=12345&lang=fr-CA#agenda";

// Builds the decode benchmarks' input by encoding kPlain once. The buffer holds three bytes per
// input byte plus one, so even if every byte became a three-character escape a zero byte would
// remain, since the vector starts zero-filled.
std::string encoded_sample() {
    std::vector<char> out(3 * kPlain.size() + 1);
    ata_urlenc(kPlain.data(), out.data(), static_cast<int>(kPlain.size()));
    // The conversion from char* stops at the first zero byte, so the returned string is the
    // encoded text without the rest of the buffer.
    return out.data();
}

void BM_UrlEncodeMtgUtil(benchmark::State& state) {
    // Allocated once outside the loop so that only the encoding is timed.
    std::vector<char> out(3 * kPlain.size() + 1);
    for (auto _ : state) {
        ata_urlenc(kPlain.data(), out.data(), static_cast<int>(kPlain.size()));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plain input bytes, the same count as the curl encoder uses, so the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain.size()));
}

void BM_UrlEncodeCurl(benchmark::State& state) {
    // One easy handle serves the whole run. Each escape call returns a new allocation that is
    // freed inside the loop, so that allocation is part of the timed cost.
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        char* out = curl_easy_escape(curl, kPlain.data(), static_cast<int>(kPlain.size()));
        benchmark::DoNotOptimize(out);
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain.size()));
}

void BM_UrlDecodeMtgUtil(benchmark::State& state) {
    std::string in = encoded_sample();
    // Sized to the encoded input plus one byte.
    std::vector<char> out(in.size() + 1);
    for (auto _ : state) {
        int n = ata_urldec(in.c_str(), out.data());
        benchmark::DoNotOptimize(n);
    }
    // Decode rates count encoded bytes, which outnumber kPlain's, so they do not compare byte for
    // byte with the encode rates.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_UrlDecodeCurl(benchmark::State& state) {
    std::string in = encoded_sample();
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        int length = 0;
        // The length is passed explicitly; a zero here would make curl measure the string with
        // strlen itself.
        char* out = curl_easy_unescape(curl, in.c_str(), static_cast<int>(in.size()), &length);
        benchmark::DoNotOptimize(out);
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

} // namespace

// Each engine is registered next to its curl counterpart, so their results print side by side.
BENCHMARK(BM_UrlEncodeMtgUtil);
BENCHMARK(BM_UrlEncodeCurl);
BENCHMARK(BM_UrlDecodeMtgUtil);
BENCHMARK(BM_UrlDecodeCurl);
