/*
 * Feeds message texts to ParseCall and checks what comes out: either a call with its id, method
 * and named arguments, or a refusal with a sentence and the id to answer under. Refusals then go
 * through ErrorReply and one result through ResultReply, and those replies are parsed back as
 * JSON, so the tests compare values and not formatting. The tests share no state and open no
 * socket.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Protocol.h"

namespace qxbridge {
namespace {

using nlohmann::json;

TEST(Protocol, TakesTheArgumentsOfAddGeocacheInTheirOrder) {
    // The params are matched by position, so the values differ from one another and a swapped pair
    // would show. The sixth is null and must arrive as an empty header; the fourth is the integer
    // -8 and must arrive as the double -8.0.
    ParsedMessage parsed = ParseCall(
        R"({"id":41,"method":"AddGeocache","params":["GC12","Mill",47.5,-8,"Traditional Cache",null,"<b>x</b>","f",1]})");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.call.id, 41);
    EXPECT_EQ(parsed.call.method, Method::AddGeocache);
    const CallArguments& a = parsed.call.arguments;
    EXPECT_EQ(a.id, "GC12");
    EXPECT_EQ(a.label, "Mill");
    EXPECT_EQ(a.latitude, 47.5);
    EXPECT_EQ(a.longitude, -8.0);
    EXPECT_EQ(a.type, "Traditional Cache");
    EXPECT_EQ(a.header, "");
    EXPECT_EQ(a.body, "<b>x</b>");
    EXPECT_EQ(a.footer, "f");
    EXPECT_EQ(a.found, 1);
}

TEST(Protocol, TakesAddWaypointsCommentAsTheBody) {
    ParsedMessage parsed = ParseCall(R"({"id":2,"method":"AddWaypoint","params":[1.5,2,"Spring","cold",0]})");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.call.arguments.label, "Spring");
    EXPECT_EQ(parsed.call.arguments.body, "cold");
}

// The expected id is JSON text and not a number, so that a missing id ("null"), a quoted one and
// one too large for a signed 64-bit integer fit in the same field.
struct BadCase {
    const char* text;
    const char* idJson;
    const char* sentence;
};

TEST(Protocol, AnswersEveryBadMessageWithASentenceAndItsId) {
    // An id that is itself refused is still echoed when there is one: the text "7" comes back with
    // its quotes. For the found flag, 0.5 is no whole number and 4294967296 is 2^32, one more than
    // 32 bits can hold.
    const BadCase cases[] = {
        {"{\"id\":1,", "null", "The message is not valid JSON."},
        {"[1,2]", "null", "The message must be a JSON object with an id, a method and its params."},
        {R"({"method":"GetErrorCount"})", "null", "The message must carry a whole number as its id."},
        {R"({"id":"7","method":"GetErrorCount"})", "\"7\"", "The message must carry a whole number as its id."},
        // Past the largest signed 64-bit id, replies would name another call.
        {R"({"id":9223372036854775808,"method":"GetErrorCount"})", "9223372036854775808",
         "The message must carry a whole number as its id."},
        {R"({"id":3,"method":"FormatDisk"})", "3", "There is no method called \"FormatDisk\"."},
        {R"({"id":3,"method":7})", "3", "The message must name its method as a text."},
        {R"({"id":4,"method":"GetErrorCount","params":[1]})", "4", "GetErrorCount takes 0 parameters as an array."},
        {R"({"id":5,"method":"AddWaypoint","params":[1,2,"a","b"]})", "5", "AddWaypoint takes 5 parameters as an array."},
        {R"({"id":5,"method":"AddWaypoint","params":{"0":1}})", "5", "AddWaypoint takes 5 parameters as an array."},
        {R"({"id":6,"method":"AddWaypoint","params":["47",2,"a","b",0]})", "6", "The latitude must be a number."},
        {R"({"id":6,"method":"AddWaypoint","params":[47,2,null,"b",0]})", "6", "The label must be a text."},
        {R"({"id":6,"method":"AddWaypoint","params":[47,2,"a",5,0]})", "6", "The comment must be a text or null."},
        {R"({"id":6,"method":"AddWaypoint","params":[47,2,"a","b",0.5]})", "6", "The found flag must be a whole number of 32 bits."},
        {R"({"id":6,"method":"AddWaypoint","params":[47,2,"a","b",4294967296]})", "6",
         "The found flag must be a whole number of 32 bits."},
        {R"({"id":8,"method":"AddGeocache","params":[null,"L",1,2,"t","h","b","f",0]})", "8", "The geocache id must be a text."},
        {R"({"id":8,"method":"AddGeocache","params":["G","L",1,[],"t","h","b","f",0]})", "8", "The longitude must be a number."},
    };
    for (const BadCase& c : cases) {
        ParsedMessage parsed = ParseCall(c.text);
        EXPECT_FALSE(parsed.ok) << c.text;
        EXPECT_EQ(parsed.error, c.sentence) << c.text;
        EXPECT_EQ(parsed.idJson, c.idJson) << c.text;
        json reply = json::parse(ErrorReply(parsed.idJson, parsed.error));
        EXPECT_EQ(reply["error"], c.sentence);
        EXPECT_EQ(reply["id"], json::parse(c.idJson));
    }
}

TEST(Protocol, SurvivesDeeplyNestedValuesNearTheSizeLimit) {
    // The nested value is 800000 characters long, 400000 brackets each way. It stands once as the
    // id and once inside params; the third text is opening brackets alone, which is not valid
    // JSON.
    const size_t depth = 400000;
    std::string nested = std::string(depth, '[') + std::string(depth, ']');
    for (const std::string& text : {R"({"id":)" + nested + R"(,"method":"GetErrorCount"})",
                                    R"({"id":1,"method":"GetErrorCount","params":[)" + nested + "]}",
                                    std::string(depth, '[')}) {
        ParsedMessage parsed = ParseCall(text);
        EXPECT_FALSE(parsed.ok);
        EXPECT_FALSE(parsed.error.empty());
        // A nested id must not be echoed in full: "null" has 4 characters, the id that was sent
        // 800000.
        EXPECT_LT(parsed.idJson.size(), 10u);
    }
}

TEST(Protocol, RepliesCarryInvalidUtf8FromTheReceiverWithoutFailing) {
    // The byte e9 at the end starts a UTF-8 sequence that never continues. The JSON library throws
    // on such a string when it writes with its default settings, and its parser rejects one, so
    // reaching the checks shows that the reply was made and is valid. What stands in for the byte
    // is left open.
    json reply = json::parse(ResultReply(9, std::string("caf\xe9")));
    EXPECT_EQ(reply["id"], 9);
    EXPECT_TRUE(reply["result"].is_string());
}

}  // namespace
}  // namespace qxbridge
