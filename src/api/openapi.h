// The API description: an OpenAPI 3.1 document of every route of a route
// table, made from what each registration said (method, pattern, token,
// RouteDoc) and from the records' field tables, so it describes the routes
// exactly as they are registered. Each record a route reads or answers
// becomes a schema of its own, its members those of its field table with
// their JSON keys and types; every JSON answer is the envelope with the
// route's "result".
//
// The service serves it at GET /<Name>/openapi.json (OpenApiRoute); the
// tool tolva-openapi writes it for docs/openapi.json.
#pragma once

#include <string>

#include "api/router.h"
#include "conf/conf.h"

namespace tolva::api {

struct ApiInfo {
  std::string title = "tolva";
  std::string version;
  // The routes' common prefix ("/tolva"): the first segment of each path
  // after it names the route's group.
  std::string prefix;
};

// The info of a service with this configuration: its Version and the
// prefix its Name gives.
ApiInfo ApiInfoFor(const conf::AppConf& conf);

// The document as indented JSON text, ending with a newline.
std::string OpenApiJson(const RouteTable& routes, const ApiInfo& info);

// The handler of GET <prefix>/openapi.json: the document of the service it
// runs on, made on the first call (the routes are all registered by then)
// and kept. The document itself is the answer, outside the envelope.
Handler OpenApiRoute();
// The route's own description.
RouteDoc OpenApiRouteDoc();

}  // namespace tolva::api
