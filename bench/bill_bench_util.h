// What the benchmarks that call the service share: their callers' tokens,
// how they read an answer, how they end on a failure, and the records the
// bill benchmarks store directly.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/mongo.h"
#include "support/http_client.h"
#include "support/http_service.h"

namespace tolva::bench {

// Ends the benchmark: what went wrong, on standard error.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A token of a caller working for the account `parent`, good for a day
// (longer than any run).
inline std::string TokenAs(const std::string& parent) {
  return testing::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                            R"({"id":"b","phone":"1","role":"r","parent":")" + parent +
                                R"(","state":1,"exp":)" +
                                std::to_string(testing::UnixNow() + 24 * 3600) + "}",
                            testing::kTestJwtKey);
}

// Whether an answer's envelope says errorNo 200.
inline bool Succeeded(const std::string& answer) {
  return answer.rfind("{\"errorNo\":200", 0) == 0;
}

// Stores `doc` (and frees it) in the collection `coll` of the database
// `db`; the benchmark ends when the store refuses it.
inline void Insert(db::MongoDB& mongo, const char* db, const char* coll, bson_t* doc) {
  db::Collection c = mongo.GetDbCollection(db, coll);
  bson_error_t err;
  if (!mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &err)) Die(err.message);
  bson_destroy(doc);
}

// A created product bill of the pack `pack_id` (also its plan) in the
// category `category`, stored directly with the serial number `serial`;
// its id.
inline std::string RawProductBill(db::MongoDB& mongo, const char* pack_id, const char* category,
                                  const char* serial) {
  bson_oid_t id, pack;
  bson_oid_init(&id, nullptr);
  bson_oid_init_from_string(&pack, pack_id);
  Insert(mongo, mongo.database().name().c_str(), "bill-product",
         BCON_NEW("_id", BCON_OID(&id), "packId", BCON_OID(&pack), "planId", BCON_OID(&pack),
                  "type", BCON_UTF8(category), "status", BCON_UTF8("created"), "reviewed",
                  BCON_INT32(-1), "serialNumber", BCON_UTF8(serial)));
  char hex[25];
  bson_oid_to_string(&id, hex);
  return hex;
}

}  // namespace tolva::bench
