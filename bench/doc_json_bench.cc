// Stored documents to JSON: a page of 100 bill documents with 20 items each,
// written by our streaming writer (codec::WriteDocJson) and by libbson's own
// relaxed extended JSON, on the same documents in one run. Prints both rates
// and ours / libbson (higher is better for us).
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "codec/doc_json.h"
#include "codec/document.h"

namespace {

using tolva::codec::Document;

Document Bill(int i) {
  Document doc;
  bson_t* b = doc.get();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  bson_append_oid(b, "_id", -1, &oid);
  bson_append_utf8(b, "serialNumber", -1, ("C" + std::to_string(100000 + i)).c_str(), -1);
  bson_oid_init(&oid, nullptr);
  bson_append_oid(b, "planId", -1, &oid);
  bson_append_oid(b, "supplierId", -1, &oid);
  bson_append_utf8(b, "supplier", -1, "上海某某纸业有限公司", -1);
  bson_append_utf8(b, "type", -1, "纸张", -1);
  bson_append_utf8(b, "status", -1, "created", -1);
  bson_append_int32(b, "reviewed", -1, -1);
  const int64_t base = 1704164645120 + int64_t(i) * 3600000;
  bson_append_date_time(b, "createTime", -1, base);
  bson_append_date_time(b, "updteTime", -1, base + 5000);
  bson_append_utf8(b, "remark", -1, "加急 <注意> 交货 & 结算", -1);
  bson_t items;
  bson_append_array_begin(b, "paperBill", -1, &items);
  for (int k = 0; k < 20; ++k) {
    char key[16];
    const char* kp;
    size_t klen = bson_uint32_to_string(k, &kp, key, sizeof key);
    bson_t item;
    bson_append_document_begin(&items, kp, static_cast<int>(klen), &item);
    bson_append_utf8(&item, "id", -1, ("item-" + std::to_string(k)).c_str(), -1);
    bson_append_utf8(&item, "name", -1, "白卡纸 350g", -1);
    bson_append_utf8(&item, "norm", -1, "787*1092", -1);
    bson_append_utf8(&item, "unit", -1, "张", -1);
    bson_append_double(&item, "price", -1, 0.35 + k * 0.01);
    bson_append_int32(&item, "count", -1, 1000 + k);
    bson_append_double(&item, "amount", -1, (0.35 + k * 0.01) * (1000 + k));
    bson_append_utf8(&item, "remark", -1, "", -1);
    bson_append_date_time(&item, "deliveryTime", -1, base + k * 86400000LL);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(b, &items);
  return doc;
}

template <class F>
double PagesPerSecond(F&& page, double seconds) {
  using Clock = std::chrono::steady_clock;
  long pages = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 20; ++i) page();
    pages += 20;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - start).count() < seconds);
  return pages / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::vector<Document> docs;
  for (int i = 0; i < 100; ++i) docs.push_back(Bill(i));
  size_t bson_bytes = 0;
  for (const Document& d : docs) bson_bytes += d.size_bytes();

  size_t ours_bytes = 0, libbson_bytes = 0;
  auto ours = [&] {
    std::string out;
    tolva::codec::JsonWriter w(out);
    w.BeginArray();
    for (const Document& d : docs) tolva::codec::WriteDocJson(w, d);
    w.EndArray();
    ours_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  };
  auto libbson = [&] {
    // The same page as one JSON array of the documents' texts.
    std::string out = "[";
    for (const Document& d : docs) {
      size_t len = 0;
      char* json = bson_as_relaxed_extended_json(d.get(), &len);
      if (out.size() > 1) out += ',';
      out.append(json, len);
      bson_free(json);
    }
    out += ']';
    libbson_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  };

  ours();
  libbson();
  PagesPerSecond(ours, 0.2);  // warm-up
  PagesPerSecond(libbson, 0.2);
  const double theirs_rate = PagesPerSecond(libbson, 2.0);
  const double ours_rate = PagesPerSecond(ours, 2.0);

  std::printf("page: 100 bill documents x 20 items, %zu BSON bytes\n", bson_bytes);
  std::printf("%-34s %10.0f pages/s  %8.1f MB/s of BSON  (%zu JSON bytes)\n",
              "ours (codec::WriteDocJson)", ours_rate, ours_rate * bson_bytes / 1e6, ours_bytes);
  std::printf("%-34s %10.0f pages/s  %8.1f MB/s of BSON  (%zu JSON bytes)\n",
              "libbson relaxed extended JSON", theirs_rate, theirs_rate * bson_bytes / 1e6,
              libbson_bytes);
  std::printf("ratio ours / libbson: %.2f (target >= 1.0)\n", ours_rate / theirs_rate);
  return 0;
}
