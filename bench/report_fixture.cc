#include "report_fixture.h"

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "db/model/setting.h"
#include "db/repo/repo.h"

namespace tolva::bench {
namespace {

constexpr size_t kInsertBatch = 500;

}  // namespace

std::shared_ptr<db::MongoDB> ConnectReportStore(const std::string& dsn) {
  auto mongo = db::MongoDB::Connect(dsn);
  if (!mongo.ok()) {
    std::fprintf(stderr, "store: %s\n", mongo.error().message().c_str());
    return nullptr;
  }
  repo::RepoSession store(*mongo);
  model::Setting info;
  info.CompanyName = "苏州某某包装";
  (void)repo::RepoAddDoc(store, model::Setting::kCollection.name, codec::ToBson(info));
  return *mongo;
}

model::ProduceBill CompletedProduceBill(int n, int items) {
  model::ProduceBill b;
  b.Status = "complete";
  b.Reviewed = -1;
  b.UserName = "李四";
  b.CreateTime = Time::Now();
  b.CompleteTime = Time::Now();
  b.Supplier = "某某印刷厂";
  b.SendTo = "二号仓库";
  b.ProductName = "中秋礼盒";
  b.SerialNumber = "JG-" + std::to_string(100000 + n);
  b.BudgetAmount = 1234.5 + n;
  b.RealAmount = 1200.25 + n;
  b.ConfirmCount = 4900;
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) {
    model::ProduceBillData p;
    p.Name = "工序" + std::to_string(i + 1);
    p.Norm = "四色";
    p.Paper = "白卡纸";
    p.PaperSize = "600*900";
    p.PrintSize = "580*880";
    p.Price = 0.35 + i;
    p.OrderCount = 5000;
    p.ConfirmCount = 4900;
    p.Remark = "正面";
    p.DeliveryTime = Time::Now();
    b.Produces->push_back(p);
  }
  return b;
}

bool InsertInBatches(db::Collection& coll, const std::vector<codec::Document>& docs) {
  for (size_t from = 0; from < docs.size(); from += kInsertBatch) {
    const bson_t* raw[kInsertBatch];
    const size_t n = std::min(kInsertBatch, docs.size() - from);
    for (size_t i = 0; i < n; ++i) raw[i] = docs[from + i].get();
    bson_error_t error;
    if (!mongoc_collection_insert_many(coll.get(), raw, n, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "insert: %s\n", error.message);
      return false;
    }
  }
  return true;
}

bool InsertInBatches(db::Collection& coll, int count,
                     const std::function<codec::Document(int)>& doc) {
  for (int from = 0; from < count; from += static_cast<int>(kInsertBatch)) {
    std::vector<codec::Document> docs;
    for (int n = from; n < std::min(count, from + static_cast<int>(kInsertBatch)); ++n) {
      docs.push_back(doc(n));
    }
    if (!InsertInBatches(coll, docs)) return false;
  }
  return true;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace tolva::bench
