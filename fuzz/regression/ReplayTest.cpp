// Replays every seed and every input that ever found a fault through the fuzz targets, one test
// case per file: fuzz/corpus/<target>/<name> and fuzz/regression/<target>/<name>. A target's
// failed check or a crash fails the case. The directory holding corpus/ and regression/ is
// QX_FUZZ_SOURCE_DIR.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FuzzTarget.h"

namespace qxfuzz {

namespace {

// Targets register from static constructors in other source files, which may run before this
// file's statics are built; a static inside the function is ready by then.
std::map<std::string, TargetFunction>& Targets() {
    static std::map<std::string, TargetFunction> targets;
    return targets;
}

}  // namespace

void RegisterTarget(const char* name, TargetFunction function) { Targets()[name] = function; }

namespace {

struct Input {
    std::string target;
    std::string kind;  // "corpus" or "regression"
    std::filesystem::path path;
};

// gtest finds this by its name and argument type, and prints the path for a failing case instead
// of raw bytes.
void PrintTo(const Input& input, std::ostream* out) { *out << input.path.string(); }

// gtest evaluates the parameter list during its initialisation, after the static constructors, so
// the targets are already registered.
std::vector<Input> AllInputs() {
    std::vector<Input> inputs;
    const std::filesystem::path root(QX_FUZZ_SOURCE_DIR);
    for (const char* kind : {"regression", "corpus"}) {
        for (const auto& entry : Targets()) {
            std::filesystem::path directory = root / kind / entry.first;
            // A target without recorded regressions has no directory there, which is no error.
            if (!std::filesystem::is_directory(directory)) continue;
            for (const auto& file : std::filesystem::directory_iterator(directory))
                if (file.is_regular_file()) inputs.push_back({entry.first, kind, file.path()});
        }
    }
    // Directory iteration has no defined order; sorting keeps the order of cases the same from run
    // to run.
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.path < b.path; });
    return inputs;
}

// gtest allows only letters, digits and underscores here and demands unique names. Files of one
// directory must therefore still differ after the replacement: a-b and a.b would both become a_b.
std::string CaseName(const testing::TestParamInfo<Input>& info) {
    std::string name = info.param.target + "_" + info.param.kind + "_" +
                       info.param.path.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class Replay : public testing::TestWithParam<Input> {};

TEST_P(Replay, KeepsEveryCheck) {
    const Input& input = GetParam();
    std::ifstream file(input.path, std::ios::binary);
    ASSERT_TRUE(file) << "The input " << input.path << " could not be opened.";
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // at() throws for an unknown name, where operator[] would insert a null function and call it.
    Targets().at(input.target)(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, testing::ValuesIn(AllInputs()), CaseName);

// AllInputs skips a missing directory silently, so without this test a target with no seeds would
// simply run no corpus cases.
TEST(ReplayInputs, EveryTargetHasSeeds) {
    for (const auto& entry : Targets()) {
        std::filesystem::path directory =
            std::filesystem::path(QX_FUZZ_SOURCE_DIR) / "corpus" / entry.first;
        // The directory test comes first because is_empty throws on a path that does not exist.
        EXPECT_TRUE(std::filesystem::is_directory(directory) &&
                    !std::filesystem::is_empty(directory))
            << "The target " << entry.first << " has no seed corpus in " << directory << ".";
    }
}

}  // namespace
}  // namespace qxfuzz
