#pragma once

#include "core/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvessa {

enum class JsonContainer { Array, Object };

/// One value as the reader meets it: a scalar read in full (a number as an unsigned or negative integer when it fits,
/// as a double otherwise), or the kind of container whose opening bracket is next and not yet taken.
using JsonToken = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonContainer>;

/// A strict pull reader over JSON text, for readers of one fixed shape. Blanks are space, tab, CR and LF; strings
/// read must hold valid UTF-8 once unescaped and numbers read must fit a double. Containers are walked with
/// nextItem, and a value nobody reads is passed over with skipValue, which checks only its form and keeps its own
/// stack, so nesting depth is unlimited.
///
/// Every method throws Error with "<problem> at line L column C" (line from 1, column in bytes from the start of
/// the line); placed() gives the same suffix to the caller's own problems.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}

    /// Skips blanks and reads the next value's scalar, or names the container that opens there.
    /// @throw Error at the end of the text, at a byte no value starts with, or on a malformed scalar.
    JsonToken readToken();

    /// Takes the opening bracket that readToken named.
    void enter() { ++m_index; }

    /// After the opening bracket or an item: answers whether another item follows, taking the comma before it, or
    /// false before the closing bracket (not taken). @throw Error on a missing comma, a trailing comma or the end.
    bool nextItem(JsonContainer kind, bool& first) { return nextItem(kind, first, true); }

    /// An object's key, after nextItem answered true; then readColon before its value.
    std::string readKey() { return readKey(true); }
    void readColon();

    /// Skips blanks and takes the closing bracket. @throw Error for anything else there, after skipping blanks
    /// (and, in an array, a comma and the blanks after it).
    void close(JsonContainer kind);

    /// Reads over one whole value of any depth without keeping it.
    void skipValue();

    /// @throw Error when anything but blanks is left.
    void expectEnd();

    /// message + " at line L column C" for the byte just read.
    Error placed(std::string_view message) const { return placedAt(message, m_index); }

private:
    std::string_view m_text;
    std::size_t m_index = 0;

    std::optional<unsigned char> peek() const;
    std::optional<unsigned char> next();
    unsigned char peekOrNull() const;
    std::optional<unsigned char> skipBlanks();

    Error placedAt(std::string_view message, std::size_t index) const;
    Error error(std::string_view problem) const;
    Error peekError(std::string_view problem) const;

    // With keep false a value is only checked: strings are not unescaped, numbers not converted, and the texts
    // differ in the places noted in the .cpp.
    JsonToken readToken(bool keep);
    bool nextItem(JsonContainer kind, bool& first, bool keep);
    std::string readKey(bool keep);
    void readIdent(std::string_view rest);
    std::string readString(bool keep);
    void readEscape(std::string* out);
    std::uint16_t readHexEscape();
    JsonToken readNumber(bool positive, bool keep);
    JsonToken fromParts(bool positive, std::uint64_t significand, std::int32_t exponent) const;
};

} // namespace orvessa
