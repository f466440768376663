// Reading GPX files at pocket-query scale, for bench/gpx-read.sh, which sets it side by side
// with a general GPS file converter reading the same files.
//   bench_gpx_read write plain|caches COUNT FILE   writes a fixture of COUNT waypoints
//   bench_gpx_read read FILE...                     reads the files as qxlink send does
//   bench_gpx_read measure COMMAND [ARGS...]        runs COMMAND; prints "SECONDS PEAK_KIB"
// The fixtures are generated rather than kept: 50,000 caches make about 240 MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "GpxSource.h"

namespace {

// Deterministic text, so that two runs compare the same bytes.
class Words {
public:
    // Each word advances the generator by one step, so the text depends on how many words were
    // drawn before it from the same object. Zero words give just the full stop.
    std::string Sentence(int words) {
        static const char* const kWords[] = {"the",   "cache", "is",     "hidden", "near", "old",
                                             "oak",   "by",    "river",  "bring",  "pen",  "and",
                                             "look",  "under", "stones", "mill",   "path", "small"};
        std::string out;
        for (int i = 0; i < words; ++i) {
            // The unsigned arithmetic wraps around by definition, which makes this a linear
            // congruential generator. From the initial 1 the first step gives 1103527590; shifted
            // right by 16 that is 16838, and 16838 % 18 is 8, so the first word is "river".
            state_ = state_ * 1103515245u + 12345u;
            if (i) out += ' ';
            // The low bits of such a generator repeat after a few steps, so the index comes from
            // the bits above them. The modulus follows the table's size when words are added.
            out += kWords[(state_ >> 16) % (sizeof kWords / sizeof *kWords)];
        }
        return out + ".";
    }

private:
    // A fixed start gives every new object the same sequence. Changing it, the constants or the
    // word table changes all fixtures.
    unsigned state_ = 1;
};

// Writes GPX 1.1 waypoints with the elements in the order the schema demands. The generator starts
// afresh in each call, so a smaller fixture holds the same waypoints as the beginning of a larger
// one.
void WritePlain(std::ostream& out, int count) {
    Words words;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    char position[96];
    for (int i = 0; i < count; ++i) {
        // Positions form a grid: latitude moves by 0.001 degrees per waypoint and starts again
        // after 1000, when longitude moves on by one step. Waypoint 2345 lies at 47.345000,
        // 8.002000.
        std::snprintf(position, sizeof position, "lat=\"%.6f\" lon=\"%.6f\"", 47.0 + (i % 1000) * 0.001,
                      8.0 + (i / 1000) * 0.001);
        out << "  <wpt " << position << ">\n"
            << "    <ele>" << (400 + i % 300) << ".5</ele>\n"
            << "    <time>2024-05-01T12:34:56Z</time>\n"
            << "    <name>WP" << i << "</name>\n"
            << "    <cmt>" << words.Sentence(6) << "</cmt>\n"
            << "    <desc>" << words.Sentence(4) << "</desc>\n"
            << "    <sym>Flag, Blue</sym>\n"
            << "  </wpt>\n";
    }
    out << "</gpx>\n";
}

// A cache as pocket queries write it: attributes, an HTML description of about 2,000
// characters escaped, a hint and four logs.
void WriteCaches(std::ostream& out, int count) {
    // One generator serves the whole file, so descriptions, hints and logs differ from cache to
    // cache.
    Words words;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        << "<gpx xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1.0\" creator=\"bench\" "
           "xmlns=\"http://www.topografix.com/GPX/1/0\">\n"
        << "  <name>Pocket Query</name>\n  <time>2024-05-01T12:00:00Z</time>\n";
    char position[96];
    for (int i = 0; i < count; ++i) {
        std::snprintf(position, sizeof position, "lat=\"%.6f\" lon=\"%.6f\"", 47.0 + (i % 1000) * 0.001,
                      8.0 + (i / 1000) * 0.001);
        // Starting at 100000 keeps the number at six digits for the first 900,000 caches, so code
        // lengths do not vary within a fixture.
        std::string code = "GC" + std::to_string(100000 + i);
        // The day is 1 + i % 9, a single digit from 1 to 9, because the zero before it is part of
        // the literal. The owner number i % 97 is repeated in the description, placed_by and
        // owner, so these agree within a cache.
        out << "  <wpt " << position << ">\n"
            << "    <time>2019-03-0" << (1 + i % 9) << "T08:00:00Z</time>\n"
            << "    <name>" << code << "</name>\n"
            << "    <desc>Old Mill " << i << " by Owner " << i % 97 << ", Traditional Cache (2/3)</desc>\n"
            << "    <url>https://example.org/geocache/" << code << "</url>\n"
            << "    <urlname>Old Mill " << i << "</urlname>\n"
            << "    <sym>Geocache</sym>\n    <type>Geocache|Traditional Cache</type>\n"
            << "    <groundspeak:cache id=\"" << i << "\" available=\"True\" archived=\"False\" "
               "xmlns:groundspeak=\"http://www.groundspeak.com/cache/1/0/1\">\n"
            << "      <groundspeak:name>Old Mill " << i << "</groundspeak:name>\n"
            << "      <groundspeak:placed_by>Owner " << i % 97 << "</groundspeak:placed_by>\n"
            << "      <groundspeak:owner id=\"" << i % 97 << "\">Owner " << i % 97 << "</groundspeak:owner>\n"
            << "      <groundspeak:type>Traditional Cache</groundspeak:type>\n"
            << "      <groundspeak:container>Small</groundspeak:container>\n"
            << "      <groundspeak:attributes>\n"
            << "        <groundspeak:attribute id=\"1\" inc=\"1\">Dogs</groundspeak:attribute>\n"
            << "        <groundspeak:attribute id=\"8\" inc=\"1\">Scenic view</groundspeak:attribute>\n"
            << "        <groundspeak:attribute id=\"24\" inc=\"0\">Wheelchair accessible</groundspeak:attribute>\n"
            << "      </groundspeak:attributes>\n"
            << "      <groundspeak:difficulty>2</groundspeak:difficulty>\n"
            << "      <groundspeak:terrain>3</groundspeak:terrain>\n"
            << "      <groundspeak:country>Switzerland</groundspeak:country>\n"
            << "      <groundspeak:state>Aargau</groundspeak:state>\n"
            << "      <groundspeak:short_description html=\"True\">&lt;p&gt;" << words.Sentence(20)
            << "&lt;/p&gt;</groundspeak:short_description>\n"
            << "      <groundspeak:long_description html=\"True\">";
        // The markup is escaped once for XML, but the non-breaking space twice: the XML parser
        // turns "&amp;nbsp;" into "&nbsp;", which is left for the HTML cleaning to resolve.
        for (int p = 0; p < 6; ++p)
            out << "&lt;p&gt;&lt;span style=\"font-size: small;\"&gt;" << words.Sentence(40)
                << "&amp;nbsp;&lt;/span&gt;&lt;/p&gt;\n";
        out << "</groundspeak:long_description>\n"
            << "      <groundspeak:encoded_hints>" << words.Sentence(8) << "</groundspeak:encoded_hints>\n"
            << "      <groundspeak:logs>\n";
        // Log ids stay unique across the file because each cache takes a block of four: cache 3
        // gets 12 to 15. The same l supplies the last digit of the date, giving the 20th to the
        // 23rd.
        for (int l = 0; l < 4; ++l)
            out << "        <groundspeak:log id=\"" << i * 4 + l << "\">\n"
                << "          <groundspeak:date>2024-04-2" << l << "T19:00:00Z</groundspeak:date>\n"
                << "          <groundspeak:type>Found it</groundspeak:type>\n"
                << "          <groundspeak:finder id=\"" << l << "\">Finder " << l << "</groundspeak:finder>\n"
                << "          <groundspeak:text encoded=\"False\">" << words.Sentence(25)
                << "</groundspeak:text>\n"
                << "        </groundspeak:log>\n";
        out << "      </groundspeak:logs>\n      <groundspeak:travelbugs />\n"
            << "    </groundspeak:cache>\n  </wpt>\n";
    }
    out << "</gpx>\n";
}

// Needs a null-terminated argv whose first entry is the program, looked up in PATH. Returns the
// command's own exit status, or 1 if a signal ended it or it could not be started or awaited.
int Measure(char** argv) {
    // Taken before the fork, so the time includes starting the process and loading the program.
    const auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("bench_gpx_read: fork");
        return 1;
    }
    if (child == 0) {
        ::execvp(argv[0], argv);
        // execvp returns only on failure. _exit then ends the child without running the parent's
        // exit handlers or flushing its copied buffers, and 127 is the status shells use for a
        // command that could not be run.
        std::perror("bench_gpx_read: exec");
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage;
    // wait4 reports the usage of this one child, together with its exit status.
    if (::wait4(child, &status, 0, &usage) < 0) {
        std::perror("bench_gpx_read: wait4");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in KiB. The command shares standard output, so whatever it prints
    // comes before this line.
    std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

// Exits with 0 on success, 1 on a failed read or write and 2 on wrong usage; measure passes on the
// status of the command it ran.
int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "write") == 0) {
        std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
        int count = std::atoi(argv[3]);
        if (std::strcmp(argv[2], "plain") == 0) WritePlain(out, count);
        else WriteCaches(out, count);
        // Closing flushes the last buffered bytes, so a full disk may show only here. The stream
        // also remembers a failed open or an earlier failed write, so the one test below covers
        // them all.
        out.close();
        if (!out) {
            std::fprintf(stderr, "bench_gpx_read: %s could not be written.\n", argv[4]);
            return 1;
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) {
        // Summed over all files and printed at the end, so that the result can be checked against
        // the COUNT the fixture was written with.
        std::size_t waypoints = 0;
        try {
            // One file can yield several sources, each with its own document.
            for (int i = 2; i < argc; ++i)
                for (const qxlink::GpxSource& source : qxlink::ReadGpxSources(argv[i]))
                    waypoints += source.document.waypoints.size();
        } catch (const qxlink::GpxError& e) {
            // The first file that cannot be read ends the run without a count, so a partial total
            // is never mistaken for a result.
            std::fprintf(stderr, "bench_gpx_read: %s\n", e.what());
            return 1;
        }
        std::printf("%zu waypoints\n", waypoints);
        return 0;
    }
    // argv + 2 still ends with the null pointer that closes main's argv, as execvp requires.
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return Measure(argv + 2);
    std::fprintf(stderr,
                 "Usage: bench_gpx_read write plain|caches COUNT FILE | read FILE... | measure COMMAND...\n");
    return 2;
}
