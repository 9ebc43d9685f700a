/*
 * Parses stored metadata and lets through only an object or null. Empty text returns early because
 * it is not valid JSON; a stored [1] fails with a message naming "array".
 */
#include "kb/stored_metadata.hpp"

#include "json/codec.hpp"

namespace kv::kb {

Result<json::Value> readMetadata(const std::string& text) {
  if (text.empty()) return json::Value();
  auto value = json::parseValue(text);
  if (!value) return fail(value.error());
  if (!value->isObject() && !value->isNull()) {
    const char* kind = value->isArray() ? "array" : value->isString() ? "string" : value->isNumber() ? "number" : "bool";
    return fail(std::string("json: cannot unmarshal ") + kind + " into Go value of type map[string]interface {}");
  }
  return value;
}

}  // namespace kv::kb
