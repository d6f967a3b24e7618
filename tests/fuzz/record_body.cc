// Fuzzes the request-body decoder (JSON body -> record) of every record
// kind. The input is the kind's name, a newline, then the body; an input
// whose first line names no kind picks one by its bytes. Whatever the body:
// no crash; the record as decoded (a failed decode keeps what was read, as
// its callers do) stores as valid BSON that reads back into the same record,
// and answers as valid JSON.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "db/model/records.h"
#include "fuzz_oracle.h"

namespace {

using tolva::codec::AnyRecord;
using tolva::fuzz::Finding;
namespace model = tolva::model;

using MakeRecord = std::unique_ptr<AnyRecord> (*)();

template <class T>
std::unique_ptr<AnyRecord> Make() {
  return AnyRecord::Of<T>();
}

// Every record kind a body can be decoded into, nested ones included (a
// new kind belongs here too).
constexpr MakeRecord kKinds[] = {
    Make<model::Unit>,
    Make<model::Category>,
    Make<model::Setting>,
    Make<model::PriceCalc>,
    Make<model::Material>,
    Make<model::Craft>,
    Make<model::Product>,
    Make<model::Supplier>,
    Make<model::SupplierPrice>,
    Make<model::SupplierCalcPrice>,
    Make<model::Signature>,
    Make<model::UserSmaple>,
    Make<model::ComponentStage>,
    Make<model::PackComponent>,
    Make<model::Pack>,
    Make<model::ProductPlan>,
    Make<model::PaperBill>,
    Make<model::ProduceBillData>,
    Make<model::ProductBillData>,
    Make<model::BillHeader>,
    Make<model::PurchaseBill>,
    Make<model::ProduceBill>,
    Make<model::ProductBill>,
    Make<model::Increment>,
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

MakeRecord KindNamed(std::string_view line) {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (MakeRecord make : kKinds) out.push_back(make()->table().name());
    return out;
  }();
  for (size_t i = 0; i < kKindCount; ++i) {
    if (names[i] == line) return kKinds[i];
  }
  uint32_t h = 2166136261u;  // FNV-1a, so a mutated name still picks a kind steadily
  for (unsigned char c : line) h = (h ^ c) * 16777619u;
  return kKinds[h % kKindCount];
}

bool SameBytes(const bson_t* a, const bson_t* b) {
  return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);
  std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  MakeRecord make = KindNamed(line);

  std::unique_ptr<AnyRecord> record = make();
  (void)record->FromJson(body);
  std::string kind(record->table().name());

  tolva::codec::Document stored = record->ToBson();
  tolva::fuzz::ExpectValidBson(stored.get(), "the stored form of a " + kind);

  std::unique_ptr<AnyRecord> read_back = make();
  tolva::Status st = read_back->FromBson(stored.get());
  if (!st.ok())
    Finding("the stored form of a " + kind + " does not read back: " + st.error().message());
  tolva::codec::Document again = read_back->ToBson();
  if (!SameBytes(stored.get(), again.get()))
    Finding("a " + kind + " changes on its way through the store");

  std::string answer = record->ToJson();
  rapidjson::Document parsed;
  parsed.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      answer.data(), answer.size());
  if (parsed.HasParseError() || !parsed.IsObject())
    Finding("the JSON answer of a " + kind + " is not a JSON object");
  return 0;
}
