/*
 * Loads a property list with libplist and copies it into InfoValue trees that own their data. The
 * file reader bounds what it takes from disk and passes the bytes to the parser, which checks size
 * and top-level type before a recursive copy.
 */
#include "platform/system/info_dictionary.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace lodestar {

namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a node and, for a dictionary, its children. The root has depth 0, so a dictionary at
// depth 15 is expanded and one at 16 stays Kind::other, which bounds the recursion.
InfoValue convert(plist_t node, int depth) {
    InfoValue value;
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_STRING) {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text != nullptr) {
            value.kind = InfoValue::Kind::text;
            value.text.assign(text, static_cast<std::size_t>(length));
        }
        return value;
    }
    if (type != PLIST_DICT || depth >= infoDictionaryDepthLimit) return value;
    value.kind = InfoValue::Kind::dictionary;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    if (iterator == nullptr) return value;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        // The key is allocated for the caller and freed on each pass; the item still belongs to
        // the tree. A null item marks the end.
        plist_dict_next_item(node, iterator, &key, &item);
        if (item == nullptr) {
            std::free(key);
            break;
        }
        if (key != nullptr) value.entries.emplace_back(key, convert(item, depth + 1));
        std::free(key);
    }
    std::free(iterator);
    return value;
}

}  // namespace

const InfoValue* InfoValue::find(std::string_view key) const {
    if (kind != Kind::dictionary) return nullptr;
    // The first match wins. The returned pointer refers into entries and lasts only while they are
    // unchanged.
    for (const auto& [name, value] : entries) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<InfoValue> parseInfoDictionary(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > infoDictionaryByteLimit) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) return std::nullopt;
    // Frees the tree on both returns below; the converted value holds copies and does not depend
    // on it.
    const PlistPtr owner(root);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return convert(root, 0);
}

std::optional<InfoValue> readInfoDictionary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes;
    // One byte over the limit makes an oversized file detectable: it fills all 1048577 bytes, and
    // the parser rejects that size.
    bytes.resize(infoDictionaryByteLimit + 1);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail flags, so only bad() signals a real
    // read error.
    if (file.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return parseInfoDictionary(bytes);
}

}  // namespace lodestar
