// Stored documents to JSON: a page of 100 bill documents with 20 items each,
// written by our streaming writer (codec::WriteDocJson) and by libbson's own
// relaxed extended JSON, on the same documents in one run. Prints both rates
// and ours / libbson (higher is better for us).
//
// And the other way, request bodies to records: a small create body and a
// bill body of 20 paper items, read by codec::DecodeJson (our JSON reader,
// numbers converted from their own text) and by RapidJSON's own
// full-precision parse into the same stack-buffer document followed by the
// same table-driven decode. Prints both rates and ours / RapidJSON.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "codec/doc_json.h"
#include "codec/document.h"
#include "codec/json_reader.h"
#include "codec/record.h"
#include "db/model/records.h"

namespace {

using tolva::codec::Document;

// Builds one stored bill whose only inputs from `i` are the serial and the times: i = 3 gives
// "C100003" and a createTime three hours after the base. The object ids are fresh on each run, but
// their length is fixed and the serial keeps seven characters, so the 100 bills of the page all
// have the same BSON size.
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
  // The cast widens `i` before the multiplication; in 32-bit int the product would overflow from i
  // = 597 on.
  const int64_t base = 1704164645120 + int64_t(i) * 3600000;
  bson_append_date_time(b, "createTime", -1, base);
  bson_append_date_time(b, "updteTime", -1, base + 5000);
  bson_append_utf8(b, "remark", -1, "加急 <注意> 交货 & 结算", -1);
  bson_t items;
  // `items`, and each `item` in it, writes straight into its parent's buffer. A parent must not be
  // appended to until its child has been closed with the matching end call, so the ends run
  // innermost first.
  bson_append_array_begin(b, "paperBill", -1, &items);
  for (int k = 0; k < 20; ++k) {
    char key[16];
    const char* kp;
    // BSON arrays are documents keyed "0", "1", and so on. libbson may point `kp` at a static
    // string for small numbers and leave `key` unwritten, so the append has to use `kp` and the
    // returned length.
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

// A purchase bill body as a client sends it.
std::string BillBody() {
  std::string body =
      R"({"supplierId":"65a1b2c3d4e5f60718293a4b","userName":"张三","type":"纸张",)"
      R"("status":"created","reviewed":-1,"supplier":"上海某某纸业有限公司",)"
      R"("sendTo":"二号仓库","productName":"礼盒","serialNumber":"C100001",)"
      R"("remark":"加急 交货","realAmount":12345.67,"budgetAmount":13000,"papers":[)";
  for (int k = 0; k < 20; ++k) {
    if (k) body += ',';
    // std::to_string writes six decimals, so k = 5 sends price 0.400000 and price2 1.450000. The
    // number parsers under comparison therefore read several digits for each price, not just the
    // short form.
    body += R"({"name":"白卡纸 350g","norm":"787*1092","width":"787","height":"1092","price":)" +
            std::to_string(0.35 + k * 0.01) + R"(,"price2":)" + std::to_string(1.2 + k * 0.05) +
            R"(,"priceUnit":"元/张","price2Unit":"元/吨","orderCount":)" +
            std::to_string(1000 + k) +
            R"(,"remark":"","deliveryTime":"2024-03-01T08:30:00+08:00"})";
  }
  return body + "]}";
}

// The body reading this reader replaced: RapidJSON's own number path.
template <class T>
tolva::Status DecodeWithLibraryNumbers(std::string_view body, T& record) {
  // The buffers and allocators are declared before the document because it points into them, and
  // locals are destroyed in reverse order. The buffers are only a first chunk: RapidJSON's pool
  // allocator takes further chunks from the heap once one is used up.
  char value_buffer[8192];
  char parse_buffer[2048];
  rapidjson::MemoryPoolAllocator<> value_alloc(value_buffer, sizeof value_buffer);
  rapidjson::MemoryPoolAllocator<> parse_alloc(parse_buffer, sizeof parse_buffer);
  tolva::codec::PooledJsonDocument doc(&value_alloc, sizeof parse_buffer, &parse_alloc);
  // The length is passed because a string_view need not end in a null byte. Iterative parsing
  // keeps deeply nested input from using up the call stack.
  doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(body.data(),
                                                                                 body.size());
  if (doc.HasParseError()) return tolva::Error("parse error");
  return tolva::codec::DecodeJsonValue(doc, record);
}

// Runs `page` on the calling thread in batches of 20, reading the clock once per batch so that
// timing costs little next to a short call. At least one batch runs, and the last one may overrun
// `seconds`. The rate stays right because it divides by the time really taken: with 0.15 s per
// batch and a limit of 0.2 s, two batches give 40 / 0.3 = 133 per second.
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
  // Set before any work, with tzset to apply it, so local-time conversions don't depend on the
  // zone of the host.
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
    // Makes the result count as used, so the compiler can't drop the work being timed.
    benchmark::DoNotOptimize(out.data());
  };
  auto libbson = [&] {
    // The same page as one JSON array of the documents' texts.
    std::string out = "[";
    for (const Document& d : docs) {
      size_t len = 0;
      // The caller owns the returned text, hence the bson_free after it has been copied into
      // `out`.
      char* json = bson_as_relaxed_extended_json(d.get(), &len);
      // A size above 1 means that a document already follows the opening bracket, so the first one
      // gets no comma.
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
  // Both MB/s figures are based on the BSON read, not the JSON written, so they stay comparable
  // when the two outputs differ in length.
  std::printf("%-34s %10.0f pages/s  %8.1f MB/s of BSON  (%zu JSON bytes)\n",
              "ours (codec::WriteDocJson)", ours_rate, ours_rate * bson_bytes / 1e6, ours_bytes);
  std::printf("%-34s %10.0f pages/s  %8.1f MB/s of BSON  (%zu JSON bytes)\n",
              "libbson relaxed extended JSON", theirs_rate, theirs_rate * bson_bytes / 1e6,
              libbson_bytes);
  std::printf("ratio ours / libbson: %.2f (target >= 1.0)\n", ours_rate / theirs_rate);

  // Request bodies -> records.
  const std::string small =
      R"({"name":"白卡纸 350g","unit":"张","price":0.35,"norm":"787*1092","category":"纸张",)"
      R"("remark":"加急"})";
  const std::string bill = BillBody();
  auto read_small = [&] {
    tolva::model::Material m;
    // A failed decode ends the program, since an early error return would otherwise be counted as
    // a very fast read.
    if (!tolva::codec::DecodeJson(small, m).ok()) std::abort();
    benchmark::DoNotOptimize(m.Price);
  };
  auto read_small_library = [&] {
    tolva::model::Material m;
    if (!DecodeWithLibraryNumbers(small, m).ok()) std::abort();
    benchmark::DoNotOptimize(m.Price);
  };
  auto read_bill = [&] {
    tolva::model::PurchaseBill b;
    if (!tolva::codec::DecodeJson(bill, b).ok()) std::abort();
    // Needs the body's papers to have been decoded into a non-empty list; BillBody sends 20.
    benchmark::DoNotOptimize(b.Paper->back().Price);
  };
  auto read_bill_library = [&] {
    tolva::model::PurchaseBill b;
    if (!DecodeWithLibraryNumbers(bill, b).ok()) std::abort();
    benchmark::DoNotOptimize(b.Paper->back().Price);
  };
  // Both readers go through std::function, so the cost of the indirect call falls on each side
  // alike. The lambdas hold `small` and `bill` by reference, so those strings must outlive this
  // table.
  struct Pair {
    const char* name;
    size_t bytes;
    std::function<void()> ours, library;
  } pairs[] = {
      {"small create body", small.size(), read_small, read_small_library},
      {"bill body, 20 paper items", bill.size(), read_bill, read_bill_library},
  };
  for (const Pair& p : pairs) {
    PagesPerSecond(p.ours, 0.2);  // warm-up
    PagesPerSecond(p.library, 0.2);
    // The two sides are timed one after the other, never together, so they don't compete for the
    // processor.
    const double library_rate = PagesPerSecond(p.library, 2.0);
    const double reader_rate = PagesPerSecond(p.ours, 2.0);
    std::printf("\nbody -> record: %s, %zu JSON bytes\n", p.name, p.bytes);
    std::printf("%-34s %10.0f bodies/s  %8.1f MB/s\n", "ours (codec::DecodeJson)", reader_rate,
                reader_rate * p.bytes / 1e6);
    std::printf("%-34s %10.0f bodies/s  %8.1f MB/s\n", "RapidJSON full-precision + decode",
                library_rate, library_rate * p.bytes / 1e6);
    std::printf("ratio ours / RapidJSON: %.2f (target >= 0.95)\n", reader_rate / library_rate);
  }
  // The targets are only printed: a ratio below its target still exits with 0.
  return 0;
}
