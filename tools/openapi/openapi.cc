// tolva-openapi: prints the OpenAPI document of the service's routes, as
// the service serves it at GET /<Name>/openapi.json, for the configuration
// given (its Name, Version and JwtAllRoutes shape the document).
//
//   tolva-openapi [-conf app.example.yaml] [-o docs/openapi.json]
//
// The routes are registered on a service that is never started: nothing
// connects to a store or opens a port.
#include "api/openapi.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "api/routes/register.h"
#include "api/service.h"
#include "conf/conf.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tolva-openapi [-conf app.yaml] [-o file]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path = "app.example.yaml";
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "-conf" || arg == "--conf") && i + 1 < argc) {
      conf_path = argv[++i];
    } else if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      return Usage();
    }
  }
  auto conf = tolva::conf::ReadConfFile(conf_path);
  if (!conf) {
    std::fprintf(stderr, "tolva-openapi: %s: %s\n", conf_path.c_str(),
                 conf.error().message().c_str());
    return 1;
  }
  auto svc = tolva::api::NewHttpService(*conf, nullptr, nullptr, tolva::api::routes::RegRouters);
  if (!svc) {
    std::fprintf(stderr, "tolva-openapi: %s\n", svc.error().message().c_str());
    return 1;
  }
  const std::string json = tolva::api::OpenApiJson((*svc)->routes(), tolva::api::ApiInfoFor(*conf));
  if (out_path.empty()) {
    std::cout << json;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << json;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tolva-openapi: cannot write %s: %s\n", out_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
