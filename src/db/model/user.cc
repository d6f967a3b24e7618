#include "db/model/user.h"

namespace tolva::model {

const Table& UserSmaple::Fields() {
  static const Table table = TableBuilder<UserSmaple>("UserSmaple")
                                 .Add("_id", &UserSmaple::Id)
                                 .Add("name", &UserSmaple::Name)
                                 .Add("avatar", &UserSmaple::Avatar)
                                 .Add("loginName", &UserSmaple::LoginName)
                                 .Add("city", &UserSmaple::City)
                                 .Add("roles", &UserSmaple::Roles)
                                 .Add("createTime", &UserSmaple::CreateTime)
                                 .Add("updateTime", &UserSmaple::UpdateTime)
                                 .Build();
  return table;
}

}  // namespace tolva::model
