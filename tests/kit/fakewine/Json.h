#pragma once
// A very small JSON reader and writer for the fake Wine and the recorder
// (no Qt here, so that the programs stay light and start fast), with the
// pieces both use to write their call records.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakewine {

struct Json {
    enum class Type { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    bool isNull() const { return type == Type::null; }
    const Json& operator[](const std::string& key) const;
    bool has(const std::string& key) const { return type == Type::object && object.count(key); }
    std::string str(const std::string& fallback = {}) const { return type == Type::string ? string : fallback; }
    long long integer(long long fallback = 0) const;
    bool truthy() const { return type == Type::boolean ? boolean : type == Type::number ? number != 0 : false; }
};

// Throws std::runtime_error on malformed text.
Json parseJson(const std::string& text);
// Appends a code point as UTF-8.
void appendUtf8(std::string& out, unsigned codePoint);
// A JSON string literal.
std::string quote(const std::string& text);
// The strings as a JSON array.
std::string stringArray(int count, char* const* strings);
// This process's environment as a JSON object.
std::string environmentObject();

// Writes everything, retrying interrupted and short writes; false when a
// write fails.
bool writeAll(int fd, const std::string& data);

} // namespace fakewine
