#include "signatures/store.h"

#include <openssl/evp.h>

#include <vector>

#include "conf/conf.h"

namespace tolva::signatures {

std::optional<std::string> CleanName(std::string_view below_folder) {
  if (below_folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name;
  for (size_t at = 0; at <= below_folder.size();) {
    size_t slash = below_folder.find('/', at);
    if (slash == std::string_view::npos) slash = below_folder.size();
    std::string_view segment = below_folder.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!name.empty()) name += '/';
    name += segment;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> NameOfPath(std::string_view record_path) {
  if (!record_path.starts_with(kFolder) || record_path.size() == kFolder.size() ||
      record_path[kFolder.size()] != '/') {
    return std::nullopt;
  }
  return CleanName(record_path.substr(kFolder.size() + 1));
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<std::shared_ptr<Store>> OpenStore(const conf::AppConf& app,
                                         const std::shared_ptr<db::MongoDB>& mongo) {
  if (!app.SignaturesInMongo()) return NewFolderStore(std::string(kFolder));
  if (!mongo) {
    return Error(
        "SignatureStore: mongo keeps the signature images in the service's MongoDB, "
        "and the service has none");
  }
  return NewMongoStore(mongo->database());
}

}  // namespace tolva::signatures
