#include "db/model/signature.h"

namespace tolva::model {

const Table& Signature::Fields() {
  static const Table table = TableBuilder<Signature>("Signature")
                                 .Add("_id", &Signature::Id)
                                 .Add("url", &Signature::Url)
                                 .Add("path", &Signature::Path)
                                 .Add("format", &Signature::Format)
                                 .Add("sort", &Signature::Sort)
                                 .Add("createTime", &Signature::CreateTime)
                                 .Add("updateTime", &Signature::UpdateTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
