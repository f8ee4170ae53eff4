// The command-line conventions of the desk tools: one exit status scheme,
// "--opt=value" as well as "--opt value", and --version.
#pragma once

#include <string>
#include <vector>

namespace t36_tool {

// Exit statuses every tool uses (t36-sim adds its run outcomes above 2).
constexpr int kExitDone = 0;      // done
constexpr int kExitInput = 1;     // usage or input error
constexpr int kExitRejected = 2;  // the input was read and a check rejected it

// The line each --help ends with.
constexpr const char* kExitHelp =
    "Exit status: 0 done, 1 usage or input error, 2 rejected by a check.\n";

// The arguments after the program name, with every "--opt=value" split into
// "--opt" and "value".
std::vector<std::string> arguments(int argc, char** argv);

// "TOOL r<count> (commit <hash>[, modified], branch <branch>, built <date>)":
// the build record the tools were built with.
std::string version_text(const char* tool);

}  // namespace t36_tool
