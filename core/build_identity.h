#pragma once
// What a build of the programs is: its version and whether it trusts a development release key
// made in its build folder instead of the makers' key. Fixed when the programs are built.

#include <string>
#include <string_view>

namespace mirvel {

// The version of this build, "0.1.20"; also the installed version the service compares an
// update with.
std::string_view build_version();

// True when the trusted release key is a development key, whose private half lies in a build
// folder: such programs must never be handed out.
bool built_with_development_key();

// "mirvel-service 0.1.20", with " (development release key, not for distribution)" after it in
// a build with a development key: what --version prints and a log's first line says.
std::string program_banner(std::string_view program);

}  // namespace mirvel
