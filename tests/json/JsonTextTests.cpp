/*
 * Checks the JSON parser and writer through text. Accepted inputs are parsed and written back,
 * which shows what value the parser built; rejected ones go through errorLine(), which turns the
 * thrown error into its line number. Further tests fix the writer's escaping, number format and
 * independence from the locale, then compare a whole document with its own output.
 */
#include "data/json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

using JSON::BasicValueRef;

namespace
{

// The line of the syntax error that parsing text raises, or 0 when it parses.
int errorLine(const std::string& text)
{
    try
    {
        JSON::parse(text);
    }
    catch (const JSON::ErrorWithLineNumber& e)
    {
        EXPECT_EQ(e, std::error_code(1, JSON::errorCategory()));
        return e.line;
    }
    // Lines are counted from 1, so 0 is free to mean success.
    return 0;
}

} // namespace

TEST(JsonText, ReadsTheDialect)
{
    // An omitted array element or member value reads as null, while a trailing comma in an object
    // adds nothing. Parsing stops after the first complete value, so "012" gives 0 and leaves 12
    // unread. The escapes 00e9 and 00FF become single bytes, while 20ac becomes three bytes of
    // UTF-8.
    const struct
    {
        const char* text;
        const char* written;
    } cases[] = {
        {"# note\n[1, // one\n 2 /* two */ ]", "[1,2]"},
        {"[1,]", "[1,null]"},
        {"[,]", "[null,null]"},
        {"[,1]", "[null,1]"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"{\"a\":}", "{\"a\":null}"},
        {"{\"a\":,\"b\":1}", "{\"a\":null,\"b\":1}"},
        {"{a:1,}", "{\"a\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{b:1, _c2:2}", "{\"_c2\":2,\"b\":1}"},
        {"1 2", "1"},
        {"{}x", "{}"},
        {"true false", "true"},
        {"nullx", "null"},
        {"012", "0"},
        {"1.", "1"},
        {"2.5E-1", "0.25"},
        {"1e+,", "1"},
        {"1E2", "100"},
        {"-12.5e1", "-125"},
        {"0e400", "0"},
        {"1e400", "null"}, // infinity is written as null
        {"1e99999999999", "null"},
        {"1e-99999999999", "0"},
        {"\"\\u0041\\b\"", "\"A\\u0008\""},
        {"\"\\x\\'\\/\\\"\"", "\"x'/\\u0022\""},
        {"\"a\nb\"", "\"a\\u000ab\""},
        {"\"\xff\"", "\"\xff\""},
        {"\"\\u00e9\\u00FF\"", "\"\xe9\xff\""},
        {"\"\\u20ac\"", "\"\xe2\x82\xac\""},
        {"\t\r\n [true,false,null]", "[true,false,null]"},
        {"{\"k\":/**/1}", "{\"k\":1}"},
        {"{\"key with \\\"quote\\\"\":1}", "{\"key with \\u0022quote\\u0022\":1}"},
    };
    for (const auto& c : cases)
    {
        BasicValueRef v;
        ASSERT_NO_THROW(v = JSON::parse(c.text)) << c.text;
        EXPECT_EQ(JSON::writeString(v), c.written) << c.text;
    }
    // -0 compares equal to 0, so the sign bit is tested instead.
    EXPECT_TRUE(std::signbit(JSON::parse("-0").asNumber()));
    EXPECT_EQ(JSON::parse("0.1").asNumber(), 0.1);
    EXPECT_EQ(JSON::parse("\"\\u0041\\b\"").asString(), std::string("A\b"));
}

TEST(JsonText, SyntaxErrorsWithTheirLines)
{
    const struct
    {
        // A std::string rather than a char pointer, since one case holds an embedded NUL.
        std::string text;
        int line;
    } cases[] = {
        {"", 1},
        {"  # only a comment", 1},
        {"\n\n]", 3},
        {"/*/ 1", 1},
        {"/* a\nb\n", 3},
        {"/ 1", 1},
        {"[1 2]", 1},
        {"[1,\n2\n3]", 3},
        {"{1a:1}", 1},
        {"{,}", 1},
        {"{\"a\" 1}", 1},
        {"{\"a\":1 \"b\":2}", 1},
        {"{\"a\":1]", 1},
        {"[1}", 1},
        {"+1", 1},
        {"-", 1},
        {"-x", 1},
        {"{\"a\":1e}", 1},
        {"1ex", 1},
        {",", 1},
        {"]", 1},
        {"tru", 1},
        {"nul", 1},
        {"fals e", 1},
        {"x", 1},
        {"\"abc", 1},
        {"\"\\u12\"", 1},
        {"\"\\u12g4\"", 1},
        {"\"\\", 1},
        {"[\n\"a\nb\nc\"\nx]", 3}, // line feeds inside strings are not counted
        {"// c\n# d\n/* e\n*/ {\n\"a\": @}", 5},
        {std::string("[\0]", 3), 1}, // NUL ends the text
        {std::string(1000, '[') + "]", 1},
        {std::string(1001, '[') + std::string(1001, ']'), 1},
        {"\n" + std::string(100000, '['), 2},
        {"\n\n" + std::string(100000, '{'), 3},
    };
    // Only the first 40 characters are printed, as some inputs are 100000 long.
    for (const auto& c : cases)
        EXPECT_EQ(errorLine(c.text), c.line) << c.text.substr(0, 40);

    // 1000 levels are allowed.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(errorLine(deep), 0);
}

TEST(JsonText, WritesCompactEscapedText)
{
    BasicValueRef v;
    // Quote, backslash and the bytes below 0x20 are escaped; 0x7f, 0x80 and the slash pass
    // through.
    v["b"] = std::string("\"\\\n\x01\x1f\x7f\x80 /");
    // Numbers get the stream's default six significant digits, so 1234567 comes out as 1.23457e+06
    // and written text can lose precision.
    v["a"] = JSON::parse("[0.1,84,1234567,0.00001,-0,1e21,123456.7]");
    EXPECT_EQ(JSON::writeString(v), "{\"a\":[0.1,84,1.23457e+06,1e-05,-0,1e+21,123457],"
                                    "\"b\":\"\\u0022\\u005c\\u000a\\u0001\\u001f\x7f\x80 /\"}");

    // Non-finite numbers become null, so the text always reads back.
    BasicValueRef special;
    special[0u] = std::numeric_limits<double>::quiet_NaN();
    special[1u] = std::numeric_limits<double>::infinity();
    special[2u] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(JSON::writeString(special), "[null,null,null]");
    EXPECT_NO_THROW(JSON::parse(JSON::writeString(special)));

    // The stream's formatting is used; its locale is not.
    std::ostringstream precise;
    precise.precision(17);
    JSON::writeValue(precise, BasicValueRef(0.1));
    EXPECT_EQ(precise.str(), "0.10000000000000001");

    struct Grouping : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    std::ostringstream localised;
    // The locale takes ownership of the facet, so it is not deleted here.
    localised.imbue(std::locale(std::locale::classic(), new Grouping));
    JSON::writeValue(localised, JSON::parse("[1234567.5,2.5]"));
    localised << ' ';
    // With the facet in force this would read 1.234,5.
    JSON::writeValue(localised, BasicValueRef(1234.5));
    EXPECT_EQ(localised.str(), "[1.23457e+06,2.5] 1234.5");
}

TEST(JsonText, RoundTrip)
{
    // The text is already in the writer's form, compact and with keys in byte order (LF before
    // beamformer), so it must come back unchanged.
    const std::string text =
        "{\"LF\":80,\"beamformer\":\"Cardioid\",\"clocks\":[null],\"list\":[true,false,null,[],{}],"
        "\"nested\":{\"deep\":{\"x\":-1.5e-07}},\"s\":\"\\u0022\\u005c\\u0000\\u000a\"}";
    const BasicValueRef v = JSON::parse(text);
    EXPECT_EQ(JSON::writeString(v), text);
    EXPECT_EQ(v.get("s").asString(), std::string("\"\\\0\n", 4));
    EXPECT_EQ(v.get("nested").asString(), "{\"deep\":{\"x\":-1.5e-07}}");
}
