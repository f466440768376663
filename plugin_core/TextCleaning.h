// Turns page text (HTML, BBCode, character references, typographic punctuation) into the plain
// text a receiver can show. Each function changes its argument in place and throws
// dbc::postcondition_error when one of its steps fails; the steps before the failing one stay
// applied. Thread-safe: the compiled patterns are shared, matchers are per call.
//
// Every search for a match is bounded in engine steps and backtracking memory, and every step
// in the steps of all its searches together (the bound of one match plus a share per character
// of the text), so that no page text, however large or hostile, keeps the calling (page) thread
// busy for long while ordinary text of any size cleans: a step that hits a bound fails like any
// other step.
#ifndef QX_PLUGIN_CORE_TEXT_CLEANING_H
#define QX_PLUGIN_CORE_TEXT_CLEANING_H

#include <unicode/unistr.h>

namespace qxplugin {

// ConvertHtmlToText, then RemoveBBCode, then CleanText.
void CleanMarkup(icu::UnicodeString& text);

void ConvertHtmlToText(icu::UnicodeString& text);
void RemoveBBCode(icu::UnicodeString& text);
void CleanText(icu::UnicodeString& text);

// Numeric character references; then "&trade;", "&reg;", "&copy;", "&deg;", "&nbsp;" (as a
// space), "&lt;" and "&gt;", in that order; then "&amp;" and every other named character
// reference of HTML (those written with their semicolon) in one pass.
void ReplaceHtmlSymbols(icu::UnicodeString& text);
void ReplaceNumericSymbols(icu::UnicodeString& text);

// What a numeric character reference for `number` becomes; empty when it is dropped.
icu::UnicodeString SymbolText(int number);

// The per-search bounds; exposed so tests and benchmarks can state what they rely on.
// Engine steps are ICU time-limit units (on the order of a millisecond each).
constexpr int32_t kMatchTimeLimit = 100;
constexpr int32_t kMatchStackLimitBytes = 8 * 1024 * 1024;

}  // namespace qxplugin

#endif
