// What the service's store operations took, by kind: how many failed and
// how long each took. The service's MongoDB handle keeps one (db/mongo.h);
// the repository layer records every operation into it, and the metrics
// route reads it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/metrics.h"

namespace tolva::db {

enum class StoreOp { kFind, kCount, kInsert, kUpdate, kDelete, kAggregate, kFindAndModify };

inline constexpr std::array<std::string_view, 7> kStoreOpNames = {
    "find", "count", "insert", "update", "delete", "aggregate", "find_and_modify"};

class StoreStats {
 public:
  struct PerOp {
    metrics::Histogram latency;  // every operation, failed or not
    metrics::Counter failed;
  };

  void Record(StoreOp op, bool ok, std::chrono::nanoseconds took) {
    PerOp& o = ops_[static_cast<size_t>(op)];
    o.latency.Observe(took);
    if (!ok) o.failed.Add();
  }
  const PerOp& of(StoreOp op) const { return ops_[static_cast<size_t>(op)]; }

 private:
  std::array<PerOp, kStoreOpNames.size()> ops_;
};

}  // namespace tolva::db
