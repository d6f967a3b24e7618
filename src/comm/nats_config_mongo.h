// The MongoDB settings step: the DSN is asked of the configuration service
// (MONGO, when set, replaces it) and the DSN in use printed with its
// password masked. Connecting to it, and the handles, belong to the store
// package (db/mongo.h).
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::comm {

class NatsBus;

// The DSN with the password of its user information, and the value of any
// query option whose name holds "password", replaced by "******".
std::string MaskMongoDsn(std::string_view dsn);

// `message` (a client's failure, which may quote the DSN) with every
// occurrence of the DSN's password replaced by "******".
std::string HideMongoPassword(std::string message, std::string_view dsn);

// Prints the DSN in use twice, masked ("config mongodns =>", "env
// mongodns =>").
void PrintMongoDsn(std::string_view dsn);

// The DSN in use: `mongoConfKey` asked on "request.configer" /
// "request.configer.dev" (the options go to RequestConfig), replaced by
// MONGO when set; prints it twice, masked ("config mongodns =>",
// "env mongodns =>").
Result<std::string> MongoDsnFromConfig(NatsBus& bus, std::string_view mongoConfKey,
                                       const std::vector<std::any>& options = {});
Result<std::string> MongoDsnFromConfigDev(NatsBus& bus, std::string_view mongoConfKey,
                                          const std::vector<std::any>& options = {});

}  // namespace tolva::comm
