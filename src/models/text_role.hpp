#pragma once
// Whether a text is a search query or a passage being stored: asymmetric models (e5) embed the
// two with different prefixes; the others ignore it.
namespace kv::models {

enum class TextRole { query, document };

}  // namespace kv::models
