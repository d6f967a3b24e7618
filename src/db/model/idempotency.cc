#include "db/model/idempotency.h"

namespace tolva::model {

const Table& IdempotencyKey::Fields() {
  using K = IdempotencyKey;
  static const Table table = TableBuilder<K>("IdempotencyKey")
                                 .Add("_id", &K::Id)
                                 .Add("request", &K::Request)
                                 .Add("recordId", &K::RecordId)
                                 .Add("state", &K::State)
                                 .Add("answer", &K::Answer)
                                 .Add("createTime", &K::CreateTime)
                                 .Add("claimTime", &K::ClaimTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
