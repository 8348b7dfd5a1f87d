// Encoding of answers (JSON values) as the bytes a client asked for: JSON
// text, XML property list or binary property list. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuvari::service {

enum class AnswerFormat { Json, PlistXml, PlistBinary };

// "json", "xml", "binary" (also "plist" = xml); nullopt for anything else.
std::optional<AnswerFormat> parseAnswerFormat(std::string_view text);
const char* formatName(AnswerFormat format);
const char* contentTypeOf(AnswerFormat format);

// Encodes the value. Property lists have no null: null members and items are
// left out. Negative integers become reals (libplist 2.2 keeps unsigned ones).
std::string encodeAnswer(const nlohmann::json& value, AnswerFormat format);

// Decodes an XML or binary property list into JSON (data becomes Base64 text,
// dates seconds since 1970); nullopt when the bytes are not a property list.
std::optional<nlohmann::json> decodePropertyList(std::string_view bytes);

}  // namespace nuvari::service
