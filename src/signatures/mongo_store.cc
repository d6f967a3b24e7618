// The images in a GridFS bucket, through libmongoc's bucket API: every
// instance on the database sees every upload.
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include "signatures/store.h"

namespace tolva::signatures {

namespace {

constexpr int32_t kDuplicateKey = 11000;

// The bucket on one client of the pool, for one operation.
class Bucket {
 public:
  explicit Bucket(const db::Database& database)
      : files_(database.GetCollection(std::string(kBucket) + ".files")),
        database_(mongoc_client_get_database(files_.client(), database.name().c_str())) {
    bson_t opts;
    bson_init(&opts);
    BSON_APPEND_UTF8(&opts, "bucketName", std::string(kBucket).c_str());
    BSON_APPEND_INT32(&opts, "chunkSizeBytes", kChunkBytes);
    bucket_ = mongoc_gridfs_bucket_new(database_, &opts, nullptr, &error_);
    bson_destroy(&opts);
  }
  ~Bucket() {
    if (bucket_) mongoc_gridfs_bucket_destroy(bucket_);
    mongoc_database_destroy(database_);
  }
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  mongoc_gridfs_bucket_t* get() const { return bucket_; }
  mongoc_collection_t* files() const { return files_.get(); }
  const bson_error_t& error() const { return error_; }

 private:
  db::Collection files_;  // holds the client the rest is made on
  mongoc_database_t* database_;
  mongoc_gridfs_bucket_t* bucket_ = nullptr;
  bson_error_t error_{};
};

bson_value_t IdOf(const std::string& name) {
  bson_value_t id{};
  id.value_type = BSON_TYPE_UTF8;
  id.value.v_utf8.str = const_cast<char*>(name.c_str());
  id.value.v_utf8.len = static_cast<uint32_t>(name.size());
  return id;
}

// The facts of a "files" document.
StoredImage FactsOf(const std::string& name, const bson_t* doc) {
  StoredImage info{name, 0, Time(), ""};
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "length") &&
      (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it))) {
    info.length = bson_iter_as_int64(&it);
  }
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

class MongoStore : public Store {
 public:
  explicit MongoStore(db::Database database) : database_(std::move(database)) {}

  Result<bool> Create(std::string_view name_view, std::string_view bytes) override {
    std::string name(name_view);
    if (CleanName(name) != name) return Error(fmt::format("{:?} names no image", name));
    Bucket bucket(database_);
    if (!bucket.get()) return Failure("open", name, bucket.error());
    // GridFS writes the chunks before the "files" document: a name already
    // taken is looked for first, so no chunk is ever added to another image.
    Result<std::optional<StoredImage>> existing = Find(bucket, name);
    if (!existing.ok()) return existing.error();
    if (*existing) return false;

    bson_t opts;
    bson_init(&opts);
    bson_t metadata;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "metadata", &metadata);
    BSON_APPEND_UTF8(&metadata, "sha256", Sha256Hex(bytes).c_str());
    bson_append_document_end(&opts, &metadata);
    bson_value_t id = IdOf(name);
    bson_error_t error{};
    mongoc_stream_t* upload = mongoc_gridfs_bucket_open_upload_stream_with_id(
        bucket.get(), &id, name.c_str(), &opts, &error);
    bson_destroy(&opts);
    if (!upload) return Failure("store", name, error);
    while (!bytes.empty()) {
      ssize_t n = mongoc_stream_write(upload, const_cast<char*>(bytes.data()), bytes.size(), 0);
      if (n <= 0) {
        mongoc_gridfs_bucket_stream_error(upload, &error);
        // Takes back the chunks written so far.
        mongoc_gridfs_bucket_abort_upload(upload);
        mongoc_stream_destroy(upload);
        return Failure("store", name, error);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    int closed = mongoc_stream_close(upload);
    bool failed = mongoc_gridfs_bucket_stream_error(upload, &error) || closed != 0;
    if (failed && error.code != kDuplicateKey) mongoc_gridfs_bucket_abort_upload(upload);
    mongoc_stream_destroy(upload);
    // Another upload of the same name that came in between keeps its image.
    if (failed && error.code == kDuplicateKey) return false;
    if (failed) return Failure("store", name, error);
    return true;
  }

  Result<std::optional<StoredImage>> Stat(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<StoredImage>();
    Bucket bucket(database_);
    return Find(bucket, *clean);
  }

  Result<std::optional<Image>> Read(std::string_view name) const override {
    std::optional<std::string> clean = CleanName(name);
    if (!clean) return std::optional<Image>();
    Bucket bucket(database_);
    if (!bucket.get()) return Failure("open", *clean, bucket.error());
    Result<std::optional<StoredImage>> found = Find(bucket, *clean);
    if (!found.ok()) return found.error();
    if (!*found) return std::optional<Image>();

    bson_value_t id = IdOf(*clean);
    bson_error_t error{};
    mongoc_stream_t* download =
        mongoc_gridfs_bucket_open_download_stream(bucket.get(), &id, &error);
    if (!download) {
      if (error.domain == MONGOC_ERROR_GRIDFS &&
          error.code == MONGOC_ERROR_GRIDFS_BUCKET_FILE_NOT_FOUND) {
        return std::optional<Image>();  // removed since it was found
      }
      return Failure("read", *clean, error);
    }
    Image image{std::move(**found), {}};
    if (image.info.length > 0) image.bytes.reserve(static_cast<size_t>(image.info.length));
    char buf[64 << 10];
    for (;;) {
      ssize_t n = mongoc_stream_read(download, buf, sizeof buf, 0, 0);
      if (n == 0) break;
      if (n < 0) {
        mongoc_gridfs_bucket_stream_error(download, &error);
        mongoc_stream_destroy(download);
        return Failure("read", *clean, error);
      }
      image.bytes.append(buf, static_cast<size_t>(n));
    }
    mongoc_stream_destroy(download);
    if (static_cast<int64_t>(image.bytes.size()) != image.info.length) {
      return Error(fmt::format("read signature image {:?} of {}: {} of its {} bytes are stored",
                               *clean, Where(), image.bytes.size(), image.info.length));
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

  // The "files" document of the image, on the bucket's client.
  Result<std::optional<StoredImage>> Find(const Bucket& bucket, const std::string& name) const {
    bson_t filter;
    bson_init(&filter);
    BSON_APPEND_UTF8(&filter, "_id", name.c_str());
    bson_t opts;
    bson_init(&opts);
    BSON_APPEND_INT64(&opts, "limit", 1);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(bucket.files(), &filter, &opts, nullptr);
    bson_destroy(&filter);
    bson_destroy(&opts);
    const bson_t* doc = nullptr;
    std::optional<StoredImage> found;
    if (mongoc_cursor_next(cursor, &doc)) found = FactsOf(name, doc);
    bson_error_t error{};
    bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) return Failure("look up", name, error);
    return found;
  }

  db::Database database_;
};

}  // namespace

std::shared_ptr<Store> NewMongoStore(db::Database database) {
  return std::make_shared<MongoStore>(std::move(database));
}

}  // namespace tolva::signatures
