/*
 * Converts between JSON values and property lists through libplist trees, and picks the format and
 * content type of an answer. On the way out, encodeAnswer dumps JSON directly or builds a tree
 * with toPlist and serialises it as XML or binary. On the way in, decodePropertyList parses the
 * bytes into a tree and fromPlist walks it back into JSON. The functions share no state; each tree
 * is freed by the call that made it.
 */
#include "answers.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "wire.h"

namespace nuvari::service {

namespace {

// Builds the tree recursively. Each child is handed to its parent container, which then owns it,
// so the caller frees only the root. A value with no counterpart gives nullptr.
plist_t toPlist(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      plist_t dict = plist_new_dict();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.value().is_null()) continue;
        plist_t item = toPlist(it.value());
        if (item) plist_dict_set_item(dict, it.key().c_str(), item);
      }
      return dict;
    }
    case nlohmann::json::value_t::array: {
      plist_t array = plist_new_array();
      for (const auto& item : v) {
        if (item.is_null()) continue;
        plist_t node = toPlist(item);
        if (node) plist_array_append_item(array, node);
      }
      return array;
    }
    case nlohmann::json::value_t::string:
      return plist_new_string(v.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(v.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_unsigned:
      return plist_new_uint(v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // A signed JSON integer may still hold a positive value: 7 becomes an unsigned node, while
      // -3 becomes the real -3.0.
      if (i >= 0) return plist_new_uint(static_cast<uint64_t>(i));
      return plist_new_real(static_cast<double>(i));
    }
    case nlohmann::json::value_t::number_float:
      return plist_new_real(v.get<double>());
    default:
      return nullptr;
  }
}

// The root has depth 0, and a node at depth 65 fails the whole decode, which bounds the recursion.
// nullopt means failure and is distinct from a JSON null, which is a valid result.
std::optional<nlohmann::json> fromPlist(plist_t node, int depth) {
  if (!node || depth > 64) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (!iter) return out;
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // libplist signals the end of the dictionary with a null key. The key is a copy to be
        // freed here, while the value still belongs to the tree.
        if (!key) break;
        std::string k(key);
        free(key);
        auto converted = fromPlist(value, depth + 1);
        if (!converted) {
          // The iterator is a separate allocation, so this early exit must free it too.
          free(iter);
          return std::nullopt;
        }
        out[k] = std::move(*converted);
      }
      free(iter);
      return out;
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto converted = fromPlist(plist_array_get_item(node, i), depth + 1);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string text = s ? s : "";
      free(s);
      return nlohmann::json(text);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return nlohmann::json(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return nlohmann::json(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return nlohmann::json(d);
    }
    case PLIST_DATA: {
      char* data = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &data, &len);
      std::string bytes(data ? data : "", data ? len : 0);
      free(data);
      return nlohmann::json(base64Encode(bytes));
    }
    case PLIST_DATE: {
      // Example: sec 10 and usec 500000 give 978307210.5.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Property-list dates count from 2001-01-01.
      return nlohmann::json(static_cast<double>(sec) + 978307200.0 + usec / 1e6);
    }
    default:
      // Other node types become null, so one of them does not fail the whole list.
      return nlohmann::json();
  }
}

}  // namespace

std::optional<AnswerFormat> parseAnswerFormat(std::string_view text) {
  if (text == "json") return AnswerFormat::Json;
  if (text == "xml" || text == "plist") return AnswerFormat::PlistXml;
  if (text == "binary") return AnswerFormat::PlistBinary;
  return std::nullopt;
}

const char* formatName(AnswerFormat format) {
  switch (format) {
    case AnswerFormat::Json: return "json";
    case AnswerFormat::PlistXml: return "xml";
    case AnswerFormat::PlistBinary: return "binary";
  }
  return "xml";
}

const char* contentTypeOf(AnswerFormat format) {
  // Types outside the HTTP library's own compression list, so that gzip is
  // applied by the service alone and scripted truncation sees the final bytes.
  return format == AnswerFormat::Json ? "application/json; charset=utf-8" : "application/x-plist";
}

std::string encodeAnswer(const nlohmann::json& value, AnswerFormat format) {
  // Invalid UTF-8 is replaced instead of making dump throw.
  if (format == AnswerFormat::Json) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::unique_ptr<void, void (*)(plist_t)> root(toPlist(value), plist_free);
  // A top-level null yields no tree, so the client gets an empty dictionary.
  if (!root) root.reset(plist_new_dict());
  char* out = nullptr;
  uint32_t len = 0;
  std::string bytes;
  if (format == AnswerFormat::PlistBinary) {
    plist_to_bin(root.get(), &out, &len);
    // The buffer belongs to libplist, so it is copied before the matching free call. If
    // serialising gave no buffer, the result is an empty string.
    if (out) bytes.assign(out, len);
    plist_to_bin_free(out);
  } else {
    plist_to_xml(root.get(), &out, &len);
    if (out) bytes.assign(out, len);
    plist_to_xml_free(out);
  }
  return bytes;
}

std::optional<nlohmann::json> decodePropertyList(std::string_view bytes) {
  // The 64 MiB limit also keeps the cast to uint32_t below from cutting the size.
  if (bytes.empty() || bytes.size() > 64u * 1024 * 1024) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  auto out = fromPlist(root, 0);
  // The JSON holds copies of everything, so the tree can go, whether or not the conversion
  // succeeded.
  plist_free(root);
  return out;
}

}  // namespace nuvari::service
