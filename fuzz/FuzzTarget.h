// What every fuzz target is built from. A target is one function over a byte string; the same
// source becomes a libFuzzer program in the clang build (QX_LIBFUZZER defined) and an entry of
// the regression replay in the normal test suite.
//
// QX_FUZZ_CHECK states what must hold for every input. A failing check prints its sentence and
// aborts, which libFuzzer reports as a finding (and keeps the input) and the replay reports as a
// crashed test.
#ifndef QX_FUZZ_FUZZ_TARGET_H
#define QX_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qxfuzz {

using TargetFunction = void (*)(const uint8_t* data, size_t size);

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition,
                                     const char* sentence) {
    std::fprintf(stderr, "%s:%d: %s\n  (failed condition: %s)\n", file, line, sentence, condition);
    std::fflush(stderr);
    std::abort();
}

#ifndef QX_LIBFUZZER
// The replay keeps a table of the targets linked into it.
struct TargetEntry {
    const char* name;
    TargetFunction function;
};
void RegisterTarget(const char* name, TargetFunction function);
struct TargetRegistration {
    TargetRegistration(const char* name, TargetFunction function) { RegisterTarget(name, function); }
};
#endif

}  // namespace qxfuzz

#define QX_FUZZ_CHECK(condition, sentence)                                               \
    do {                                                                                 \
        if (!(condition)) ::qxfuzz::CheckFailed(__FILE__, __LINE__, #condition, sentence); \
    } while (0)

#ifdef QX_LIBFUZZER
#define QX_FUZZ_TARGET(name)                                                      \
    static void QxFuzzBody_##name(const uint8_t* data, size_t size);              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
        QxFuzzBody_##name(data, size);                                            \
        return 0;                                                                 \
    }                                                                             \
    static void QxFuzzBody_##name(const uint8_t* data, size_t size)
#else
#define QX_FUZZ_TARGET(name)                                                          \
    static void QxFuzzBody_##name(const uint8_t* data, size_t size);                  \
    static const ::qxfuzz::TargetRegistration qxFuzzRegistration_##name(#name,         \
                                                                       &QxFuzzBody_##name); \
    static void QxFuzzBody_##name(const uint8_t* data, size_t size)
#endif

#endif
