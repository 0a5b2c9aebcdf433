/*
 * Pins the names, texts and thrown types of two error categories, the engine's and the JSON
 * library's. One test walks tables of codes and messages; the other throws through throwError and
 * JSON::throwParseError and checks what the handlers receive. The errors are bare std::error_code
 * objects, so callers have to catch that type.
 */
#include "data/json/ErrorCategories.h"

#include <gtest/gtest.h>

TEST(ErrorCategories, NamesAndTexts)
{
    const std::error_category& engine = dorvikanErrorCategory();
    const std::error_category& json = JSON::errorCategory();
    EXPECT_STREQ(engine.name(), "Dorvik");
    EXPECT_STREQ(json.name(), "JSON");
    // Codes without a text of their own, here 0, 10 and -1, fall back to the generic one; 7 and 8
    // share a message.
    const struct
    {
        int code;
        const char* text;
    } engineTexts[] = {
        {0, "Unknown error"},         {1, "Unable to open device"},
        {2, "Unable to open file"},   {3, "Unable to deserialize string"},
        {4, "Device not found"},      {5, "Beamformer not found"},
        {6, "Orientation not found"}, {7, "Communication error"},
        {8, "Communication error"},   {9, "Config file error"},
        {10, "Unknown error"},        {-1, "Unknown error"},
    };
    for (const auto& c : engineTexts)
        EXPECT_EQ(engine.message(c.code), c.text) << c.code;
    // Code 1, which parse errors carry, has no text of its own.
    const struct
    {
        int code;
        const char* text;
    } jsonTexts[] = {
        {0, "Unknown error"},
        {1, "Unknown error"},
        {2, "Array contains no element with index"},
        {3, "Element is of unexpected type"},
        {4, "Object contains no member with name"},
        {5, "Unknown error"},
    };
    for (const auto& c : jsonTexts)
        EXPECT_EQ(json.message(c.code), c.text) << c.code;
}

TEST(ErrorCategories, ThrownAsBareErrorCodes)
{
    try
    {
        throwError(9);
        FAIL();
    }
    catch (const std::system_error&)
    {
        FAIL() << "wrapped in std::system_error";
    }
    catch (const std::error_code& e)
    {
        EXPECT_EQ(e.value(), 9);
        // Compared by address, since equality of std::error_category is object identity.
        EXPECT_EQ(&e.category(), &dorvikanErrorCategory());
        EXPECT_EQ(e.message(), "Config file error");
    }

    try
    {
        JSON::throwParseError(7);
        FAIL();
    }
    catch (const std::error_code& e)
    { // a plain handler catches the derived code
        EXPECT_EQ(e, std::error_code(1, JSON::errorCategory()));
    }
    try
    {
        // The argument is the line, not the code: 7 arrives in e.line while value() is 1.
        JSON::throwParseError(7);
        FAIL();
    }
    catch (const JSON::ErrorWithLineNumber& e)
    {
        EXPECT_EQ(e.line, 7);
        EXPECT_EQ(e.value(), 1);
    }

    // Same value, different categories.
    EXPECT_NE(std::error_code(3, JSON::errorCategory()), std::error_code(3, dorvikanErrorCategory()));
}
