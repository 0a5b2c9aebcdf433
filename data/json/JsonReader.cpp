// Relaxed JSON reader: comments ("#", "//", "/*...*/"), bare keys, missing values read as
// null, only the first value of the text read. Strings are decoded in place over the
// reader's own copy of the text.
#include "data/json/Json.h"

#include <climits>
#include <cmath>

namespace JSON
{
namespace
{

// Recursive descent over one cursor, p_: readString, readNumber, readArray and readObject start
// with p_ on the first character of their item and leave it just past the last one. The
// terminating zero of text_ is the end mark, so no length is checked; a zero byte inside the text
// ends it just the same.
class Reader
{
public:
    explicit Reader(std::string text) : text_(std::move(text)), p_(text_.data()) {}

    // The closer '\0' means that no container is open, so a leading ',', ']' or '}' fails instead
    // of reading as null. An empty text fails too, through the default case.
    BasicValueRef readTop() { return readValue('\0', 0); }

private:
    // throwParseError must not return: readValue and the container loops have no return of their
    // own after fail().
    [[noreturn]] void fail() const { throwParseError(line_); }

    void newLine()
    {
        // Signed overflow would be undefined, so the count stays at INT32_MAX.
        if (line_ < INT32_MAX)
            ++line_;
    }

    // On return p_ is at a character that starts neither a blank nor a comment, possibly the
    // terminator. Reading p_[1] stays inside the buffer because *p_ is a '/' at that point.
    void skipBlanks()
    {
        for (;;)
        {
            const char c = *p_;
            if (c == '\n')
            {
                newLine();
                ++p_;
            }
            else if (c == ' ' || c == '\t' || c == '\r')
            {
                ++p_;
            }
            else if (c == '#')
            {
                skipLine();
            }
            else if (c == '/')
            {
                if (p_[1] == '/')
                {
                    skipLine();
                }
                else if (p_[1] == '*')
                {
                    p_ += 2;
                    for (;;)
                    {
                        if (*p_ == '\0')
                            fail();
                        if (*p_ == '*' && p_[1] == '/')
                        {
                            p_ += 2;
                            break;
                        }
                        if (*p_ == '\n')
                            newLine();
                        ++p_;
                    }
                }
                else
                {
                    fail();
                }
            }
            else
            {
                return;
            }
        }
    }

    // Up to the line feed, which is left to be counted as a blank.
    void skipLine()
    {
        while (*p_ != '\0' && *p_ != '\n')
            ++p_;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // closer is the bracket that ends the container being read. A ',' or that bracket in place of
    // a value gives null and is left for the caller to consume. So [1,,2] gives 1, null, 2, and
    // [1,] gives 1, null.
    BasicValueRef readValue(char closer, int depth)
    {
        skipBlanks();
        const char c = *p_;
        switch (c)
        {
        case '"':
            return BasicValueRef(readString());
        case '[':
            return readArray(depth + 1);
        case '{':
            return readObject(depth + 1);
        case 't':
            expectWord("true");
            return BasicValueRef(true);
        case 'f':
            expectWord("false");
            return BasicValueRef(false);
        case 'n':
            expectWord("null");
            return BasicValueRef();
        case ',':
            if (closer == '\0')
                fail();
            return BasicValueRef();
        case ']':
        case '}':
            // The wrong bracket is an error: {a:] arrives here with ']' in c and '}' in closer.
            if (c != closer)
                fail();
            return BasicValueRef();
        default:
            if (c == '-' || isDigit(c))
                return BasicValueRef(readNumber());
            fail();
        }
    }

    // A text that ends early fails as well, since the terminator matches no letter. What follows
    // the word is left to the caller: in [truex] the array fails on the x.
    void expectWord(const char* word)
    {
        for (; *word != '\0'; ++word, ++p_)
            if (*p_ != *word)
                fail();
    }

    // At the opening quote; decodes over the source bytes.
    std::string readString()
    {
        ++p_;
        // out is at or behind p_ at every write, because no escape yields more bytes than it
        // occupies, so unread bytes are not overwritten.
        char* out = p_;
        char* const begin = p_;
        for (;;)
        {
            char c = *p_;
            if (c == '\0')
                fail();
            ++p_;
            if (c == '"')
                break;
            if (c != '\\')
            {
                *out++ = c;
                continue;
            }
            c = *p_;
            if (c == '\0')
                fail();
            ++p_;
            switch (c)
            {
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u':
            {
                unsigned value = 0;
                for (int i = 0; i < 4; ++i)
                {
                    const int h = hexValue(*p_);
                    if (h < 0)
                        fail();
                    value = value * 16 + static_cast<unsigned>(h);
                    ++p_;
                }
                if (value <= 0xFF)
                {
                    *out++ = static_cast<char>(value);
                }
                else if (value <= 0x7FF)
                { // above one byte: UTF-8 (at most 3 of 6 bytes)
                    *out++ = static_cast<char>(0xC0 | (value >> 6));
                    *out++ = static_cast<char>(0x80 | (value & 0x3F));
                }
                else
                {
                    *out++ = static_cast<char>(0xE0 | (value >> 12));
                    *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
                    *out++ = static_cast<char>(0x80 | (value & 0x3F));
                }
                break;
            }
            default:
                *out++ = c;
                break; // '"', '\\', '/' and any other byte as itself
            }
        }
        return std::string(begin, out);
    }

    // For -12.5e1 the digits give 12, the fraction adds 5 * 0.1, the exponent makes it 125, and
    // the sign is applied last, so -0 keeps its sign.
    double readNumber()
    {
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (!isDigit(*p_))
            fail();
        double value = 0.0;
        // A leading 0 stands alone: in [012] the value is 0 and the array then fails on the 1.
        if (*p_ == '0')
        {
            ++p_;
        }
        else
        {
            while (isDigit(*p_))
                value = value * 10 + (*p_++ - '0');
        }
        if (*p_ == '.')
        {
            ++p_;
            double step = 0.1;
            while (isDigit(*p_))
            {
                value += (*p_++ - '0') * step;
                step /= 10;
            }
        }
        if (*p_ == 'e' || *p_ == 'E')
        {
            ++p_;
            bool negativeExponent = false;
            if (*p_ == '+' || *p_ == '-')
            {
                negativeExponent = *p_ == '-';
                ++p_;
            }
            else if (!isDigit(*p_))
            {
                fail();
            }
            // Saturates well beyond any finite double instead of overflowing 32 bits.
            int32_t exponent = 0;
            while (isDigit(*p_))
            {
                // Tested before multiplying, so the largest result is 99999 * 10 + 9 = 999999.
                // Further digits are still consumed, to leave p_ behind the number.
                if (exponent < 100000)
                    exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (negativeExponent)
                exponent = -exponent;
            // Zero stays zero (0e400 is not 0 x inf); an infinite mantissa stays infinite.
            if (value != 0.0 && std::isfinite(value))
                value *= std::pow(10.0, exponent);
        }
        return negative ? -value : value;
    }

    BasicValueRef readArray(int depth)
    {
        // The outermost container has depth 1. The limit bounds the recursion through readValue
        // and with it the stack used.
        if (depth > maxParseDepth)
            fail();
        ++p_;
        auto array = std::make_shared<BasicArray>();
        skipBlanks();
        // Without this test [] would reach readValue, which takes ']' for a missing value, and
        // would hold one null.
        if (*p_ == ']')
        {
            ++p_;
            return array;
        }
        for (;;)
        {
            array->elements.push_back(readValue(']', depth));
            skipBlanks();
            if (*p_ == ',')
            {
                ++p_;
                continue;
            }
            if (*p_ == ']')
            {
                ++p_;
                return array;
            }
            fail();
        }
    }

    BasicValueRef readObject(int depth)
    {
        if (depth > maxParseDepth)
            fail();
        ++p_;
        auto object = std::make_shared<BasicObject>();
        for (;;)
        {
            skipBlanks();
            // Tested on every round, so {} and a comma before the brace both end the object:
            // {a:1,} has one member, whereas in an array that comma adds a null.
            if (*p_ == '}')
            {
                ++p_;
                return object;
            }
            std::string key;
            if (*p_ == '"')
            {
                key = readString();
            }
            else if (isLetter(*p_) || *p_ == '_')
            {
                // Digits may follow but not begin a bare key, and other characters end it: {a-b:1}
                // fails at the colon test.
                char* begin = p_;
                while (isLetter(*p_) || isDigit(*p_) || *p_ == '_')
                    ++p_;
                key.assign(begin, p_);
            }
            else
            {
                fail();
            }
            skipBlanks();
            if (*p_ != ':')
                fail();
            ++p_;
            BasicValueRef value = readValue('}', depth);
            object->member(std::move(key)) = std::move(value);
            skipBlanks();
            if (*p_ == ',')
            {
                ++p_;
                continue;
            }
            if (*p_ == '}')
            {
                ++p_;
                return object;
            }
            fail();
        }
    }

    // Must stay declared before p_, which is initialised from its buffer. Copying a Reader would
    // leave the new p_ pointing into the old text.
    std::string text_;
    char* p_;
    int32_t line_ = 1;
};

} // namespace

BasicValueRef parse(std::string text)
{
    Reader reader(std::move(text));
    return reader.readTop();
}

} // namespace JSON
