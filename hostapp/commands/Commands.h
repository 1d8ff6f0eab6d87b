// The host application's commands, each taking its arguments (after the
// command word) and reporting on the two streams; each returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "module/PropertyList.h"

int RunInfoCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
int RunAboutCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// `serve` talks records on the standard handles, not through the streams.
int RunServeCommand(const std::vector<std::string> &args, std::ostream &err);

// Dispatches on the command word; args[0] is the command.
int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The readable form of a module's property list that `info` prints.
std::string FormatModuleInfo(const std::string &path, const PropertyList &list);

// The first module in a folder (or the module itself) whose property list is
// a filter's; false with a message when there is none.
bool FindFilterModule(const std::string &folderOrModule, std::string *path, std::string *error);
