#include "TextCleaning.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unicode/regex.h>

#include "ByteString.h"
#include "dmGantry/ContractErrors.h"

namespace qxplugin {

namespace {

const uint32_t kMultiLine = UREGEX_MULTILINE;
const uint32_t kDotAll = UREGEX_DOTALL;
const uint32_t kCaseless = UREGEX_CASE_INSENSITIVE;

const char* const kHtmlConstructFailed =
    "The HTML could not be converted to plain text because a regex object could not be "
    "contructed.";
const char* const kHtmlReplaceFailed =
    "The HTML could not be converted to plain text because a replace operation failed.";
const char* const kBBCodeConstructFailed = "Unable to create a regex pattern to remove BBCode.";
const char* const kBBCodeReplaceFailed = "Unable to replace the BBCode inside a string.";
const char* const kTextConstructFailed =
    "The text could not be cleaned because a regex object could not be contructed.";
const char* const kTextReplaceFailed =
    "The text could not be cleaned because a replace operation failed.";
const char* const kSymbolsConstructFailed =
    "The HTML symbols could not be replaced because a regex object could not be contructed.";
const char* const kSymbolsReplaceFailed =
    "The HTML symbols could not be replaced because a replace operation failed.";

// What one step may spend over all its searches, in time-limit units: the bound of one match
// and a share for every character. Ordinary page text costs a small fraction of a unit per
// thousand characters, so it cleans at any size, while an input that makes every search rescan
// the rest of the text (quadratic work) runs out after work linear in its length.
constexpr int32_t kCharactersPerStepUnit = 4096;

struct StepBudget {
    int64_t allowed = 0;
    int64_t spent = 0;
    // ICU calls this once per time-limit unit of a search.
    static UBool U_CALLCONV Spend(const void* context, int32_t) {
        StepBudget* budget = static_cast<StepBudget*>(const_cast<void*>(context));
        ++budget->spent;
        return budget->spent <= budget->allowed;
    }
};

// A pattern compiled once for the life of the process. RegexPattern is immutable after
// compilation and safe to share between threads; each use makes its own matcher.
class SharedPattern {
public:
    SharedPattern(const char16_t* source, uint32_t flags) : status_(U_ZERO_ERROR) {
        UParseError parseError;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString(source), flags, parseError,
                                                  status_));
        if (U_SUCCESS(status_) && !pattern_) status_ = U_MEMORY_ALLOCATION_ERROR;
    }

    // A bounded matcher over `text`, which must outlive it; null with `status` set on failure.
    std::unique_ptr<icu::RegexMatcher> Matcher(const icu::UnicodeString& text,
                                               UErrorCode& status) const {
        if (U_FAILURE(status)) return nullptr;
        if (U_FAILURE(status_)) {
            status = status_;
            return nullptr;
        }
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
        if (U_SUCCESS(status) && !matcher) status = U_MEMORY_ALLOCATION_ERROR;
        if (U_FAILURE(status)) return nullptr;
        // The stack limit resets the matcher, so it goes first.
        matcher->setStackLimit(kMatchStackLimitBytes, status);
        matcher->setTimeLimit(kMatchTimeLimit, status);
        if (U_FAILURE(status)) return nullptr;
        return matcher;
    }

    // The same, with `budget` counting every time-limit unit its searches spend, so that the
    // walk over all matches of a step is bounded too.
    std::unique_ptr<icu::RegexMatcher> Matcher(const icu::UnicodeString& text, StepBudget& budget,
                                               UErrorCode& status) const {
        std::unique_ptr<icu::RegexMatcher> matcher = Matcher(text, status);
        if (!matcher) return nullptr;
        budget.allowed = kMatchTimeLimit + text.length() / kCharactersPerStepUnit;
        matcher->setMatchCallback(&StepBudget::Spend, &budget, status);
        if (U_FAILURE(status)) return nullptr;
        return matcher;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    UErrorCode status_;
};

// Walks the matches of a matcher left to right, each search bounded on its own. ICU counts
// its time limit from the matcher's last reset, so a plain find() loop would give the bound to
// the whole text and a large page would fail only for being large; find(from) resets the
// matcher, and the clock with it, before every search. Because that reset also forgets where
// the last append ended, the text between matches is copied here rather than by
// appendReplacement.
class MatchWalk {
public:
    MatchWalk(icu::RegexMatcher& matcher, const icu::UnicodeString& text)
        : matcher_(matcher), text_(text) {}

    // The next match, false at the end or with `status` set when the search failed.
    bool Next(UErrorCode& status) {
        if (U_FAILURE(status) || from_ > text_.length()) return false;
        if (!matcher_.find(from_, status)) return false;
        const int32_t start = matcher_.start(status);
        const int32_t end = matcher_.end(status);
        if (U_FAILURE(status)) return false;
        result_.append(text_, copied_, start - copied_);
        copied_ = end;
        // An empty match would be found again at the same place.
        from_ = end > start ? end : text_.moveIndex32(end, 1) + (end == text_.length() ? 1 : 0);
        return true;
    }

    void Append(const icu::UnicodeString& literal) { result_.append(literal); }

    // The rest after the last match, and the result.
    icu::UnicodeString& Finish() {
        result_.append(text_, copied_, text_.length() - copied_);
        return result_;
    }

private:
    icu::RegexMatcher& matcher_;
    const icu::UnicodeString& text_;
    icu::UnicodeString result_;
    int32_t copied_ = 0;
    int64_t from_ = 0;
};

// Replaces every match of `pattern` in `text` by the literal `replacement`. The text is changed
// only when the whole step succeeded.
void ReplaceStep(icu::UnicodeString& text, const SharedPattern& pattern,
                 const icu::UnicodeString& replacement, UErrorCode& status,
                 const char* constructFailed, const char* replaceFailed) {
    icu::UnicodeString result;
    {
        StepBudget budget;
        std::unique_ptr<icu::RegexMatcher> matcher = pattern.Matcher(text, budget, status);
        if (U_FAILURE(status)) throw dbc::postcondition_error(constructFailed);
        // RegexMatcher::replaceAll would do, but it drops the status of its searches: a search
        // that hits the time or stack bound just ends the replacement there, as if the text had
        // no more matches. Searching with a status makes the bound fail the step instead.
        MatchWalk walk(*matcher, text);
        while (walk.Next(status)) walk.Append(replacement);
        if (U_FAILURE(status)) throw dbc::postcondition_error(replaceFailed);
        result = walk.Finish();
    }
    text = result;
}

// Every occurrence of `from`, left to right, without overlaps. Built in one pass because
// UnicodeString::findAndReplace moves the whole tail on every hit, which is quadratic on
// page text full of entities.
void ReplaceLiteral(icu::UnicodeString& text, const icu::UnicodeString& from,
                    const icu::UnicodeString& to) {
    int32_t position = text.indexOf(from);
    if (position < 0) return;
    icu::UnicodeString result;
    int32_t start = 0;
    while (position >= 0) {
        result.append(text, start, position - start).append(to);
        start = position + from.length();
        position = text.indexOf(from, start);
    }
    result.append(text, start, text.length() - start);
    text = result;
}

// The reference's digits as a number, or false when none could be read. Digits outside int
// (ten decimal digits above 2147483647, or eight hex digits above 7FFFFFFF) read as nothing,
// so the reference is dropped instead of wrapping around to some other character.
bool ReadReferenceNumber(icu::UnicodeString digits, int& number) {
    bool hex = !digits.isEmpty() && (digits.charAt(0) == u'x' || digits.charAt(0) == u'X');
    if (hex) digits.remove(0, 1);
    UnicodeStrUtils::ByteString bytes(digits, nullptr);
    long long value = 0;
    if (std::sscanf(bytes.data(), hex ? "%llx" : "%lld", &value) != 1) return false;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    number = static_cast<int>(value);
    return true;
}

#include "TextCleaningEntities.inc"

// The text of the named reference `name` (without "&" and ";"), or null for a name HTML does
// not define. Names are case-sensitive, as in HTML.
const char16_t* NamedReferenceText(const char* name) {
    const NamedReference* end = std::end(kNamedReferences);
    const NamedReference* found = std::lower_bound(
        std::begin(kNamedReferences), end, name,
        [](const NamedReference& entry, const char* key) { return std::strcmp(entry.name, key) < 0; });
    return found != end && std::strcmp(found->name, name) == 0 ? found->text : nullptr;
}

// The longest name HTML defines is 31 characters ("CounterClockwiseContourIntegral").
constexpr int32_t kLongestReferenceName = 32;

// Every "&name;" whose name HTML defines, in one pass from left to right: what a reference
// decodes to is never read again, so "&amp;lt;" becomes "&lt;" and stays.
void ReplaceNamedReferences(icu::UnicodeString& text) {
    int32_t ampersand = text.indexOf(u'&');
    if (ampersand < 0) return;
    icu::UnicodeString result;
    int32_t copied = 0;
    while (ampersand >= 0) {
        char name[kLongestReferenceName + 1];
        int32_t length = 0;
        int32_t i = ampersand + 1;
        for (; i < text.length() && length <= kLongestReferenceName; ++i, ++length) {
            const char16_t unit = text.charAt(i);
            const bool letter = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
            const bool digit = unit >= u'0' && unit <= u'9';
            if (!(letter || (digit && length > 0))) break;
            if (length < kLongestReferenceName) name[length] = static_cast<char>(unit);
        }
        const char16_t* decoded = nullptr;
        if (length > 0 && length < kLongestReferenceName && i < text.length() &&
            text.charAt(i) == u';') {
            name[length] = '\0';
            decoded = NamedReferenceText(name);
        }
        if (decoded != nullptr) {
            result.append(text, copied, ampersand - copied).append(icu::UnicodeString(decoded));
            copied = i + 1;
            ampersand = text.indexOf(u'&', copied);
        } else {
            ampersand = text.indexOf(u'&', ampersand + 1);
        }
    }
    if (copied == 0) return;
    result.append(text, copied, text.length() - copied);
    text = result;
}

// Removing a tag can join the text around it into a new tag: "<<b>>" leaves "<>" and
// "<scr<b>ipt>" leaves "<script>". Every "<" without its ">" yet is kept open on a stack, so one
// pass removes what any number of further passes of the tag pattern would.
void RemoveJoinedTags(icu::UnicodeString& text) {
    if (text.indexOf(u'<') < 0) return;
    icu::UnicodeString result;
    std::vector<int32_t> open;  // positions in result of the unclosed "<"
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t unit = text.charAt(i);
        if (unit == u'>' && !open.empty()) {
            result.truncate(open.back());
            open.pop_back();
            continue;
        }
        if (unit == u'<') open.push_back(result.length());
        result.append(unit);
    }
    text = result;
}

}  // namespace

icu::UnicodeString SymbolText(int number) {
    if ((number >= 32 && number <= 126) || (number >= 160 && number <= 255))
        return icu::UnicodeString(static_cast<char16_t>(number));
    switch (number) {
        case 8211: return icu::UnicodeString(u"-");
        case 8212: return icu::UnicodeString(u"--");
        case 8216:
        case 8217: return icu::UnicodeString(u"'");
        case 8220:
        case 8221: return icu::UnicodeString(u"\"");
        case 8230: return icu::UnicodeString(u"...");
        default: return icu::UnicodeString();
    }
}

void ReplaceNumericSymbols(icu::UnicodeString& text) {
    static const SharedPattern kReference(uR"(&#(([\d]{1,10})|([xX][\da-fA-F]{1,8}));)",
                                          kMultiLine | kDotAll);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result;
    {
        StepBudget budget;
        std::unique_ptr<icu::RegexMatcher> matcher = kReference.Matcher(text, budget, status);
        if (U_FAILURE(status)) throw dbc::postcondition_error(kSymbolsConstructFailed);
        MatchWalk walk(*matcher, text);
        while (walk.Next(status)) {
            icu::UnicodeString digits = matcher->group(1, status);
            if (U_FAILURE(status)) throw dbc::postcondition_error(kSymbolsReplaceFailed);
            int number = 0;
            try {
                if (ReadReferenceNumber(digits, number)) walk.Append(SymbolText(number));
            } catch (const std::runtime_error&) {
                throw dbc::postcondition_error(kSymbolsReplaceFailed);
            }
        }
        // A search reports a time-out or stack overflow through the status.
        if (U_FAILURE(status)) throw dbc::postcondition_error(kSymbolsReplaceFailed);
        result = walk.Finish();
    }
    text = result;
}

void ReplaceHtmlSymbols(icu::UnicodeString& text) {
    if (text.isEmpty()) return;
    ReplaceNumericSymbols(text);
    // The eight the receiver's pages have always had decoded come first, in their order, with
    // "&amp;" last so that an encoded entity is decoded only once.
    ReplaceLiteral(text, icu::UnicodeString(u"&trade;"), icu::UnicodeString(u"\u2122"));
    ReplaceLiteral(text, icu::UnicodeString(u"&reg;"), icu::UnicodeString(u"\u00AE"));
    ReplaceLiteral(text, icu::UnicodeString(u"&copy;"), icu::UnicodeString(u"\u00A9"));
    ReplaceLiteral(text, icu::UnicodeString(u"&deg;"), icu::UnicodeString(u"\u00B0"));
    ReplaceLiteral(text, icu::UnicodeString(u"&nbsp;"), icu::UnicodeString(u" "));
    ReplaceLiteral(text, icu::UnicodeString(u"&lt;"), icu::UnicodeString(u"<"));
    ReplaceLiteral(text, icu::UnicodeString(u"&gt;"), icu::UnicodeString(u">"));
    // "&amp;" and every other named reference of HTML in one pass, so that nothing a reference
    // decodes to ("&AMP;" gives "&" too) is decoded again.
    ReplaceNamedReferences(text);
}

void ConvertHtmlToText(icu::UnicodeString& text) {
    if (text.isEmpty()) return;
    static const SharedPattern kComments(uR"(<!--.+?--[\s]*>)", kMultiLine | kDotAll);
    static const SharedPattern kStyleAndScript(
        uR"(<(style|script)[^\w>]*[^>]*>.*?</\1[^\w>]*[^>]*>)", kCaseless | kMultiLine | kDotAll);
    static const SharedPattern kTabs(uR"([\t]+)", kMultiLine | kDotAll);
    static const SharedPattern kBlockTags(uR"(<(blockquote|div|hr|p|pre)[^\w>]*[^>]*>)",
                                          kCaseless | kMultiLine | kDotAll);
    static const SharedPattern kLineBreakTags(
        uR"(<(/blockquote|br|dd|dl|dt|/div|h1|/h1|h2|/h2|h3|/h3|h4|/h4|h5|/h5|h6|/h6|li|ol|/ol|/pre|tr|ul|/ul)[^\w>]*[^>]*>)",
        kCaseless | kMultiLine | kDotAll);
    static const SharedPattern kAnyTag(uR"(<[^\s<>]*[^<>]*>)", kMultiLine | kDotAll);
    static const SharedPattern kLineEdgeSpaces(uR"((^ +)|( +$))", kMultiLine | kDotAll);
    static const SharedPattern kSpaceRuns(uR"( {2,})", kMultiLine | kDotAll);
    static const SharedPattern kLineBreakRuns(uR"([\r\n]{4,})", kMultiLine | kDotAll);

    const icu::UnicodeString nothing;
    const icu::UnicodeString space(u" ");
    const icu::UnicodeString lineBreak(u"\r\n");
    const icu::UnicodeString twoLineBreaks(u"\r\n\r\n");

    UErrorCode status = U_ZERO_ERROR;
    ReplaceStep(text, kComments, nothing, status, kHtmlConstructFailed, kHtmlReplaceFailed);
    ReplaceStep(text, kStyleAndScript, nothing, status, kHtmlConstructFailed, kHtmlReplaceFailed);
    ReplaceStep(text, kTabs, space, status, kHtmlConstructFailed, kHtmlReplaceFailed);
    ReplaceStep(text, kBlockTags, twoLineBreaks, status, kHtmlConstructFailed,
                kHtmlReplaceFailed);
    ReplaceStep(text, kLineBreakTags, lineBreak, status, kHtmlConstructFailed,
                kHtmlReplaceFailed);
    ReplaceStep(text, kAnyTag, nothing, status, kHtmlConstructFailed, kHtmlReplaceFailed);
    RemoveJoinedTags(text);
    ReplaceHtmlSymbols(text);
    ReplaceStep(text, kLineEdgeSpaces, nothing, status, kHtmlConstructFailed,
                kHtmlReplaceFailed);
    ReplaceStep(text, kSpaceRuns, space, status, kHtmlConstructFailed, kHtmlReplaceFailed);
    ReplaceStep(text, kLineBreakRuns, twoLineBreaks, status, kHtmlConstructFailed,
                kHtmlReplaceFailed);
}

void RemoveBBCode(icu::UnicodeString& text) {
    if (text.isEmpty()) return;
    static const SharedPattern kTags(
        uR"(\[[/]?(b|i|u|\*|code|color|email|img|list|quote|size|url)(=[^\]]+\]|\]))",
        kCaseless | kMultiLine | kDotAll);
    // Removing a tag can join the text around it into a new one ("[[b]b]" leaves "[b]"), so the
    // removal runs again while it still finds tags. Each pass is a whole search, so nesting
    // deeper than a real page writes fails the step (text unchanged) instead of running long.
    const int kMaxPasses = 8;
    icu::UnicodeString result(text);
    UErrorCode status = U_ZERO_ERROR;
    for (int pass = 0;; ++pass) {
        if (pass == kMaxPasses) throw dbc::postcondition_error(kBBCodeReplaceFailed);
        int32_t before = result.length();
        ReplaceStep(result, kTags, icu::UnicodeString(), status, kBBCodeConstructFailed,
                    kBBCodeReplaceFailed);
        if (result.length() == before) break;
    }
    text = result;
}

void CleanText(icu::UnicodeString& text) {
    if (text.isEmpty()) return;
    static const SharedPattern kLineEdgeSpaces(uR"((^ +)|( +$))", kMultiLine | kDotAll);
    static const SharedPattern kSingleQuotes(u"[\u2018\u2019]", kMultiLine | kDotAll);
    static const SharedPattern kDoubleQuotes(u"[\u201C\u201D]", kMultiLine | kDotAll);
    static const SharedPattern kTabs(uR"([\t]+)", kMultiLine | kDotAll);
    static const SharedPattern kSpaceRuns(uR"( {2,})", kMultiLine | kDotAll);
    static const SharedPattern kTextEdgeSpaces(uR"((^ +)|( +$))", kDotAll);

    UErrorCode status = U_ZERO_ERROR;
    ReplaceStep(text, kLineEdgeSpaces, icu::UnicodeString(), status, kTextConstructFailed,
                kTextReplaceFailed);
    ReplaceLiteral(text, icu::UnicodeString(u"\u2026"), icu::UnicodeString(u"..."));
    ReplaceStep(text, kSingleQuotes, icu::UnicodeString(u"'"), status, kTextConstructFailed,
                kTextReplaceFailed);
    ReplaceStep(text, kDoubleQuotes, icu::UnicodeString(u"\""), status, kTextConstructFailed,
                kTextReplaceFailed);
    ReplaceLiteral(text, icu::UnicodeString(u"\u2013"), icu::UnicodeString(u"-"));
    ReplaceLiteral(text, icu::UnicodeString(u"\u2014"), icu::UnicodeString(u"--"));
    ReplaceStep(text, kTabs, icu::UnicodeString(u" "), status, kTextConstructFailed,
                kTextReplaceFailed);
    ReplaceStep(text, kSpaceRuns, icu::UnicodeString(u" "), status, kTextConstructFailed,
                kTextReplaceFailed);
    ReplaceStep(text, kTextEdgeSpaces, icu::UnicodeString(), status, kTextConstructFailed,
                kTextReplaceFailed);
}

void CleanMarkup(icu::UnicodeString& text) {
    ConvertHtmlToText(text);
    RemoveBBCode(text);
    CleanText(text);
}

}  // namespace qxplugin
