// The fixture of the catalogue group tests: HttpTest with calls to the
// open routes of materials, crafts and suppliers, which go without a token
// (a call that gets through shows that the route needs none).
#pragma once

#include <string>

#include "support/http_test.h"

namespace tolva::testing {

class CatalogueTest : public HttpTest {
 protected:
  static Envelope Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body, false);
  }
  static Envelope Get(const std::string& path) { return Call("GET", path, "", false); }
  // A list route with a "query" text, plus more parameters.
  static Envelope List(const std::string& route, const std::string& query,
                       const std::string& more = "") {
    return Get(route + "?query=" + UrlEncode(query) + more);
  }
  // Creates through "/<group>/create" and answers the new id.
  static std::string Create(const std::string& group, const std::string& body,
                            bool with_token = false) {
    Envelope e = Call("POST", "/" + group + "/create", body, with_token);
    EXPECT_EQ(e.errorNo, 200) << group << " " << body << ": " << e.errorDesc;
    return e.Text();
  }
};

}  // namespace tolva::testing
