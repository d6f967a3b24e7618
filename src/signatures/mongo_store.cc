// The images in a GridFS bucket: every instance on the database sees every
// upload.
//
// Uploads are written here rather than through libmongoc's upload stream,
// for two reasons. An image must be whole before anyone can see it: its
// chunks go first and its "files" document last, and a failed upload takes
// back what it wrote (the "files" document before the chunks, so a
// document never stands without its chunks). And reads must find chunks by
// "_id": FerretDB answers a find with one "_id" equality from its primary
// index, while a find by "files_id" and "n" (what GridFS readers send)
// reads every chunk of the bucket. So each chunk's "_id" is derived from
// the image's name and its number (ChunkId), and a read asks for each
// chunk by it. Images other GridFS writers stored (chunk ids of their own)
// are read through libmongoc's download stream, by "files_id".
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "signatures/store.h"

namespace tolva::signatures {

namespace {

constexpr int32_t kDuplicateKey = 11000;

// An owned BSON document (bson_t's alignment attribute is lost on the
// standard smart pointers' template arguments, so it has a holder of its own).
class Doc {
 public:
  Doc() = default;
  explicit Doc(bson_t* doc) : doc_(doc) {}
  ~Doc() {
    if (doc_) bson_destroy(doc_);
  }
  Doc(Doc&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Doc& operator=(Doc&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  bson_t* doc_ = nullptr;
};

// The "_id" of chunk `n` of image `name`: the name, "#" and the number.
// The text after the last "#" is the number, so no two chunks share one.
std::string ChunkId(std::string_view name, int64_t n) { return fmt::format("{}#{}", name, n); }

// The bucket's collections on one client of the pool, for one operation.
class Bucket {
 public:
  explicit Bucket(const db::Database& database)
      : database_(database),
        files_(database.GetCollection(std::string(kBucket) + ".files")),
        chunks_(mongoc_client_get_collection(files_.client(), database.name().c_str(),
                                             (std::string(kBucket) + ".chunks").c_str())) {}
  ~Bucket() {
    if (gridfs_) mongoc_gridfs_bucket_destroy(gridfs_);
    if (gridfs_db_) mongoc_database_destroy(gridfs_db_);
    mongoc_collection_destroy(chunks_);
  }
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  mongoc_collection_t* files() const { return files_.get(); }
  mongoc_collection_t* chunks() const { return chunks_; }

  // libmongoc's bucket on the same client, made on first use.
  mongoc_gridfs_bucket_t* Gridfs(bson_error_t* error) {
    if (gridfs_) return gridfs_;
    if (!gridfs_db_) {
      gridfs_db_ = mongoc_client_get_database(files_.client(), database_.name().c_str());
    }
    bson_t opts;
    bson_init(&opts);
    BSON_APPEND_UTF8(&opts, "bucketName", std::string(kBucket).c_str());
    BSON_APPEND_INT32(&opts, "chunkSizeBytes", kChunkBytes);
    gridfs_ = mongoc_gridfs_bucket_new(gridfs_db_, &opts, nullptr, error);
    bson_destroy(&opts);
    return gridfs_;
  }

 private:
  const db::Database& database_;
  db::Collection files_;  // holds the client the rest is made on
  mongoc_collection_t* chunks_;
  mongoc_database_t* gridfs_db_ = nullptr;
  mongoc_gridfs_bucket_t* gridfs_ = nullptr;
};

Doc IdFilter(std::string_view id) {
  Doc filter(bson_new());
  bson_append_utf8(filter.get(), "_id", 3, id.data(), static_cast<int>(id.size()));
  return filter;
}

// The one document of `collection` with that "_id", or nothing.
Result<Doc> FindById(mongoc_collection_t* collection, std::string_view id, bson_error_t& error) {
  Doc filter = IdFilter(id);
  bson_t opts;
  bson_init(&opts);
  BSON_APPEND_INT64(&opts, "limit", 1);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(collection, filter.get(), &opts, nullptr);
  bson_destroy(&opts);
  const bson_t* found = nullptr;
  Doc doc;
  if (mongoc_cursor_next(cursor, &found)) doc = Doc(bson_copy(found));
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  if (failed) return Error(error.message);
  return doc;
}

int64_t NumberOf(const bson_t* doc, const char* key, int64_t otherwise) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) &&
      (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it))) {
    return bson_iter_as_int64(&it);
  }
  return otherwise;
}

// The facts of a "files" document.
StoredImage FactsOf(const std::string& name, const bson_t* doc) {
  StoredImage info{name, NumberOf(doc, "length", 0), Time(), ""};
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "uploadDate") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
    info.uploaded = Time::FromMillis(bson_iter_date_time(&it));
  }
  bson_iter_t digest;
  if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, "metadata.sha256", &digest) &&
      BSON_ITER_HOLDS_UTF8(&digest)) {
    info.sha256 = bson_iter_utf8(&digest, nullptr);
  }
  return info;
}

bool IsDuplicateKey(const bson_error_t& error) { return error.code == kDuplicateKey; }

class MongoStore : public Store {
 public:
  explicit MongoStore(db::Database database) : database_(std::move(database)) {}

  Result<bool> Create(std::string_view name_view, std::string_view bytes) override {
    std::string name(name_view);
    if (CleanName(name) != name) return Error(fmt::format("{:?} names no image", name));
    Bucket bucket(database_);
    if (Status indexed = EnsureIndexes(bucket, name); !indexed) return indexed.error();
    // A name already taken is looked for first, so no chunk is ever added
    // to another image.
    bson_error_t error{};
    Result<Doc> existing = FindById(bucket.files(), name, error);
    if (!existing.ok()) return Failure("look up", name, error);
    if (*existing) return false;

    // Marks this upload's chunks, so that taking them back never touches
    // the chunks of another upload of the same name.
    bson_oid_t upload;
    bson_oid_init(&upload, nullptr);
    const int64_t count = (static_cast<int64_t>(bytes.size()) + kChunkBytes - 1) / kChunkBytes;
    for (int64_t n = 0; n < count; ++n) {
      std::string_view data = bytes.substr(static_cast<size_t>(n) * kChunkBytes, kChunkBytes);
      const std::string id = ChunkId(name, n);
      Doc chunk = IdFilter(id);
      BSON_APPEND_UTF8(chunk.get(), "files_id", name.c_str());
      BSON_APPEND_INT32(chunk.get(), "n", static_cast<int32_t>(n));
      bson_append_binary(chunk.get(), "data", 4, BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<uint32_t>(data.size()));
      BSON_APPEND_OID(chunk.get(), "upload", &upload);
      if (!mongoc_collection_insert_one(bucket.chunks(), chunk.get(), nullptr, nullptr, &error)) {
        // A chunk of that name stands: another upload of the name is under
        // way, or one that failed could not take its chunks back.
        const bool taken = IsDuplicateKey(error);
        TakeBackChunks(bucket, name, upload);
        if (taken) return false;
        return Failure("store", name, error);
      }
    }

    Doc file = IdFilter(name);
    BSON_APPEND_INT64(file.get(), "length", static_cast<int64_t>(bytes.size()));
    BSON_APPEND_INT32(file.get(), "chunkSize", kChunkBytes);
    BSON_APPEND_DATE_TIME(file.get(), "uploadDate", Time::Now().millis());
    BSON_APPEND_UTF8(file.get(), "filename", name.c_str());
    bson_t metadata;
    BSON_APPEND_DOCUMENT_BEGIN(file.get(), "metadata", &metadata);
    BSON_APPEND_UTF8(&metadata, "sha256", Sha256Hex(bytes).c_str());
    bson_append_document_end(file.get(), &metadata);
    if (mongoc_collection_insert_one(bucket.files(), file.get(), nullptr, nullptr, &error)) {
      return true;
    }
    if (IsDuplicateKey(error)) {
      // Another upload of the name came in between and keeps its image.
      TakeBackChunks(bucket, name, upload);
      return false;
    }
    // The store may have written the document before the answer was lost.
    // Its chunks go only once it is surely gone: an image that cannot be
    // taken back stays whole.
    Error failure = Failure("store", name, error);
    bson_error_t cleanup{};
    if (mongoc_collection_delete_one(bucket.files(), IdFilter(name).get(), nullptr, nullptr,
                                     &cleanup)) {
      TakeBackChunks(bucket, name, upload);
    }
    return failure;
  }

  Result<std::optional<StoredImage>> Stat(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<StoredImage>();
    Bucket bucket(database_);
    bson_error_t error{};
    Result<Doc> file = FindById(bucket.files(), *clean, error);
    if (!file.ok()) return Failure("look up", *clean, error);
    if (!*file) return std::optional<StoredImage>();
    return std::optional<StoredImage>(FactsOf(*clean, file->get()));
  }

  Result<std::optional<Image>> Read(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<Image>();
    Bucket bucket(database_);
    bson_error_t error{};
    Result<Doc> file = FindById(bucket.files(), *clean, error);
    if (!file.ok()) return Failure("look up", *clean, error);
    if (!*file) return std::optional<Image>();

    Image image{FactsOf(*clean, file->get()), {}};
    const int64_t length = image.info.length;
    const int64_t chunk_size = NumberOf(file->get(), "chunkSize", 0);
    if (length < 0 || (length > 0 && chunk_size <= 0)) {
      return Unreadable(
          *clean, fmt::format("its length {} and chunk size {} do not add up", length, chunk_size));
    }
    if (length == 0) return std::optional<Image>(std::move(image));
    image.bytes.reserve(static_cast<size_t>(length));
    const int64_t count = (length + chunk_size - 1) / chunk_size;
    for (int64_t n = 0; n < count; ++n) {
      Result<Doc> chunk = FindById(bucket.chunks(), ChunkId(*clean, n), error);
      if (!chunk.ok()) return Failure("read", *clean, error);
      if (!*chunk) {
        // Chunks of another writer's naming, or none: GridFS's own reader
        // looks for them by "files_id".
        if (n == 0) return ReadByFilesId(bucket, std::move(image));
        return Unreadable(*clean, fmt::format("Missing chunk {}.", n));
      }
      const int64_t expected = std::min(chunk_size, length - n * chunk_size);
      bson_iter_t it;
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      if (bson_iter_init_find(&it, chunk->get(), "data") && BSON_ITER_HOLDS_BINARY(&it)) {
        bson_iter_binary(&it, nullptr, &size, &data);
      }
      if (data == nullptr || static_cast<int64_t>(size) != expected) {
        return Unreadable(*clean, fmt::format("chunk {} holds {} bytes, not {}.", n,
                                              data == nullptr ? 0 : size, expected));
      }
      image.bytes.append(reinterpret_cast<const char*>(data), size);
    }
    return std::optional<Image>(std::move(image));
  }

  std::string Where() const override {
    return fmt::format("GridFS bucket {} of database {}", kBucket, database_.name());
  }

 private:
  Error Failure(std::string_view what, const std::string& name, const bson_error_t& error) const {
    return Error(fmt::format("{} signature image {:?} of {}: {}", what, name, Where(),
                             error.message[0] != '\0' ? error.message : "unknown error"));
  }
  Error Unreadable(const std::string& name, std::string_view why) const {
    return Error(fmt::format("read signature image {:?} of {}: {}", name, Where(), why));
  }

  // GridFS's indexes, as its drivers make them: other GridFS clients look
  // files up by name and chunks by file, and no file has two chunks of one
  // number. Made once per process, before the first upload.
  Status EnsureIndexes(Bucket& bucket, const std::string& name) {
    if (indexed_.load(std::memory_order_acquire)) return {};
    struct Index {
      mongoc_collection_t* collection;
      const char* json;
    };
    const Index indexes[] = {
        {bucket.files(),
         R"({"indexes":[{"key":{"filename":1,"uploadDate":1},"name":"filename_1_uploadDate_1"}]})"},
        {bucket.chunks(),
         R"({"indexes":[{"key":{"files_id":1,"n":1},"name":"files_id_1_n_1","unique":true}]})"},
    };
    for (const Index& index : indexes) {
      bson_error_t error{};
      Doc command(bson_new());
      BSON_APPEND_UTF8(command.get(), "createIndexes",
                       mongoc_collection_get_name(index.collection));
      Doc spec(bson_new_from_json(reinterpret_cast<const uint8_t*>(index.json), -1, &error));
      bson_concat(command.get(), spec.get());
      if (!mongoc_collection_write_command_with_opts(index.collection, command.get(), nullptr,
                                                     nullptr, &error)) {
        return Failure("index the bucket for", name, error);
      }
    }
    indexed_.store(true, std::memory_order_release);
    return {};
  }

  // Deletes the chunks this upload wrote; what cannot be deleted now is
  // left without a "files" document, which no reader sees.
  void TakeBackChunks(Bucket& bucket, const std::string& name, const bson_oid_t& upload) {
    Doc filter(bson_new());
    BSON_APPEND_UTF8(filter.get(), "files_id", name.c_str());
    BSON_APPEND_OID(filter.get(), "upload", &upload);
    bson_error_t error{};
    mongoc_collection_delete_many(bucket.chunks(), filter.get(), nullptr, nullptr, &error);
  }

  // Reads through libmongoc's download stream, by "files_id" and "n".
  Result<std::optional<Image>> ReadByFilesId(Bucket& bucket, Image image) const {
    const std::string& name = image.info.name;
    bson_error_t error{};
    mongoc_gridfs_bucket_t* gridfs = bucket.Gridfs(&error);
    if (!gridfs) return Failure("open", name, error);
    bson_value_t id{};
    id.value_type = BSON_TYPE_UTF8;
    id.value.v_utf8.str = const_cast<char*>(name.c_str());
    id.value.v_utf8.len = static_cast<uint32_t>(name.size());
    mongoc_stream_t* download = mongoc_gridfs_bucket_open_download_stream(gridfs, &id, &error);
    if (!download) {
      if (error.domain == MONGOC_ERROR_GRIDFS &&
          error.code == MONGOC_ERROR_GRIDFS_BUCKET_FILE_NOT_FOUND) {
        return std::optional<Image>();  // removed since it was found
      }
      return Failure("read", name, error);
    }
    image.bytes.clear();
    char buf[64 << 10];
    for (;;) {
      ssize_t n = mongoc_stream_read(download, buf, sizeof buf, 0, 0);
      if (n == 0) break;
      if (n < 0) {
        mongoc_gridfs_bucket_stream_error(download, &error);
        mongoc_stream_destroy(download);
        return Failure("read", name, error);
      }
      image.bytes.append(buf, static_cast<size_t>(n));
    }
    mongoc_stream_destroy(download);
    if (static_cast<int64_t>(image.bytes.size()) != image.info.length) {
      return Unreadable(name, fmt::format("{} of its {} bytes are stored", image.bytes.size(),
                                          image.info.length));
    }
    return std::optional<Image>(std::move(image));
  }

  db::Database database_;
  std::atomic<bool> indexed_{false};
};

}  // namespace

std::shared_ptr<Store> NewMongoStore(db::Database database) {
  return std::make_shared<MongoStore>(std::move(database));
}

}  // namespace tolva::signatures
