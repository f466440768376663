// Cleaning page text: a realistic 15,000-character geocache description and 1.3 MB of such
// descriptions, and 4 MB of hostile fragments that the bounds have to cut short. The baseline is
// a single regular-expression pass over the same realistic text (removing tags, one pattern
// compiled once), i.e. the least any HTML-to-text conversion costs. The counter "cleaned" is
// the share of runs that cleaned without a failed step; "failed_share" its complement for the
// hostile inputs, which must each end within a second either way.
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

icu::UnicodeString RealisticLarge() {
    std::string html;
    while (html.size() < 1300000) html += qxplugin::fixtures::SampleGeocacheDescription();
    return icu::UnicodeString::fromUTF8(html);
}

icu::UnicodeString Adversarial(const std::string& piece, size_t bytes = 4u << 20) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return icu::UnicodeString::fromUTF8(text);
}

void SingleTagPass(benchmark::State& state, const icu::UnicodeString& input) {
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

void CleanRealistic(benchmark::State& state, const icu::UnicodeString& input) {
    int64_t cleaned = 0;
    for (auto _ : state) {
        icu::UnicodeString text(input);
        try {
            qxplugin::CleanMarkup(text);
            ++cleaned;
        } catch (const std::logic_error&) {
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["cleaned"] =
        benchmark::Counter(static_cast<double>(cleaned) / state.iterations());
}

void BM_SingleTagPass_Realistic15k(benchmark::State& state) { SingleTagPass(state, Realistic()); }
BENCHMARK(BM_SingleTagPass_Realistic15k)->Unit(benchmark::kMicrosecond);

void BM_CleanMarkup_Realistic15k(benchmark::State& state) { CleanRealistic(state, Realistic()); }
BENCHMARK(BM_CleanMarkup_Realistic15k)->Unit(benchmark::kMicrosecond);

void BM_SingleTagPass_Realistic1_3MB(benchmark::State& state) {
    SingleTagPass(state, RealisticLarge());
}
BENCHMARK(BM_SingleTagPass_Realistic1_3MB)->Unit(benchmark::kMillisecond);

void BM_CleanMarkup_Realistic1_3MB(benchmark::State& state) {
    CleanRealistic(state, RealisticLarge());
}
BENCHMARK(BM_CleanMarkup_Realistic1_3MB)->Unit(benchmark::kMillisecond);

// Each hostile input either cleans or fails a bounded step; both end the call.
void CleanAdversarial(benchmark::State& state, const icu::UnicodeString& input) {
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

void BM_CleanMarkup_Adversarial4MB(benchmark::State& state, const char* piece) {
    CleanAdversarial(state, Adversarial(piece));
}

// Small enough that each single search stays inside the bound of one match, so that only the
// budget of the whole step stops the quadratic rescanning.
void BM_CleanMarkup_Adversarial256k(benchmark::State& state, const char* piece) {
    CleanAdversarial(state, Adversarial(piece, 256u << 10));
}
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, unclosed_script_refs, "<script &#")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, unclosed_comments, "<!--")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, open_paragraphs, "<p")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, numeric_refs, "&#1234567890&#")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, nbsp_entities, "&nbsp;")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, comments_and_styles, "<!--<style&#x")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, tabs_and_spaces, " \t")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, nested_bbcode, "[url=[b]")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, unclosed_line_tags, "<p<br<li")
    ->Unit(benchmark::kMillisecond);
// Every search first tries an unclosed style element that scans to the end, then finds a short
// script element: many matches, each found after a long failed try.
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, unclosed_style_before_each_script,
                  "<style><script></script>")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial4MB, unclosed_comment_before_each_tag, "<!--<b>-->")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial256k, unclosed_style_before_each_script,
                  "<style><script></script>")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CleanMarkup_Adversarial256k, open_paragraphs, "<p")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
