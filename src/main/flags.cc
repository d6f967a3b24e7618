/*
 * Walks argv once from left to right and either returns the settings or ends the process. Help and
 * version requests exit at once, so whatever follows them is not looked at, while malformed flags
 * go through Refuse. When -conf is repeated, the last value wins.
 */
#include "main/flags.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolva::main {
namespace {

void PrintUsage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n  -conf string\n    \tconf file (default \"./app.yaml\")\n"
               "  -version\n    \tprint the version and exit\n",
               program);
}

[[noreturn]] void Refuse(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  PrintUsage(program);
  std::exit(2);
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  const char* program = argc > 0 ? argv[0] : "tolva";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The size test keeps arg[1] in range below; a lone "-" or an empty argument ends parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    if (arg == "--") break;
    // "--conf=x" leaves "conf=x" here; "---conf" leaves "-conf" and is refused.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      Refuse(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body.substr(0, body.find('='));
    if (name == "h" || name == "help") {
      PrintUsage(program);
      std::exit(0);
    }
    if (name == "version") {
      std::printf("tolva %s\n", TOLVA_VERSION);
      std::exit(0);
    }
    if (name != "conf") Refuse(program, "flag provided but not defined: -" + std::string(name));
    // Body is longer than name only when it holds a "=", so "-conf=" sets an empty path instead of
    // taking the next argument.
    if (body.size() > name.size()) {
      cl.conf = std::string(body.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "-conf -version" sets conf to
      // "-version".
      cl.conf = argv[++i];
    } else {
      Refuse(program, "flag needs an argument: -conf");
    }
  }
  return cl;
}

}  // namespace tolva::main
