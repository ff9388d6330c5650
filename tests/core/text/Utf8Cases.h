#pragma once

// Texts that are or are not well-formed UTF-8: the core's validator (Utf8Test) and the JSON string writer that
// refuses malformed text (RecordsTest) are held to the same table.

#include <string>
#include <vector>

namespace orvessa::test {

struct Utf8ValidityCase {
    std::string text;
    bool valid;
};

inline const std::vector<Utf8ValidityCase> kUtf8ValidityCases = {
    {"", true},
    {"ascii", true},
    {"中文", true},
    {"计量器具台账", true},
    {"\xc2\x80\xdf\xbf", true},          // U+0080, U+07FF: the two-byte range
    {"\xe0\xa0\x80", true},              // U+0800: the shortest three-byte form
    {"\xef\xbf\xbf", true},              // U+FFFF
    {"\xf0\x9f\x98\x80", true},          // U+1F600
    {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
    {"\xed\x9f\xbf", true},              // U+D7FF
    {"\xee\x80\x80", true},              // U+E000, just past the surrogates
    {"\xff", false},                     // never a UTF-8 byte
    {"\xf5\x80\x80\x80", false},         // a lead byte past U+10FFFF
    {"\x80", false},                     // continuation without a lead
    {"\xc0\x80", false},                 // overlong NUL
    {"\xc1\xbf", false},                 // overlong U+007F
    {"\xe0\x80\xaf", false},             // overlong '/'
    {"\xe0\x9f\xbf", false},             // overlong U+07FF
    {"\xf0\x8f\xbf\xbf", false},         // overlong U+FFFF
    {"\xed\xa0\x80", false},             // surrogate U+D800
    {"\xed\xbf\xbf", false},             // surrogate U+DFFF
    {"\xed\xa0\xbd\xed\xb8\x80", false}, // a surrogate pair encoded one half at a time
    {"\xf4\x90\x80\x80", false},         // above U+10FFFF
    {"\xe4\xb8", false},                 // cut short
    {"abc\xe4", false},                  // cut short at the end
    {"\xf0\x9f\x98", false},             // four-byte form cut short
    {"\xe4\x41\xad", false},             // bad continuation
    {"\xe4\xb8\xad\xad", false},         // one continuation too many
};

} // namespace orvessa::test
