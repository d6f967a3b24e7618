// The signature images: where uploads put them, where the public route
// "/tessary/public/<name>" reads them, and where bill downloads take the
// signers' pictures from. One Store interface with two homes, chosen by the
// setting SignatureStore:
//
//   dir    the folder "signature" under the working directory (the default):
//          one instance's disk, seen by no other instance;
//   mongo  the GridFS bucket "signature" of the service's MongoDB database
//          (collections "signature.files" and "signature.chunks", 255 KiB
//          chunks): shared by every instance on that database.
//
// An image is known by its name, the path below the folder ("AbCdEfsig.png"
// for an upload): one or more segments joined by "/", none of them empty,
// "." or "..", and no NUL anywhere, so no name leads out of the folder. In
// the bucket the name is the file's "_id" and its "filename", the SHA-256
// of its bytes is kept in "metadata.sha256", and chunk n's "_id" is the
// name, "#" and n ("AbCdEfsig.png#0"), so that each chunk is read by "_id".
//
// A Store is shared by every request and safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "db/mongo.h"

namespace tolva::conf {
struct AppConf;
}

namespace tolva::signatures {

// The upload folder, relative to the working directory; signature records'
// "path" is this, a "/" and the image's name.
inline constexpr std::string_view kFolder = "signature";
// The GridFS bucket of the images and its chunk size (GridFS's default).
inline constexpr std::string_view kBucket = "signature";
inline constexpr int32_t kChunkBytes = 255 * 1024;

// What the store knows of one image without reading it.
struct StoredImage {
  std::string name;
  int64_t length = 0;  // bytes
  Time uploaded;       // the bucket's "uploadDate"; the file's change time in the folder
  std::string sha256;  // hex digest of the bytes; "" when the store keeps none
};

// An image and its bytes.
struct Image {
  StoredImage info;
  std::string bytes;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores a new image. True once stored; false when the name is taken
  // (the stored image is left as it is: nothing is ever written over). A
  // failure leaves nothing of the new image behind.
  virtual Result<bool> Create(std::string_view name, std::string_view bytes) = 0;
  // The image's facts; nothing when no image has that name.
  virtual Result<std::optional<StoredImage>> Stat(std::string_view name) const = 0;
  // The image with its bytes; nothing when no image has that name. An image
  // the store holds only in part (a chunk missing, a length that does not
  // add up) is a failure, never a shorter picture.
  virtual Result<std::optional<Image>> Read(std::string_view name) const = 0;
  // Where the images are, for messages: "signature/", "GridFS bucket
  // signature of database tessary".
  virtual std::string Where() const = 0;
};

// The images in `folder` of the local file system (kFolder for the
// service). A name that leads out of it is not found.
std::shared_ptr<Store> NewFolderStore(std::string folder);
// The images in the GridFS bucket kBucket of `database`.
std::shared_ptr<Store> NewMongoStore(db::Database database);

// The store the configuration names: the folder kFolder, or the bucket of
// `mongo`'s default database. SignatureStore: mongo without a store handle
// is a failure.
Result<std::shared_ptr<Store>> OpenStore(const conf::AppConf& app,
                                         const std::shared_ptr<db::MongoDB>& mongo);

// The image name of a path below the folder, with empty and "." segments
// dropped ("a//./b.png" is "a/b.png"); nothing for a path that names no
// image there (empty, only "." segments, a ".." segment, a NUL).
std::optional<std::string> CleanName(std::string_view below_folder);
// The image a signature record's "path" names: "signature/" followed by a
// name (CleanName); nothing for a path outside the folder.
std::optional<std::string> NameOfPath(std::string_view record_path);

// The hex SHA-256 of `bytes`, as "metadata.sha256" keeps it.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tolva::signatures
