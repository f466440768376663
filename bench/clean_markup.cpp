// Cleaning page text: a realistic 15,000-character geocache description, and a megabyte of
// hostile fragments that the per-match bound has to cut short. The baseline is a single
// regular-expression pass over the same realistic text (removing tags, one pattern compiled
// once), i.e. the least any HTML-to-text conversion costs.
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unicode/regex.h>

#include "../plugin_core/tests/SampleDescription.h"
#include "TextCleaning.h"

namespace {

icu::UnicodeString Realistic() {
    return icu::UnicodeString::fromUTF8(qxplugin::fixtures::SampleGeocacheDescription());
}

icu::UnicodeString Adversarial(const std::string& piece) {
    std::string text;
    while (text.size() < (1u << 20)) text += piece;
    return icu::UnicodeString::fromUTF8(text);
}

void BM_SingleTagPass_Realistic15k(benchmark::State& state) {
    const icu::UnicodeString input = Realistic();
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString(u"<[^<>]*>"), 0, parseError, status));
    for (auto _ : state) {
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
        icu::UnicodeString out = matcher->replaceAll(icu::UnicodeString(), status);
        benchmark::DoNotOptimize(out);
    }
    if (U_FAILURE(status)) state.SkipWithError("The baseline pattern failed.");
}
BENCHMARK(BM_SingleTagPass_Realistic15k)->Unit(benchmark::kMicrosecond);

void BM_CleanMarkup_Realistic15k(benchmark::State& state) {
    const icu::UnicodeString input = Realistic();
    for (auto _ : state) {
        icu::UnicodeString text(input);
        qxplugin::CleanMarkup(text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CleanMarkup_Realistic15k)->Unit(benchmark::kMicrosecond);

// Each hostile input either cleans or fails a bounded step; both end the call.
void BM_CleanMarkup_Adversarial1MB(benchmark::State& state, const char* piece) {
    const icu::UnicodeString input = Adversarial(piece);
    int64_t failures = 0;
    for (auto _ : state) {
        icu::UnicodeString text(input);
        try {
            qxplugin::CleanMarkup(text);
        } catch (const std::logic_error&) {
            ++failures;
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["failed_share"] =
        benchmark::Counter(static_cast<double>(failures) / state.iterations());
}
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial1MB, unclosed_script_refs, "<script &#")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial1MB, unclosed_comments, "<!--")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial1MB, open_paragraphs, "<p")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial1MB, numeric_refs, "&#1234567890&#")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial1MB, nbsp_entities, "&nbsp;")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
