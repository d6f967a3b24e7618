// Document: an owned BSON document (RAII over bson_t). Values of this type
// are what the store reads and writes; copying copies the bytes.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <utility>

namespace tolva::codec {

class Document {
 public:
  Document() : doc_(bson_new()) {}
  // Copies the bytes of a document owned elsewhere (a cursor's, a reply's).
  explicit Document(const bson_t* src) : doc_(bson_copy(src)) {}
  // Takes ownership of a document made with bson_new() or bson_copy().
  static Document Adopt(bson_t* owned) { return Document(owned, 0); }
  // Copies raw BSON bytes; an empty document when they are not valid BSON.
  static Document FromBytes(const uint8_t* data, size_t len) {
    bson_t* b = bson_new_from_data(data, len);
    return b ? Adopt(b) : Document();
  }
  ~Document() {
    if (doc_) bson_destroy(doc_);
  }

  Document(const Document& other) : doc_(bson_copy(other.get())) {}
  Document& operator=(const Document& other) {
    if (this != &other) {
      bson_t* copy = bson_copy(other.get());
      if (doc_) bson_destroy(doc_);
      doc_ = copy;
    }
    return *this;
  }
  Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Document& operator=(Document&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }

  // A moved-from Document is empty again on first use.
  bson_t* get() {
    if (!doc_) doc_ = bson_new();
    return doc_;
  }
  const bson_t* get() const {
    static const bson_t* const kEmpty = bson_new();
    return doc_ ? doc_ : kEmpty;
  }
  bool empty() const { return bson_count_keys(get()) == 0; }
  uint32_t size_bytes() const { return get()->len; }

 private:
  Document(bson_t* owned, int) : doc_(owned) {}
  bson_t* doc_;
};

}  // namespace tolva::codec
