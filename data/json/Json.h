// The system's JSON document model: a tree of reference-counted nodes reached through
// shared handles (JSON::BasicValueRef). A null handle is JSON null.
//
// Creating access (as documents are built):
//   JSON::BasicValueRef state;                 // null
//   state["level"] = 0.5;                       // null becomes an object; member created
//   state["name"] = "Cardioid";                 // a string (also std::string)
//   state["on"] = true;                         // a Boolean
//   state["list"][3] = 1;                       // null becomes an array of 4 elements
//   state["copy"] = *other;                     // deep clone of another value
//   std::string text = JSON::writeString(state); // compact, members in key order
//
// operator[] on an object creates a missing member as null, and on an array grows it to
// index + 1 elements. A tree that several threads read (the beamformer catalogue) must be
// read only with the non-creating lookups, which never change the tree:
//   ref.get("name")   the member, or a null handle when it is missing or ref is null
//   ref.at(index)     the element, or a null handle past the end or when ref is null
// Both return a handle by value; on a node of another kind they throw JSON error 3, as the
// subscripts do.
//
// Conversions: asString(), asNumber(), asBool() of a null handle give "null", 0.0, false.
// Type errors throw std::error_code(3, JSON::errorCategory()) ("Element is of unexpected
// type"); parse errors throw JSON::ErrorWithLineNumber (see ErrorCategories.h).
//
// Reading a tree from several threads is safe with the const operations and get()/at();
// a tree being changed belongs to one thread.
#pragma once

#include "data/json/ErrorCategories.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace JSON
{

class BasicValue;

template <class T>
concept NumberLike = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, double>;

// Shared handle to a JSON node; empty is JSON null.
class BasicValueRef
{
public:
    BasicValueRef() noexcept = default;
    BasicValueRef(std::nullptr_t) noexcept {}
    template <class T>
    requires std::derived_from<T, BasicValue> BasicValueRef(std::shared_ptr<T> node)
    noexcept : node_(std::move(node)) {}

    // Handles to new leaf nodes.
    BasicValueRef(bool value);
    BasicValueRef(double value);
    template <NumberLike T>
    BasicValueRef(T value) : BasicValueRef(static_cast<double>(value))
    {}
    BasicValueRef(std::string text);
    BasicValueRef(const char* text); // a null pointer gives a null handle

    // Copies share the node; a move leaves the source null.
    BasicValueRef(const BasicValueRef&) noexcept = default;
    BasicValueRef(BasicValueRef&&) noexcept = default;
    BasicValueRef& operator=(const BasicValueRef&) noexcept = default;
    BasicValueRef& operator=(BasicValueRef&&) noexcept = default;

    // Each assignment makes the handle refer to a new node; the old node is released
    // (other handles to it still hold it).
    BasicValueRef& operator=(std::string text);
    BasicValueRef& operator=(const char* text); // a null pointer gives null
    BasicValueRef& operator=(double value);
    template <NumberLike T>
    BasicValueRef& operator=(T value)
    {
        return *this = static_cast<double>(value);
    }
    BasicValueRef& operator=(bool value);
    BasicValueRef& operator=(std::nullptr_t) noexcept;
    // The deep clone of another value (the whole tree below it is copied).
    BasicValueRef& operator=(const BasicValue& value);

    // Creating subscripts: a null handle first becomes an empty object (by name) or array
    // (by index); a missing member is inserted as null, an array grows to index + 1.
    // Another kind of node throws JSON error 3. References returned by the index form
    // become invalid when the array grows.
    BasicValueRef& operator[](std::string name);
    BasicValueRef& operator[](unsigned index);

    // Non-creating lookups (see above). Never change the tree.
    BasicValueRef get(const std::string& name) const;
    BasicValueRef at(unsigned index) const;

    // The node's conversions; null gives "null", 0.0 and false.
    std::string asString() const;
    double asNumber() const;
    bool asBool() const;
    // Element count of an array; null or any other kind throws JSON error 3.
    uint64_t size() const;

    // The deep clone of the tree this handle refers to (null for null).
    BasicValueRef deepClone() const;

    // Kind of the node (false for null).
    bool isObject() const noexcept;
    bool isArray() const noexcept;
    bool isString() const noexcept;
    bool isNumber() const noexcept;
    bool isBool() const noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(node_); }
    bool isNull() const noexcept { return !node_; }
    BasicValue* get() const noexcept { return node_.get(); }
    BasicValue* operator->() const noexcept { return node_.get(); }
    BasicValue& operator*() const noexcept { return *node_; }
    const std::shared_ptr<BasicValue>& node() const noexcept { return node_; }

private:
    std::shared_ptr<BasicValue> node_;
};

// Abstract node. The base behaviour of every operation but asString and write is JSON
// error 3; asString writes the node into a string stream.
class BasicValue
{
public:
    virtual BasicValueRef& member(std::string name);
    virtual BasicValueRef& element(unsigned index);
    virtual double asNumber() const;
    virtual bool asBool() const;
    virtual std::string asString() const;
    virtual uint64_t size() const;
    virtual ~BasicValue();
    // One level deep: a new container whose handles share the child nodes.
    virtual BasicValueRef clone() const = 0;
    virtual void write(std::ostream& out) const;

    // Non-creating lookups: the member or element, or null when missing.
    virtual BasicValueRef findMember(const std::string& name) const;
    virtual BasicValueRef findElement(unsigned index) const;
    // A copy of the whole tree below this node.
    virtual BasicValueRef deepClone() const;

protected:
    BasicValue() = default;
    BasicValue(const BasicValue&) = default;
    BasicValue& operator=(const BasicValue&) = default;
};

// Members sorted bytewise by key.
class BasicObject final : public BasicValue
{
public:
    BasicObject() = default;
    explicit BasicObject(std::map<std::string, BasicValueRef> m) : members(std::move(m)) {}
    BasicValueRef& member(std::string name) override;
    bool asBool() const override { return true; }
    BasicValueRef clone() const override;
    void write(std::ostream& out) const override;
    BasicValueRef findMember(const std::string& name) const override;
    BasicValueRef deepClone() const override;

    std::map<std::string, BasicValueRef> members;
};

class BasicArray final : public BasicValue
{
public:
    BasicArray() = default;
    explicit BasicArray(std::vector<BasicValueRef> e) : elements(std::move(e)) {}
    BasicValueRef& element(unsigned index) override;
    bool asBool() const override { return true; }
    uint64_t size() const override { return elements.size(); }
    BasicValueRef clone() const override;
    void write(std::ostream& out) const override;
    BasicValueRef findElement(unsigned index) const override;
    BasicValueRef deepClone() const override;

    std::vector<BasicValueRef> elements;
};

// Byte string; no encoding is checked or converted.
class BasicString final : public BasicValue
{
public:
    BasicString() = default;
    explicit BasicString(std::string t) : text(std::move(t)) {}
    // std::stod of the text: std::invalid_argument ("invalid stod argument") or
    // std::out_of_range ("stod argument out of range") when it is not a number.
    double asNumber() const override;
    bool asBool() const override { return !text.empty(); }
    std::string asString() const override { return text; }
    BasicValueRef clone() const override;
    void write(std::ostream& out) const override;

    std::string text;
};

class BasicNumber final : public BasicValue
{
public:
    explicit BasicNumber(double v = 0.0) : value(v) {}
    double asNumber() const override { return value; }
    bool asBool() const override { return value != 0.0; } // NaN gives true
    std::string asString() const override;                // C format "%f"
    BasicValueRef clone() const override;
    // The stream's formatting, classic locale; a non-finite value is written as null.
    void write(std::ostream& out) const override;

    double value;
};

class BasicBoolean final : public BasicValue
{
public:
    explicit BasicBoolean(bool v = false) : value(v) {}
    double asNumber() const override { return value ? 1.0 : 0.0; }
    bool asBool() const override { return value; }
    std::string asString() const override { return value ? "true" : "false"; }
    BasicValueRef clone() const override;

    bool value;
};

// Reads the first JSON value of the text (comments "#", "//", "/*...*/", bare keys,
// missing values and trailing commas allowed; whatever follows the value is ignored).
// Syntax errors throw JSON::ErrorWithLineNumber with the 1-based line; nesting deeper
// than maxParseDepth is a syntax error.
BasicValueRef parse(std::string text);
inline constexpr int maxParseDepth = 1000;

// Compact text: no blanks, members in key order, strings with "\u00xx" escapes for bytes
// below 0x20, '"' and '\\', numbers as the stream formats a double (classic locale;
// non-finite numbers as null), "null" for a null handle. Returns out.
std::ostream& writeValue(std::ostream& out, const BasicValueRef& value);
// writeValue into a new default-formatted string stream.
std::string writeString(const BasicValueRef& value);

inline std::ostream& operator<<(std::ostream& out, const BasicValueRef& value)
{
    return writeValue(out, value);
}

} // namespace JSON
