// The man page waver(1) and the bash completion, written from the apply
// command's option table (cli/Options.cpp), so that neither repeats the
// options: the build runs `waver --man` and `waver --completion`.
#pragma once

#include <string>

std::string ManPage(const std::string &version);
std::string BashCompletion();
