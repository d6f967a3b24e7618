// The command line of tolva, read with the usual flag syntax: "-conf x",
// "-conf=x", "--conf x" or "--conf=x"; "-h", "-help" or "--help" asks for the
// usage text, and "-version" or "--version" the version. Parsing stops at
// the first argument that is not a flag, or "--".
#pragma once

#include <string>

namespace tolva::main {

struct CommandLine {
  std::string conf = "./app.yaml";
};

// Parses argv. On a request for help prints the usage text on standard
// error and ends the process with status 0; on "-version" prints
// "tolva <version>" on standard output and ends it with status 0; on an
// unknown flag or a missing value prints the reason and the usage text on
// standard error and ends it with status 2.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace tolva::main
