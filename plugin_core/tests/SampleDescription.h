// A geocache description as listing pages deliver it: about 15,000 characters of HTML with
// paragraphs, lists, links, images, inline styles, a table, entities, typographic punctuation
// and a little BBCode. Shared by the cleaning tests and the cleaning benchmark.
#ifndef QX_PLUGIN_CORE_TESTS_SAMPLE_DESCRIPTION_H
#define QX_PLUGIN_CORE_TESTS_SAMPLE_DESCRIPTION_H

#include <string>

namespace qxplugin {
namespace fixtures {

inline std::string SampleGeocacheDescription(size_t length = 15000) {
    static const char* const kSections[] = {
        "<p><span style=\"font-family: Verdana, sans-serif; font-size: small;\">Welcome to "
        "the <strong>Old Mill Trail</strong> series! This cache takes you along the river "
        "where the town&#8217;s first mill stood in 1843.&nbsp; Parking is available at "
        "<a href=\"https://example.org/map?lat=47.1&amp;lon=8.2\" target=\"_blank\">the "
        "trailhead lot</a>.</span></p>\r\n",
        "<p>The cache is a <em>small</em> lock&amp;lock container, camouflaged with bark. "
        "Please bring your own pen &ndash; the log is a rolled strip.</p>\r\n"
        "<ul>\r\n\t<li>Difficulty: 2.5</li>\r\n\t<li>Terrain: 3</li>\r\n\t<li>Size: small"
        "</li>\r\n</ul>\r\n",
        "<div align=\"center\"><img src=\"https://img.example.org/cache/1234/mill.jpg\" "
        "alt=\"The mill in 1901\" width=\"480\" height=\"320\" border=\"0\" /><br />\r\n"
        "<font size=\"1\">Photo &copy; Town Archive</font></div>\r\n",
        "<h3>History</h3>\r\n<p>In the winter of 1843 the miller, Jakob Amsler, diverted the "
        "stream into a wooden race. \u201cThe wheel turned day and night,\u201d wrote his "
        "daughter\u2026 The building burned in 1911; only the foundation walls remain, about "
        "40&nbsp;m north of the bridge.</p>\r\n",
        "<table border=\"1\" cellpadding=\"3\"><tr><td><b>Stage</b></td><td><b>Hint</b></td>"
        "</tr><tr><td>1</td><td>Count the windows (A)</td></tr><tr><td>2</td><td>Year on "
        "the stone (B)</td></tr></table>\r\n",
        "<!-- coordinates checked 2009-05-01 --><p>Final: N 47&deg; 12.<i>(A+3)</i>45 "
        "E 008&deg; 1B.234 &#8211; please re-hide it <u>exactly</u> as found.</p>\r\n",
        "<blockquote>Congratulations to the FTF hunters! [b]Thank you[/b] for the great "
        "logs.</blockquote>\r\n<p>Additional hints are on the "
        "[url=https://example.org/hint]hint page[/url] &gt;&gt; spoilers!</p>\r\n",
        "<p style=\"margin: 0px;\">&nbsp;</p>\r\n<p>Please respect private property and the "
        "nesting season (March\u2013July). Cachers with dogs: leash required.</p><br /><br />"
        "\r\n",
    };
    std::string html;
    html.reserve(length + 1024);
    const size_t count = sizeof(kSections) / sizeof(kSections[0]);
    for (size_t i = 0;; ++i) {
        const std::string section = kSections[i % count];
        if (html.size() + section.size() > length) break;
        html += section;
    }
    // Fill up with plain words, so that neither a tag nor a UTF-8 sequence is cut.
    while (html.size() < length) html += "Happy hunting! ";
    html.resize(length);
    return html;
}

}  // namespace fixtures
}  // namespace qxplugin

#endif
