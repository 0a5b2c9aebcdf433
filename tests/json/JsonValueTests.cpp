/*
 * Checks how JSON values behave through BasicValueRef, a handle that can share its value with
 * other handles. Subscripts create what they name, while get() and at() only look; writing the
 * tree to text shows whether it changed. Other tests cover conversions, the difference between
 * sharing, clone() and assigning a dereferenced value, key order, and reading from several
 * threads. jsonErrorOf() turns a thrown JSON error into its code for these checks.
 */
#include "data/json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using JSON::BasicValueRef;

namespace
{

// Runs f and returns the JSON error code value it throws, or -1 when it throws nothing.
template <class F>
int jsonErrorOf(F&& f)
{
    // Only std::error_code is caught; other exceptions pass through and fail the test.
    try
    {
        f();
    }
    catch (const std::error_code& e)
    {
        EXPECT_EQ(&e.category(), &JSON::errorCategory());
        return e.value();
    }
    return -1;
}

} // namespace

TEST(JsonValue, CreatingSubscripts)
{
    BasicValueRef object;
    EXPECT_TRUE(object["x"].isNull());
    ASSERT_TRUE(object.isObject());
    EXPECT_EQ(JSON::writeString(object), "{\"x\":null}");

    BasicValueRef array;
    // Index 5 turns null into an array of six nulls, 0 to 5.
    array[5];
    ASSERT_TRUE(array.isArray());
    EXPECT_EQ(array.size(), 6u);
    EXPECT_EQ(JSON::writeString(array), "[null,null,null,null,null,null]");

    BasicValueRef five = JSON::parse("[1,2,3,4,5]");
    EXPECT_EQ(five[2u].asNumber(), 3.0);
    EXPECT_EQ(five.size(), 5u);

    BasicValueRef number = 4.0;
    // Code 3 is the unexpected-type error: a number, unlike null, is not converted by a subscript.
    EXPECT_EQ(jsonErrorOf([&] { number["a"]; }), 3);
    EXPECT_EQ(jsonErrorOf([&] { number[0u]; }), 3);
    EXPECT_EQ(jsonErrorOf([&] { five["a"]; }), 3);
    EXPECT_EQ(JSON::writeString(number), "4"); // unchanged

    BasicValueRef nested;
    // Each null on the way takes the type its subscript needs: two objects, then an array padded
    // at index 0.
    nested["a"]["b"][1u] = "x";
    EXPECT_EQ(JSON::writeString(nested), "{\"a\":{\"b\":[null,\"x\"]}}");
}

TEST(JsonValue, NonCreatingLookups)
{
    const BasicValueRef doc = JSON::parse("{\"a\":[1,{\"b\":2}],\"n\":null}");
    const std::string before = JSON::writeString(doc);
    EXPECT_TRUE(doc.get("missing").isNull());
    EXPECT_TRUE(doc.get("n").isNull());
    EXPECT_TRUE(doc.get("a").at(2).isNull());
    // The largest 32-bit index, for which index + 1 would wrap to 0.
    EXPECT_TRUE(doc.get("a").at(0xFFFFFFFFu).isNull());
    EXPECT_EQ(doc.get("a").at(1).get("b").asNumber(), 2.0);
    EXPECT_TRUE(BasicValueRef().get("x").isNull());
    EXPECT_TRUE(BasicValueRef().at(3).isNull());
    EXPECT_EQ(JSON::writeString(doc), before); // nothing inserted
    // Missing entries read as null, but a lookup of the wrong kind throws: a name on an array, an
    // index on an object.
    EXPECT_EQ(jsonErrorOf([&] { doc.get("a").get("x"); }), 3);
    EXPECT_EQ(jsonErrorOf([&] { doc.at(0); }), 3);
}

TEST(JsonValue, Conversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        BasicValueRef value;
        // An empty text is compared only when the value is a string, which leaves the NaN row's
        // text unchecked.
        std::string text;
        bool truth;
    };
    // Strings are true when non-empty, so "false" is true; NaN and the empty object are true too.
    const Case cases[] = {
        {BasicValueRef(), "null", false},        {BasicValueRef(84.0), "84.000000", true},
        {BasicValueRef(0.0), "0.000000", false}, {BasicValueRef(nan), "", true}, // text left to the C library
        {BasicValueRef(false), "false", false},  {BasicValueRef(true), "true", true},
        {BasicValueRef("false"), "false", true}, {BasicValueRef(""), "", false},
        {JSON::parse("{}"), "{}", true},         {JSON::parse("[1,\"a\"]"), "[1,\"a\"]", true},
    };
    for (const auto& c : cases)
    {
        const std::string written = JSON::writeString(c.value);
        if (!c.text.empty() || c.value.isString())
        {
            EXPECT_EQ(c.value.asString(), c.text) << written;
        }
        EXPECT_EQ(c.value.asBool(), c.truth) << written;
    }

    // "%f" of a huge number is not cut short.
    const std::string big = BasicValueRef(1e300).asString();
    // 1e300 has 301 digits before the point, then the point and six decimals: 308 characters.
    EXPECT_EQ(big.size(), 301u + 7u);
    EXPECT_EQ(big.substr(0, 4), "1000");
    EXPECT_EQ(big.substr(big.size() - 7), ".000000");

    EXPECT_EQ(BasicValueRef().asNumber(), 0.0);
    EXPECT_EQ(BasicValueRef(true).asNumber(), 1.0);
    EXPECT_EQ(BasicValueRef(" 12abc").asNumber(), 12.0);
    EXPECT_EQ(jsonErrorOf([] { JSON::parse("{}").asNumber(); }), 3);
    EXPECT_EQ(jsonErrorOf([] { JSON::parse("[]").asNumber(); }), 3);
    EXPECT_EQ(jsonErrorOf([] { BasicValueRef().size(); }), 3);
    EXPECT_EQ(jsonErrorOf([] { JSON::parse("{}").size(); }), 3);
    EXPECT_EQ(jsonErrorOf([] { BasicValueRef("abc").size(); }), 3);

    try
    {
        // Strings that fail to convert raise standard exceptions, not JSON error codes, so callers
        // need separate handlers.
        BasicValueRef("abc").asNumber();
        FAIL();
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "invalid stod argument");
    }
    try
    {
        BasicValueRef("1e999").asNumber();
        FAIL();
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "stod argument out of range");
    }
}

TEST(JsonValue, Assignments)
{
    BasicValueRef state;
    state["b"] = true;
    state["s"] = "x";
    state["t"] = std::string("y");
    state["n"] = 3; // integers are numbers
    state["d"] = 0.5;
    state["z"] = nullptr;
    EXPECT_TRUE(state.get("b").isBool());
    EXPECT_TRUE(state.get("s").isString());
    EXPECT_TRUE(state.get("n").isNumber());
    EXPECT_EQ(JSON::writeString(state), "{\"b\":true,\"d\":0.5,\"n\":3,\"s\":\"x\",\"t\":\"y\",\"z\":null}");

    // Assigning a value stores its deep clone.
    BasicValueRef source = JSON::parse("{\"child\":{\"k\":1}}");
    BasicValueRef copy;
    // Dereferencing passes the value rather than the handle; copying the handle would share it, as
    // shared does below.
    copy = *source;
    copy["child"]["k"] = 2.0;
    copy["child"]["new"] = 1.0;
    EXPECT_EQ(JSON::writeString(source), "{\"child\":{\"k\":1}}");

    // Self-assignment of a child keeps it intact.
    BasicValueRef tree = JSON::parse("{\"a\":{\"b\":[1,2]}}");
    // The source sits inside the tree being replaced, so its content has to be cloned before the
    // old tree is released.
    tree = *tree.get("a");
    EXPECT_EQ(JSON::writeString(tree), "{\"b\":[1,2]}");

    // Handle copies share; a move empties the source.
    BasicValueRef shared = source;
    shared["extra"] = 1.0;
    EXPECT_TRUE(source.get("extra").isNumber());
    BasicValueRef moved = std::move(shared);
    EXPECT_TRUE(shared.isNull());
    EXPECT_TRUE(moved.isObject());

    // Replacing a value releases only this handle's reference.
    BasicValueRef a = "old";
    BasicValueRef b = a;
    // Assignment gives a a new value and leaves b with the old one, whereas the subscript write on
    // shared above changed the common object.
    a = 1.0;
    EXPECT_EQ(b.asString(), "old");
}

TEST(JsonValue, CloneIsOneLevelDeep)
{
    BasicValueRef a = JSON::parse("{\"k\":0,\"child\":{}}");
    BasicValueRef b = a->clone();
    // The clone has its own members, but child is the same object in both.
    b["k"] = 1.0;
    b["child"]["added"] = true;
    EXPECT_EQ(a.get("k").asNumber(), 0.0);
    EXPECT_TRUE(a.get("child").get("added").asBool());

    BasicValueRef arr = JSON::parse("[[1]]");
    BasicValueRef arrClone = arr->clone();
    // Growing the clone leaves arr at one element; the next write goes into the shared inner
    // array, so arr shows [1,3].
    arrClone[1u] = 2.0;
    arrClone[0u][1u] = 3.0;
    EXPECT_EQ(JSON::writeString(arr), "[[1,3]]");
}

TEST(JsonValue, MembersInBytewiseKeyOrder)
{
    BasicValueRef object;
    // The key starting with 0xc3 must sort last, which needs bytes compared as unsigned.
    for (const char* key : {"b", "a", "B", "ab", "\xc3\xa9", "_"})
        object[key] = 1.0;
    EXPECT_EQ(JSON::writeString(object), "{\"B\":1,\"_\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xc3\xa9\":1}");
}

TEST(JsonValue, ConcurrentReadersOfOneTree)
{
    const BasicValueRef doc = JSON::parse("{\"list\":[{\"name\":\"a\"},{\"name\":\"b\"}],\"n\":2}");
    const std::string before = JSON::writeString(doc);
    std::vector<std::thread> threads;
    // One counter per thread, read only after the joins, so no lock is needed.
    std::vector<int> hits(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Indexes 0 and 1 find a name; 2 is past the end and reads as null. Of 2000 rounds,
            // 667 + 667 hit, hence 1334.
            for (int i = 0; i < 2000; ++i)
            {
                const BasicValueRef list = doc.get("list");
                if (list.at(i % 3).get("name").asString() != "null")
                    ++hits[t];
                (void)doc.get("missing").asNumber();
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int h : hits)
        EXPECT_EQ(h, 1334);
    EXPECT_EQ(JSON::writeString(doc), before);
}
