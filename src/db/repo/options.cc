/*
 * Writes the answers of list, update and delete operations as JSON with a fixed key order. Each
 * `ToJson` runs its `WriteJson` on a writer over a local string; `WriteJson` can also be called
 * directly to place the object in a larger output.
 */
#include "db/repo/options.h"

#include "codec/doc_json.h"

namespace tolva::repo {

void PageResult::WriteJson(codec::JsonWriter& w) const {
  w.BeginObject();
  w.Key("list");
  // Opened and closed whatever `List` holds, so an empty page gives [].
  w.BeginArray();
  for (const Map& doc : List) codec::WriteDocJson(w, doc);
  w.EndArray();
  w.Key("total");
  w.Int(Total);
  w.Key("page");
  w.Int(Page);
  w.Key("size");
  w.Int(Size);
  w.EndObject();
}

std::string PageResult::ToJson() const {
  std::string out;
  codec::JsonWriter w(out);
  WriteJson(w);
  return out;
}

void UpdateResult::WriteJson(codec::JsonWriter& w) const {
  w.BeginObject();
  w.Key("MatchedCount");
  w.Int(MatchedCount);
  w.Key("ModifiedCount");
  w.Int(ModifiedCount);
  w.Key("UpsertedCount");
  w.Int(UpsertedCount);
  w.Key("UpsertedID");
  // The record has no field for an id, so this is a constant null.
  w.Null();
  w.EndObject();
}

std::string UpdateResult::ToJson() const {
  std::string out;
  codec::JsonWriter w(out);
  WriteJson(w);
  return out;
}

void DeleteResult::WriteJson(codec::JsonWriter& w) const {
  w.BeginObject();
  w.Key("DeletedCount");
  w.Int(DeletedCount);
  w.EndObject();
}

std::string DeleteResult::ToJson() const {
  std::string out;
  codec::JsonWriter w(out);
  WriteJson(w);
  return out;
}

}  // namespace tolva::repo
