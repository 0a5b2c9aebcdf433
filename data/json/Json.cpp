/*
 * Implements a JSON tree whose handles share reference-counted nodes, plus its compact text
 * output. Handle operations deal with null themselves and pass the rest to the node's virtual
 * methods, whose base versions mostly throw error 3, so a node type overrides just what it
 * supports. Output recurses: writeValue calls a node's write, and containers call writeValue for
 * their children. Copying a handle or calling clone shares child nodes, while deepClone rebuilds
 * the tree below.
 */
#include "data/json/Json.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace JSON
{

// ---- BasicValueRef ----

BasicValueRef::BasicValueRef(bool value) : node_(std::make_shared<BasicBoolean>(value)) {}
BasicValueRef::BasicValueRef(double value) : node_(std::make_shared<BasicNumber>(value)) {}
BasicValueRef::BasicValueRef(std::string text) : node_(std::make_shared<BasicString>(std::move(text))) {}
BasicValueRef::BasicValueRef(const char* text)
{
    if (text != nullptr)
        node_ = std::make_shared<BasicString>(std::string(text));
}

BasicValueRef& BasicValueRef::operator=(std::string text)
{
    node_ = std::make_shared<BasicString>(std::move(text));
    return *this;
}

BasicValueRef& BasicValueRef::operator=(const char* text)
{
    // The text is copied into the new node before the old one is released, so it may point into
    // this handle's own string.
    if (text == nullptr)
        node_.reset();
    else
        node_ = std::make_shared<BasicString>(std::string(text));
    return *this;
}

BasicValueRef& BasicValueRef::operator=(double value)
{
    node_ = std::make_shared<BasicNumber>(value);
    return *this;
}

BasicValueRef& BasicValueRef::operator=(bool value)
{
    node_ = std::make_shared<BasicBoolean>(value);
    return *this;
}

BasicValueRef& BasicValueRef::operator=(std::nullptr_t) noexcept
{
    node_.reset();
    return *this;
}

BasicValueRef& BasicValueRef::operator=(const BasicValue& value)
{
    // Clone first: value may be a node below this handle.
    BasicValueRef copy = value.deepClone();
    node_ = std::move(copy.node_);
    return *this;
}

BasicValueRef& BasicValueRef::operator[](std::string name)
{
    if (!node_)
    {
        auto object = std::make_shared<BasicObject>();
        // The reference stays valid after the move below, since that transfers the pointer and
        // leaves the object where it is. If creating the member throws, this handle is still null.
        BasicValueRef& result = object->member(std::move(name));
        node_ = std::move(object);
        return result;
    }
    return node_->member(std::move(name));
}

BasicValueRef& BasicValueRef::operator[](unsigned index)
{
    if (!node_)
    {
        auto array = std::make_shared<BasicArray>();
        BasicValueRef& result = array->element(index);
        node_ = std::move(array);
        return result;
    }
    return node_->element(index);
}

BasicValueRef BasicValueRef::get(const std::string& name) const
{
    // Returned by value, so the result shares ownership and keeps the node alive even if the
    // member is later replaced.
    return node_ ? node_->findMember(name) : BasicValueRef();
}

BasicValueRef BasicValueRef::at(unsigned index) const
{
    return node_ ? node_->findElement(index) : BasicValueRef();
}

std::string BasicValueRef::asString() const
{
    return node_ ? node_->asString() : std::string("null");
}
double BasicValueRef::asNumber() const
{
    return node_ ? node_->asNumber() : 0.0;
}
bool BasicValueRef::asBool() const
{
    return node_ ? node_->asBool() : false;
}

uint64_t BasicValueRef::size() const
{
    // Unlike the conversions, null has no default here: a length of 0 would make null look like an
    // empty array.
    if (!node_)
        throwJsonError(3);
    return node_->size();
}

BasicValueRef BasicValueRef::deepClone() const
{
    return node_ ? node_->deepClone() : BasicValueRef();
}

bool BasicValueRef::isObject() const noexcept
{
    // dynamic_cast of a null pointer yields null, so a null handle answers false without a
    // separate test.
    return dynamic_cast<const BasicObject*>(node_.get()) != nullptr;
}
bool BasicValueRef::isArray() const noexcept
{
    return dynamic_cast<const BasicArray*>(node_.get()) != nullptr;
}
bool BasicValueRef::isString() const noexcept
{
    return dynamic_cast<const BasicString*>(node_.get()) != nullptr;
}
bool BasicValueRef::isNumber() const noexcept
{
    return dynamic_cast<const BasicNumber*>(node_.get()) != nullptr;
}
bool BasicValueRef::isBool() const noexcept
{
    return dynamic_cast<const BasicBoolean*>(node_.get()) != nullptr;
}

// ---- BasicValue (base behaviour) ----

BasicValue::~BasicValue() = default;

BasicValueRef& BasicValue::member(std::string)
{
    throwJsonError(3);
}
BasicValueRef& BasicValue::element(unsigned)
{
    throwJsonError(3);
}
double BasicValue::asNumber() const
{
    throwJsonError(3);
}
bool BasicValue::asBool() const
{
    throwJsonError(3);
}
uint64_t BasicValue::size() const
{
    throwJsonError(3);
}
BasicValueRef BasicValue::findMember(const std::string&) const
{
    throwJsonError(3);
}
BasicValueRef BasicValue::findElement(unsigned) const
{
    throwJsonError(3);
}
BasicValueRef BasicValue::deepClone() const
{
    // Enough for leaf nodes, which have no children; the containers override this to copy their
    // children too.
    return clone();
}

// The base asString and write are defined through each other, so a concrete node must override at
// least one of them or the calls recurse without end. BasicBoolean supplies asString, the
// containers supply write.
std::string BasicValue::asString() const
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    write(out);
    return out.str();
}

void BasicValue::write(std::ostream& out) const
{
    out << asString();
}

// ---- BasicObject ----

BasicValueRef& BasicObject::member(std::string name)
{
    // One search serves both cases: lower_bound finds either the key itself or the place where it
    // belongs, which then serves as the insertion hint.
    auto it = members.lower_bound(name);
    if (it == members.end() || it->first != name)
        it = members.emplace_hint(it, std::move(name), BasicValueRef());
    return it->second;
}

BasicValueRef BasicObject::findMember(const std::string& name) const
{
    auto it = members.find(name);
    return it == members.end() ? BasicValueRef() : it->second;
}

BasicValueRef BasicObject::clone() const
{
    return std::make_shared<BasicObject>(members);
}

BasicValueRef BasicObject::deepClone() const
{
    auto copy = std::make_shared<BasicObject>();
    // Keys arrive in sorted order, so the end is the right hint and each insertion avoids a
    // search.
    for (const auto& [key, value] : members)
        copy->members.emplace_hint(copy->members.end(), key, value.deepClone());
    return copy;
}

namespace
{
void writeQuoted(std::ostream& out, const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string buffer;
    buffer.reserve(text.size() + 2);
    buffer.push_back('"');
    for (char ch : text)
    {
        // As a signed char, bytes from 0x80 up would be negative and pass the test for control
        // characters; unsigned, they are copied unchanged.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || ch == '"' || ch == '\\')
        {
            buffer += "\\u00";
            buffer.push_back(hex[byte >> 4]);
            buffer.push_back(hex[byte & 15]);
        }
        else
        {
            buffer.push_back(ch);
        }
    }
    buffer.push_back('"');
    out << buffer;
}
} // namespace

void BasicObject::write(std::ostream& out) const
{
    out << '{';
    bool first = true;
    for (const auto& [key, value] : members)
    {
        if (!first)
            out << ',';
        first = false;
        writeQuoted(out, key);
        out << ':';
        writeValue(out, value);
    }
    out << '}';
}

// ---- BasicArray ----

BasicValueRef& BasicArray::element(unsigned index)
{
    // Sized in size_t: index + 1 must not wrap for index 0xFFFFFFFF.
    const size_t needed = static_cast<size_t>(index) + 1;
    // New slots are null handles: index 5 on an array of 2 makes it 6 long with 2 to 5 null. A
    // smaller index never shrinks it.
    if (elements.size() < needed)
        elements.resize(needed);
    return elements[index];
}

BasicValueRef BasicArray::findElement(unsigned index) const
{
    return index < elements.size() ? elements[index] : BasicValueRef();
}

BasicValueRef BasicArray::clone() const
{
    return std::make_shared<BasicArray>(elements);
}

BasicValueRef BasicArray::deepClone() const
{
    auto copy = std::make_shared<BasicArray>();
    copy->elements.reserve(elements.size());
    for (const auto& value : elements)
        copy->elements.push_back(value.deepClone());
    return copy;
}

void BasicArray::write(std::ostream& out) const
{
    out << '[';
    for (size_t i = 0; i < elements.size(); ++i)
    {
        if (i != 0)
            out << ',';
        writeValue(out, elements[i]);
    }
    out << ']';
}

// ---- BasicString ----

double BasicString::asNumber() const
{
    // libstdc++ names only "stod" in its exceptions; raise the full texts.
    try
    {
        // Converts the longest numeric prefix and ignores the rest, so "12abc" gives 12; text with
        // no leading number throws.
        return std::stod(text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("invalid stod argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("stod argument out of range");
    }
}

BasicValueRef BasicString::clone() const
{
    return std::make_shared<BasicString>(text);
}

void BasicString::write(std::ostream& out) const
{
    writeQuoted(out, text);
}

// ---- BasicNumber ----

std::string BasicNumber::asString() const
{
    // "%f" of a large value has hundreds of digits: size the buffer from the first pass.
    char small[64];
    // snprintf returns the full length without the terminator, even when the output was cut. For
    // 1e100 that is 108: 101 digits, the point and 6 decimals.
    const int n = std::snprintf(small, sizeof small, "%f", value);
    if (n < 0)
        return std::string();
    // Strictly less, because the terminator needs a byte too: 63 characters fit, 64 do not.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // One byte more for the terminator, which the resize below drops again.
    std::string result(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(result.data(), result.size(), "%f", value);
    result.resize(static_cast<size_t>(n));
    return result;
}

BasicValueRef BasicNumber::clone() const
{
    return std::make_shared<BasicNumber>(value);
}

void BasicNumber::write(std::ostream& out) const
{
    // "nan" and "inf" are not JSON and would not read back.
    if (!std::isfinite(value))
    {
        out << "null";
        return;
    }
    // The caller's formatting, but never a locale's digit grouping or decimal comma.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.flags(out.flags());
    // Precision decides how much of the value survives: at a stream's default of 6 digits, 1234567
    // is written as 1.23457e+06. Set it higher on the stream passed in when numbers must read back
    // exactly.
    text.precision(out.precision());
    text << value;
    out << text.str();
}

// ---- BasicBoolean ----

BasicValueRef BasicBoolean::clone() const
{
    return std::make_shared<BasicBoolean>(value);
}

// ---- writer ----

std::ostream& writeValue(std::ostream& out, const BasicValueRef& value)
{
    // A null handle has no node to dispatch to, so its text is produced here; this also covers
    // null members and elements inside containers.
    if (!value)
        out << "null";
    else
        value->write(out);
    return out;
}

std::string writeString(const BasicValueRef& value)
{
    std::ostringstream out;
    // A new stream takes the global locale, so the classic one is set explicitly.
    out.imbue(std::locale::classic());
    writeValue(out, value);
    return out.str();
}

} // namespace JSON
